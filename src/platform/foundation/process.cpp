// Processes by pid and by pidfd: existence, waiting for an end, and terminate-and-reap.
#include "platform/foundation/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"

namespace vemo {
namespace {

constexpr int kPollMs = 50;      // how often a process without a pidfd is looked at
constexpr int kGroupPollMs = 10; // how often the rest of a stopped group is looked at

// Reaps pid when it is our child and has ended; true when it has been reaped now.
bool reap_if_ended(int pid) noexcept {
  return retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); }) == pid;
}

constexpr std::size_t kBootIdLen = 36; // a UUID in its text form

struct BootId {
  char text[40];
  bool known;
};

BootId read_boot_id() noexcept {
  BootId id{};
  UniqueFd fd(open_cloexec("/proc/sys/kernel/random/boot_id", O_RDONLY));
  if (!fd) return id;
  const long n = read_small_file(fd.get(), id.text, sizeof id.text - 1);
  if (n < static_cast<long>(kBootIdLen)) return id;
  id.text[kBootIdLen] = '\0';
  id.known = true;
  return id;
}

// The boot id of this system; it cannot change while a process lives, so it is read once.
const BootId& boot_id() noexcept {
  static const BootId id = read_boot_id();
  return id;
}

constexpr std::size_t kStatLineSize = 1024;
constexpr int kStatParent = 4;
constexpr int kStatStartTime = 22; // clock ticks since boot

// Skips from the blank before one field of /proc/PID/stat to the blank before the next.
const char* skip_field(const char* p) noexcept {
  while (*p == ' ')
    ++p;
  while (*p != ' ' && *p != '\0')
    ++p;
  return p;
}

} // namespace

bool read_proc_stat(int pid, ProcStat& out) noexcept {
  if (pid <= 0) return false;
  char path[64];
  (void)format_truncated(path, "/proc/%d/stat", pid);
  UniqueFd fd(open_cloexec(path, O_RDONLY));
  if (!fd) return false;
  char line[kStatLineSize];
  const long n = read_small_file(fd.get(), line, sizeof line - 1);
  if (n <= 0) return false;
  line[n] = '\0';
  // The name in field 2 may hold blanks and parentheses: the fields that follow start after
  // its last ')'.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
  out.state = p[2];
  ++p; // at the blank before field 3
  unsigned long long parent = 0;
  for (int field = 3; field <= kStatStartTime; ++field) {
    if (field == kStatParent || field == kStatStartTime) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (end == p) return false;
      (field == kStatParent ? parent : out.start_ticks) = v;
      p = end;
    } else {
      p = skip_field(p);
    }
    if (*p == '\0' && field < kStatStartTime) return false;
  }
  out.parent = static_cast<int>(parent);
  return true;
}

namespace {

// Waits until deadline for pid to end, reaping it when it is our child; true once it has.
bool wait_for_end(int pid, int pidfd, std::int64_t deadline) noexcept {
  for (;;) {
    if (reap_if_ended(pid)) return true;
    if (!process_exists(pid)) return true;
    const std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    // A pidfd stays readable once the process has ended, also as a zombie that its own parent
    // has not reaped yet: that counts as the end, and the wait leaves rather than spin.
    if (wait_process_end(pidfd, static_cast<int>(pidfd >= 0 || left < kPollMs ? left : kPollMs))) {
      (void)reap_if_ended(pid);
      return true;
    }
  }
}

// After the leader of a stopped group has ended, gives the rest of its group until deadline
// to follow, then kills what is left.
void end_rest_of_group(int pgid, std::int64_t deadline) noexcept {
  while (::kill(-pgid, 0) == 0) {
    if (monotonic_ms() >= deadline) {
      (void)::kill(-pgid, SIGKILL);
      return;
    }
    sleep_ms(kGroupPollMs);
  }
}

} // namespace

unsigned long long own_pid_namespace() noexcept {
  // A process never changes its own PID namespace (unshare and setns move only its children).
  static const unsigned long long ns = [] {
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino)
                                                 : 0ULL;
  }();
  return ns;
}

bool identity_of(const ProcStat& st, ProcessIdentity& out) noexcept {
  const BootId& boot = boot_id();
  if (!boot.known) return false;
  std::memcpy(out.boot_id, boot.text, sizeof out.boot_id);
  out.start_ticks = st.start_ticks;
  out.pid_ns = own_pid_namespace();
  return true;
}

