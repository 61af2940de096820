/*
 * Wraps system calls without shared state: pidfd_open yields the descriptor that pidfd_send and
 * has_ended take; the rest name errors and signals, read the wall clock and prepare spawn
 * attributes.
 */
#include "sys.hpp"

#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

namespace vemod {

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::int64_t wall_seconds() noexcept { return static_cast<std::int64_t>(::time(nullptr)); }

int pidfd_open(int pid) noexcept {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  // Through syscall: the libc wrapper is newer than some systems we run on. Always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

int pidfd_send(int pidfd, int sig) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// The zero timeout makes this a check, not a wait; a failed poll gives -1 and so reads as not
// ended.
bool has_ended(int pidfd) noexcept {
  pollfd p{pidfd, POLLIN, 0};
  return retry_eintr([&] { return ::poll(&p, 1, 0); }) > 0;
}

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  // SIGRTMIN is read at run time: where it is 34, signal 37 gives SIGRTMIN+3.
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "SIG" + std::to_string(sig);
}

int set_detached(posix_spawnattr_t& attr) noexcept {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  // The two sets take effect only through these flags, and the call replaces flags set in attr
  // earlier.
  if (err == 0)
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSID);
  return err;
}

} // namespace vemod
