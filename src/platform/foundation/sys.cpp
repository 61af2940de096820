// Thin wrappers over system calls: descriptor ownership, EINTR retries, error texts, clocks.
#include "platform/foundation/sys.hpp"

#include <cassert>
#include <cstring>
#include <ctime>

#include <fcntl.h>

namespace vemo {

// The result of closing the old descriptor is dropped, so a caller that needs it calls close
// first. Passing the descriptor already held would close it and then keep its dead number.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) (void)close();
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  assert(fd_ > 2 && "UniqueFd never owns the standard descriptors");
  // The member is cleared before the system call, so even a failed close leaves nothing for the
  // destructor to close again; by then the number may belong to a file another thread has opened.
  const int fd = std::exchange(fd_, -1);
  // close is never retried: on Linux the descriptor is gone even when it reports EINTR.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

namespace {

thread_local int t_resource_failure = 0; // an int, so thread-local storage stays small

void note_resource_failure(int err) noexcept {
  // Other errors, such as ENOENT, leave no trace, and a later shortage does not replace the first.
  if (t_resource_failure == 0 && (err == EMFILE || err == ENFILE || err == ENOMEM))
    t_resource_failure = err;
}

} // namespace

int resource_failure() noexcept { return t_resource_failure; }

void clear_resource_failure() noexcept { t_resource_failure = 0; }

int openat_cloexec(int dirfd, const char* path, int flags, unsigned mode) noexcept {
  const int fd = retry_eintr(
      [&] { return ::openat(dirfd, path, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  // A failed open passes through unchanged as -1, so the one test below covers both the open and
  // the copy, with errno from whichever failed.
  const int moved = move_above_stdio(fd);
  if (moved < 0) note_resource_failure(errno);
  return moved;
}

int open_cloexec(const char* path, int flags, unsigned mode) noexcept {
  return openat_cloexec(AT_FDCWD, path, flags, mode);
}

bool write_all(int fd, const void* data, std::size_t len) noexcept {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, p, len); });
    // Bytes of earlier rounds stay written, so a failure can leave part of the data in the file.
    if (n < 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

long read_full(int fd, void* data, std::size_t len) noexcept {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, p + got, len - got); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

long read_small_file(int fd, void* data, std::size_t len) noexcept {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, p + got, len - got); });
    if (n < 0) return -1;
    const auto asked = len - got;
    got += static_cast<std::size_t>(n);
    // With len 64 and a 5-byte file, the first read returns 5, less than the 64 asked for, and
    // ends the loop.
    if (n == 0 || static_cast<std::size_t>(n) < asked) break;
  }
  return static_cast<long>(got);
}

const char* errno_text(int err, char* buf, std::size_t size) noexcept {
  // GNU strerror_r: returns a pointer that may be a static string rather than buf.
  return ::strerror_r(err, buf, size);
}

std::int64_t monotonic_ms() noexcept {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(std::int64_t ms) noexcept {
  if (ms <= 0) return;
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rem{};
  while (::nanosleep(&req, &rem) == -1 && errno == EINTR)
    req = rem;
}

timespec monotonic_after_ms(std::int64_t ms) noexcept {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  constexpr long kNsPerSec = 1000000000;
  const std::int64_t whole = ms < 0 ? 0 : ms;
  ts.tv_sec += static_cast<time_t>(whole / 1000);
  ts.tv_nsec += static_cast<long>((whole % 1000) * 1000000);
  // Both addends are below one second, so one carry is enough: 700000000 ns plus 1500 ms gives
  // 1200000000, which becomes 200000000 and one more second.
  if (ts.tv_nsec >= kNsPerSec) {
    ts.tv_nsec -= kNsPerSec;
    ++ts.tv_sec;
  }
  return ts;
}

int move_above_stdio(int fd) noexcept {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The close below may change errno, so the copy's error is kept across it. The original is
  // closed even when the copy fails, so nothing leaks.
  const int e = errno;
  (void)::close(fd);
  errno = e;
  return moved;
}

} // namespace vemo
