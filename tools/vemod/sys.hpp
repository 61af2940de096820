// vemod's thin layer over system calls: descriptor ownership, EINTR retries, clocks, pidfds.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <unistd.h>

namespace vemod {

// Retries a call that failed with EINTR; the result and errno are the last attempt's.
template <typename F> auto retry_eintr(F&& f) {
  for (;;) {
    auto r = f();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// Owns one descriptor and closes it once.
class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closing is never retried: on Linux the descriptor is gone even when close reports EINTR.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// openat with O_CLOEXEC always added, retrying on EINTR; -1 with errno on failure.
int openat_cloexec(int dirfd, const char* path, int flags, unsigned mode = 0) noexcept;

// Writes all bytes, looping over short writes; false with errno set on failure.
bool write_all(int fd, const void* data, std::size_t len) noexcept;

// The system's text for an error number.
std::string errno_text(int err);

// The monotonic clock in milliseconds, for every deadline; wall time only for what people read.
std::int64_t monotonic_ms() noexcept;
std::int64_t wall_seconds() noexcept;

// A pidfd for pid (close-on-exec), or -1 with errno when the process does not exist.
int pidfd_open(int pid) noexcept;
// Sends sig through a pidfd, so that it reaches that process and never one that reused its pid.
int pidfd_send(int pidfd, int sig) noexcept;
// True once the process of pidfd has ended (a zombie counts as ended).
bool has_ended(int pidfd) noexcept;

// "SIGKILL" for a signal number; "SIGRTMIN+3" for a real-time one; "SIG<n>" when unnamed.
std::string signal_name(int sig);

} // namespace vemod
