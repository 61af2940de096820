// Whole-file locks (flock) that another user's process cannot hold us up with for ever.
#include "platform/foundation/locks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/foundation/paths.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"

namespace vemo {
namespace {

constexpr std::int64_t kFirstPollMs = 1; // a controller's lock is usually given back at once
constexpr std::int64_t kMaxPollMs = 50;

// The holder's pid in one line of /proc/locks, when the line is a granted lock on the inode
// "MAJ:MIN:INO" (hexadecimal device numbers, as the kernel prints them); 0 otherwise.
int holder_in_line(const char* line, const char* inode) noexcept {
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
  const char* p = std::strchr(line, ':');
  if (p == nullptr) return 0;
  ++p;
  while (*p == ' ')
    ++p;
  if (std::strncmp(p, "->", 2) == 0) return 0;
  const char* at = std::strstr(p, inode);
  if (at == nullptr || at == p || at[-1] != ' ') return 0;
  const std::size_t len = std::strlen(inode);
  if (at[len] != ' ' && at[len] != '\n' && at[len] != '\0') return 0;
  // The pid is the field just before the inode.
  const char* end = at - 1;
  const char* start = end;
  while (start > p && start[-1] >= '0' && start[-1] <= '9')
    --start;
  // "-1" (an open file description's lock) names no process.
  if (start == end || start == p || start[-1] != ' ') return 0;
  int pid = 0;
  for (const char* d = start; d < end && pid < 100000000; ++d)
    pid = pid * 10 + (*d - '0');
  return pid;
}

} // namespace

int lock_holder(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char inode[64];
  (void)format_truncated(inode, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                         static_cast<unsigned long long>(st.st_ino));
  UniqueFd locks(open_cloexec("/proc/locks", O_RDONLY));
  if (!locks) return 0;
  // Read a chunk at a time; a line cut at a chunk's end is carried into the next.
  char buf[4096];
  std::size_t kept = 0;
  for (;;) {
    const ssize_t n =
        retry_eintr([&] { return ::read(locks.get(), buf + kept, sizeof buf - 1 - kept); });
    if (n <= 0) return 0;
    const std::size_t len = kept + static_cast<std::size_t>(n);
    buf[len] = '\0';
    char* line = buf;
    while (char* nl = std::strchr(line, '\n')) {
      *nl = '\0';
      if (const int pid = holder_in_line(line, inode); pid > 0) return pid;
      line = nl + 1;
    }
    kept = static_cast<std::size_t>(buf + len - line);
    if (kept == sizeof buf - 1) kept = 0; // no line is that long: drop it
    std::memmove(buf, line, kept);
  }
}

int process_euid(int pid) noexcept {
  // From the status file: the owner of /proc/PID is root for a process that changed its uid.
  char path[32];
  (void)format_truncated(path, "/proc/%d/status", pid);
  UniqueFd fd(open_cloexec(path, O_RDONLY));
  if (!fd) return -1;
  char text[2048];
  const long n = read_full(fd.get(), text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  if (line == nullptr) return -1;
  // "Uid:\treal\teffective\tsaved\tfs"
  char* end = nullptr;
  (void)std::strtol(line + 5, &end, 10);
  const long euid = std::strtol(end, &end, 10);
  return euid >= 0 && euid <= INT32_MAX ? static_cast<int>(euid) : -1;
}

bool holder_may_wait(int pid) noexcept {
  const int uid = process_euid(pid);
  if (uid < 0) return true; // gone, or hidden: nothing to tell
  return static_cast<uid_t>(uid) == ::geteuid() || is_store_owner(static_cast<uid_t>(uid));
}

int take_lock(int fd, int wait_ms, int* holder) noexcept {
  *holder = 0;
  const std::int64_t deadline = monotonic_ms() + wait_ms;
  std::int64_t pause = kFirstPollMs;
  for (bool first = true;; first = false) {
    if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    // The holder is looked up once: a wait on a controller of ours goes on polling quietly.
    if (first) {
      *holder = lock_holder(fd);
      if (*holder > 0 && !holder_may_wait(*holder)) return EWOULDBLOCK;
    }
    const std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) {
      if (*holder == 0) *holder = lock_holder(fd);
      return EWOULDBLOCK;
    }
    sleep_ms(std::min(pause, left));
    pause = std::min(pause * 2, kMaxPollMs);
  }
}

} // namespace vemo
