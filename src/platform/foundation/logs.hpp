// Log files: the directory a log lives in, opened and checked once, and the one open of a log
// that no link, FIFO or other user's directory can redirect.
#pragma once

#include <climits>
#include <cstddef>
#include <ctime>

#include <sys/types.h>

#include "core/limits.hpp"
#include "platform/foundation/sys.hpp"

namespace vemo {

// What became of a log path.
enum class LogOutcome {
  kOpen,       // usable
  kUnopenable, // no path, or it cannot be opened for an ordinary reason: nothing to write to
  kRefused,    // writing there could land in a file someone else chose; report() tells why
};

// One log path taken apart into its directory and its last name. The directory is opened once
// and checked on that descriptor, and the log is opened and renamed relative to it, so a
// directory swapped in after the check is never the one used. The path must outlive it.
class LogPlace {
public:
  LogPlace() noexcept = default;
  LogPlace(const LogPlace&) = delete;
  LogPlace& operator=(const LogPlace&) = delete;

  // Opens the directory of path and checks it: owned by the effective user or by root, and
  // writable by nobody else unless it is sticky (as /tmp is). The way there follows no link
  // that another user could have made. With create, missing directories on the way are made.
  [[nodiscard]] LogOutcome open_dir(const char* path, bool create = false) noexcept;
  // After open_dir said kOpen: opens the log for appending, created 0644 (less the umask) when
  // missing, never through a final link and never blocking; only a regular file or a
  // character device (such as /dev/null) is taken, and in a directory that others may write
  // (a sticky one) only a file of the effective user's or root's; a file with a second link only
  // when it is ours in a private directory of ours. The descriptor is blocking again.
  [[nodiscard]] LogOutcome open_file(UniqueFd& out) noexcept;
  // Sets "cannot open log PATH: REASON" for the refusal last returned.
  void report() const noexcept;

  [[nodiscard]] int dir_fd() const noexcept { return dir_.get(); }
  [[nodiscard]] const char* path() const noexcept { return path_; }
  [[nodiscard]] const char* name() const noexcept { return name_; }
  // Where the last name begins in the path; a name made by appending to the path keeps it.
  [[nodiscard]] std::size_t name_offset() const noexcept {
    return static_cast<std::size_t>(name_ - path_);
  }

private:
  enum class Refusal {
    kNone,
    kErrno,
    kNotAFile,
    kDirOwner,
    kDirWritable,
    kFileOwner,
    kLink,
    kHardLinked
  };
  LogOutcome refuse(Refusal why, int err = 0) noexcept;
  UniqueFd walk(UniqueFd at, const char* path, bool create) noexcept;

  const char* path_ = "";
  const char* name_ = "";
  char dir_path_[PATH_MAX] = {};
  char link_[PATH_MAX] = {}; // the link that made the walk stop, as the path named it
  UniqueFd dir_;
  bool shared_ = false; // the directory is sticky and others may add names to it
  uid_t dir_owner_ = 0;
  Refusal why_ = Refusal::kNone;
  int err_ = 0;
};

// Opens a log for a launch as LogPlace does, its missing directories made on the way. A refusal
// sets its message.
[[nodiscard]] LogOutcome open_log(const char* path, UniqueFd& out) noexcept;

// The most rotations of one log that one second can hold: ".1" up to ".999" after the first.
inline constexpr int kMaxRotationCounter = 999;

// "<path>-YYYYMMDD-HHMMSS" for the broken-down local time, with ".<counter>" after it when
// counter is above 0; false when the name does not fit in a store path.
[[nodiscard]] bool rotated_name(char (&out)[kPathSize], const char* path, const std::tm& t,
                                int counter = 0) noexcept;

// Renames the log's entry in the directory that open_dir checked (whatever its path names by
// now) to the first free rotated name of the current local second, never over an existing file.
// False when it stays: the entry is missing, every name of the second is taken, a name does not
// fit, or the rename fails.
bool rotate_log(const LogPlace& place) noexcept;

} // namespace vemo
