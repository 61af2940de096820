// vemoctl's descriptors: one that closes itself, and the one way vemoctl opens a file that the
// store or a service wrote.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemoctl {

// A descriptor that closes itself.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// Opens name (relative to dir) for reading, and only as a regular file: never through a final
// link, which anyone who can write there may have put in its place, and never blocking on a
// FIFO. -1 with errno when it cannot be opened, and with *not_a_file set (when given) when it
// names anything but a regular file; st, when given, gets its status.
inline int open_regular_file(int dir, const char* name, bool* not_a_file = nullptr,
                             struct stat* st = nullptr) {
  if (not_a_file != nullptr) *not_a_file = false;
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat own {};
  if (fd.get() < 0 || ::fstat(fd.get(), &own) != 0) return -1;
  if (!S_ISREG(own.st_mode)) {
    if (not_a_file != nullptr) *not_a_file = true;
    return -1;
  }
  if (st != nullptr) *st = own;
  return fd.release();
}

} // namespace vemoctl
