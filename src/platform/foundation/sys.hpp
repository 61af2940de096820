// Thin wrappers over system calls: descriptor ownership, EINTR retries, error texts, clocks.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>

#include <unistd.h>

namespace vemo {

// Retries a call that failed with EINTR; the result and errno are the last attempt's.
template <typename F, typename... Args> auto retry_eintr(F&& f, Args&&... args) noexcept {
  for (;;) {
    auto r = f(std::forward<Args>(args)...);
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// Owns one descriptor above the standard three and closes it once.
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
  void reset(int fd = -1) noexcept;
  // Closes now and reports the result of close; EINTR counts as closed.
  int close() noexcept;

private:
  int fd_ = -1;
};

// The one opener of the library: openat with O_CLOEXEC always added, retrying on EINTR, and
// the descriptor moved above 2, so that a host that closed its standard streams never has
// one of them stand in for a store file. -1 with errno set on failure.
int openat_cloexec(int dirfd, const char* path, int flags, unsigned mode = 0) noexcept;
// The same relative to the working directory.
int open_cloexec(const char* path, int flags, unsigned mode = 0) noexcept;

// The first lack of resources (EMFILE, ENFILE, ENOMEM) that an open of this thread has met
// since the last clear, or 0: a report tells by it a file that is missing from one that could
// not be opened, and fails rather than leave the file out.
[[nodiscard]] int resource_failure() noexcept;
void clear_resource_failure() noexcept;

// Writes all bytes, looping over short writes; false with errno set on failure.
bool write_all(int fd, const void* data, std::size_t len) noexcept;

// Reads until len bytes or end of data; returns the count, or -1 with errno set.
long read_full(int fd, void* data, std::size_t len) noexcept;

// Reads a small regular file whole: as read_full, but a read that returns fewer bytes than
// asked for ends it, since a regular file reads short only at its end. Saves the second
// read that would only report the end.
long read_small_file(int fd, void* data, std::size_t len) noexcept;

// The system's text for an error number, thread-safe; the result may or may not point
// into buf.
const char* errno_text(int err, char* buf, std::size_t size) noexcept;

// Holds the text of one error number for the length of a message call.
struct ErrnoText {
  explicit ErrnoText(int err) noexcept : text(errno_text(err, buf, sizeof buf)) {}
  char buf[128];
  const char* text;
};

// The monotonic clock in whole milliseconds (seconds * 1000 + nanoseconds / 1000000).
std::int64_t monotonic_ms() noexcept;

// Sleeps the whole interval, resuming after signals.
void sleep_ms(std::int64_t ms) noexcept;

// The moment ms milliseconds from now on the monotonic clock, for waits that take an absolute
// deadline (and so cannot drift however often a signal interrupts them).
timespec monotonic_after_ms(std::int64_t ms) noexcept;

// Returns fd itself when it is above 2, else a close-on-exec copy above 2 (the original is
// closed); -1 when fd is -1 or the copy fails. A descriptor opened while the host has closed
// its own standard streams must not be mistaken for one of them.
int move_above_stdio(int fd) noexcept;

} // namespace vemo