bool read_process_identity(int pid, ProcessIdentity& out) noexcept {
  ProcStat st{};
  return read_proc_stat(pid, st) && identity_of(st, out);
}

void format_identity(const ProcessIdentity& id, std::span<char, kIdentityTextSize> text) noexcept {
  if (id.pid_ns == 0)
    (void)format_truncated(text, "%s %llu\n", id.boot_id, id.start_ticks);
  else
    (void)format_truncated(text, "%s %llu %llu\n", id.boot_id, id.start_ticks, id.pid_ns);
}

bool parse_identity(const char* text, ProcessIdentity& out) noexcept {
  const char* blank = std::strchr(text, ' ');
  if (blank == nullptr || blank - text != static_cast<long>(kBootIdLen)) return false;
  const char* digits = blank + 1;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  out.start_ticks = std::strtoull(digits, &end, 10);
  out.pid_ns = 0;
  if (errno == 0 && *end == ' ' && end[1] >= '0' && end[1] <= '9')
    out.pid_ns = std::strtoull(end + 1, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  std::memcpy(out.boot_id, text, kBootIdLen);
  out.boot_id[kBootIdLen] = '\0';
  return true;
}

bool same_identity(const ProcessIdentity& a, const ProcessIdentity& b) noexcept {
  return a.start_ticks == b.start_ticks && std::strcmp(a.boot_id, b.boot_id) == 0;
}

int parent_of(int pid) noexcept {
  ProcStat st{};
  return read_proc_stat(pid, st) ? st.parent : -1;
}

bool may_signal(int pid) noexcept { return pid > 1 && pid != static_cast<int>(::getpid()); }

int open_pidfd(int pid) noexcept {
  if (pid <= 0) return -1;
  // Called through syscall: the libc wrapper is newer than some of the systems we run on.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return -1;
  return move_above_stdio(static_cast<int>(fd)); // pidfds are always close-on-exec
}

bool wait_process_end(int pidfd, int ms) noexcept {
  if (pidfd < 0) {
    sleep_ms(ms);
    return false;
  }
  pollfd p{pidfd, POLLIN, 0};
  // An interrupted poll just returns early; the caller's loop tests its conditions again.
  return ::poll(&p, 1, ms < 0 ? 0 : ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int send_signal(int pid, int pidfd, int sig) noexcept {
  if (pidfd >= 0) {
    const long r = ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U);
    if (r == 0 || errno != ENOSYS) return static_cast<int>(r);
  }
  return ::kill(pid, sig);
}

bool process_exists(int pid) noexcept {
  // Only ESRCH means gone: EPERM is a live process that belongs to another user.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool ended_elsewhere(int pid, const ProcStat& st) noexcept {
  if (st.state != 'Z') return false;
  // WNOWAIT: a zombie child of ours is only looked at, never reaped here.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

int signal_scope(int pid, int pidfd, int sig, SignalScope scope) noexcept {
  return scope == SignalScope::kGroup ? ::kill(-pid, sig) : send_signal(pid, pidfd, sig);
}

int terminate_and_reap(int pid, int pidfd, int grace_ms, SignalScope scope) noexcept {
  if (pid <= 0) return 0;
  UniqueFd own;
  if (pidfd < 0) {
    own.reset(open_pidfd(pid));
    pidfd = own.get();
  }
  if (signal_scope(pid, pidfd, SIGTERM, scope) != 0) {
    if (errno == EPERM) return EPERM;
    if (errno == ESRCH) {
      (void)reap_if_ended(pid);
      return 0;
    }
  }
  (void)signal_scope(pid, pidfd, SIGCONT, scope);
  const std::int64_t deadline = monotonic_ms() + grace_ms;
  if (wait_for_end(pid, pidfd, deadline)) {
    if (scope == SignalScope::kGroup) end_rest_of_group(pid, deadline);
    return 0;
  }
  // The grace period is over: SIGKILL cannot be caught, so a child of ours is reaped at once.
  if (signal_scope(pid, pidfd, SIGKILL, scope) == 0)
    (void)retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
  else
    (void)reap_if_ended(pid);
  return 0;
}

} // namespace vemo
