// Processes by pid and by pidfd: existence, waiting for an end, and terminate-and-reap.
#include "platform/foundation/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/sys.hpp"

namespace vemo {
namespace {

constexpr int kPollMs = 50; // how often a process without a pidfd is looked at

// Reaps pid when it is our child and has ended; true when it has been reaped now.
bool reap_if_ended(int pid) noexcept {
  return retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); }) == pid;
}

} // namespace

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

void terminate_and_reap(int pid, int pidfd, int grace_ms) noexcept {
  if (pid <= 0) return;
  UniqueFd own;
  if (pidfd < 0) {
    own.reset(open_pidfd(pid));
    pidfd = own.get();
  }
  // The recorded process alone, never its group.
  if (send_signal(pid, pidfd, SIGTERM) != 0 && errno == ESRCH) {
    (void)reap_if_ended(pid);
    return;
  }
  const std::int64_t deadline = monotonic_ms() + grace_ms;
  for (;;) {
    if (reap_if_ended(pid)) return;
    if (!process_exists(pid)) return;
    const std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) break;
    // A pidfd stays readable once the process has ended, also as a zombie that its own parent
    // has not reaped yet: that counts as the end, and the wait leaves rather than spin.
    if (wait_process_end(pidfd, static_cast<int>(pidfd >= 0 || left < kPollMs ? left : kPollMs))) {
      (void)reap_if_ended(pid);
      return;
    }
  }
  // The grace period is over: SIGKILL cannot be caught, so a child of ours is reaped at once.
  if (send_signal(pid, pidfd, SIGKILL) == 0)
    (void)retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
  else
    (void)reap_if_ended(pid);
}

} // namespace vemo
