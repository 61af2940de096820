#include "session.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace vemod {
namespace {

// The session id that /proc/PID/stat gives, or -1. The command name in parentheses may hold
// any byte, so the fields are counted from its last ')'.
int session_of(int proc_fd, const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/stat", pid);
  const UniqueFd fd(openat_cloexec(proc_fd, path, O_RDONLY));
  if (!fd) return -1;
  char buf[1024];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf - 1); });
  if (n <= 0) return -1;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return -1;
  // ") S PPID PGRP SID ..."
  std::string_view rest = text.substr(close + 1);
  for (int field = 0; field < 4; ++field) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return -1;
    rest.remove_prefix(blank + 1);
  }
  int sid = -1;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), sid);
  return ec == std::errc() && end != rest.data() ? sid : -1;
}

// A file of /proc read whole, up to limit bytes; empty when it cannot be opened.
std::string read_proc_file(const std::string& path, std::size_t limit) {
  std::string text;
  const UniqueFd fd(openat_cloexec(AT_FDCWD, path.c_str(), O_RDONLY));
  if (!fd) return text;
  char buf[8192];
  while (text.size() < limit) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

} // namespace

bool session_may_have_members(int sid, const std::function<bool(int)>& known) {
  if (::kill(-sid, 0) == 0 || errno == EPERM) return true;
  // Orphans come to the subreaper's first live thread, its main one, and /proc lists a child
  // under the thread it belongs to: the main thread's list holds every orphan, and the children
  // of the workers (the services) are not read through.
  const std::string text = read_proc_file(
      "/proc/self/task/" + std::to_string(::getpid()) + "/children", std::string::npos);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    int pid = 0;
    const auto [next, ec] = std::from_chars(p, end, pid);
    if (ec != std::errc()) {
      ++p;
      continue;
    }
    p = next;
    if (!known(pid)) return true;
  }
  return false;
}

std::vector<UniqueFd> session_members(int sid) {
  std::vector<UniqueFd> members;
  const UniqueFd proc(openat_cloexec(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
  if (!proc) return members;
  DIR* dir = ::fdopendir(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 3));
  if (dir == nullptr) return members;
  while (const dirent* e = ::readdir(dir)) {
    int pid = 0;
    const std::size_t len = std::strlen(e->d_name);
    const auto [end, ec] = std::from_chars(e->d_name, e->d_name + len, pid);
    if (ec != std::errc() || end != e->d_name + len || pid <= 0 || pid == sid) continue;
    if (session_of(proc.get(), e->d_name) != sid) continue;
    UniqueFd fd(pidfd_open(pid));
    // Read again now that the pidfd holds the process: the pid may have been reused between.
    if (fd && session_of(proc.get(), e->d_name) == sid) members.push_back(std::move(fd));
  }
  (void)::closedir(dir);
  return members;
}

bool launched_by_vemod(int pid, const std::string& root) {
  constexpr std::size_t kMaxEnvironment = 256 * 1024;
  const std::string text =
      read_proc_file("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironment);
  bool vemod = false;
  bool store = false;
  const std::string root_entry = "VALDORIN_VEMO_MOCK_DIR=" + root;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    const std::string_view entry(text.data() + at, end - at);
    vemod = vemod || entry.rfind("VEMOD_PID=", 0) == 0;
    store = store || entry == root_entry;
    at = end + 1;
  }
  return vemod && store;
}

int signal_members(const std::vector<UniqueFd>& members, int sig) {
  int sent = 0;
  for (const UniqueFd& fd : members)
    if (!has_ended(fd.get()) && pidfd_send(fd.get(), sig) == 0) ++sent;
  return sent;
}

int live_members(const std::vector<UniqueFd>& members) {
  int live = 0;
  for (const UniqueFd& fd : members)
    live += has_ended(fd.get()) ? 0 : 1;
  return live;
}

} // namespace vemod
