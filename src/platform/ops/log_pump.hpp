// The log pump: a service's output copied from its pipes into its logs, which it rotates by
// size at line boundaries while they grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/limits.hpp"
#include "platform/foundation/logs.hpp"
#include "platform/foundation/sys.hpp"

namespace vemo {

// A line with no end that carries a log this far past its rotation size is cut there: a stream
// without line feeds must not grow one file without bound.
inline constexpr std::uint64_t kLongestLogLine = 1 << 20;

// Where the file has to be cut so that it reaches limit at a line boundary: the number of bytes
// of data (of n) that go into it before it is rotated, or n when it is not rotated within data.
// size is what the file holds already.
[[nodiscard]] std::size_t bytes_before_rotation(const char* data, std::size_t n,
                                                std::uint64_t size, std::uint64_t limit) noexcept;

// One log of the pump: opened by the rules of every log, kept open, rotated when it reaches
// its size, reopened when someone else rotated or removed it.
class PumpLog {
public:
  PumpLog() noexcept = default;
  PumpLog(const PumpLog&) = delete;
  PumpLog& operator=(const PumpLog&) = delete;

  // path empty: no log, the output goes to fallback_fd (the caller's stream). A log that is
  // refused sets the message and sends the output there as well; false then.
  bool open(const char* path, int fallback_fd, bool rotate, std::uint64_t limit) noexcept;
  // Writes all of data, rotating on the way; a full disk is waited out.
  void put(const char* data, std::size_t n) noexcept;
  // Whether anything was refused or lost; the message of the first such failure was set.
  [[nodiscard]] bool failed() const noexcept { return failed_; }

private:
  void reopen() noexcept;
  void rotate() noexcept;
  [[nodiscard]] bool rotation_held() const noexcept;
  void recheck() noexcept;
  void write_all(const char* data, std::size_t n) noexcept;
  void fail(int err) noexcept;
  void fail_with_refusal() noexcept;

  char path_[kPathSize] = {};
  LogPlace place_;
  UniqueFd file_;
  int fallback_ = -1;
  bool rotate_ = false;
  bool regular_ = false;
  std::uint64_t limit_ = 0;
  std::uint64_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::int64_t checked_ms_ = 0;
  std::time_t held_second_ = 0; // the second whose rotated names were all taken
  bool failed_ = false;
};

// Copies the two read ends (-1: none) into the service's logs until both reach end of file.
int pump_logs(const char* service_name, int stdout_fd, int stderr_fd) noexcept;

} // namespace vemo
