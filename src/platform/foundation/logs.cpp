// Log files: the directory a log lives in, opened and checked once, and the one open of a log
// that no link, FIFO or other user's directory can redirect.
#include "platform/foundation/logs.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/strings.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/text.hpp"
#include "platform/foundation/walk.hpp"
#include "vemo/vemo.h"

namespace vemo {

namespace {

constexpr unsigned kLogMode = 0644;
constexpr mode_t kLogDirMode = 0755;

bool is_log_kind(mode_t mode) noexcept { return S_ISREG(mode) || S_ISCHR(mode); }

// Renames the entry "from" of dir_fd to "to", never over an existing file: RENAME_NOREPLACE,
// or where the file system lacks it a hard link and the removal of the old name, which cannot
// replace one either. -1 with errno, EEXIST when the name is taken.
int rename_noreplace(int dir_fd, const char* from, const char* to) noexcept {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return -1;
  (void)::unlinkat(dir_fd, from, 0);
  return 0;
}

} // namespace

// A missing directory is made 0755 (less the umask) where the walk finds it missing.
UniqueFd LogPlace::walk(UniqueFd at, const char* path, bool create) noexcept {
  DirWalk w{.create = create, .create_mode = kLogDirMode, .refused_link = link_};
  return walk_to_directory(std::move(at), path, w);
}

LogOutcome LogPlace::refuse(Refusal why, int err) noexcept {
  why_ = why;
  err_ = err;
  return LogOutcome::kRefused;
}

LogOutcome LogPlace::open_dir(const char* path, bool create) noexcept {
  path_ = path;
  name_ = path;
  why_ = Refusal::kNone;
  shared_ = false;
  link_[0] = '\0';
  dir_.reset();
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(dir_path_, ".", 2);
  } else {
    name_ = slash + 1;
    const std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (len >= sizeof dir_path_) return LogOutcome::kUnopenable; // as the kernel would find it
    std::memcpy(dir_path_, path, len);
    dir_path_[len] = '\0';
  }
  // O_PATH: a directory we may search and write but not list still holds logs.
  UniqueFd start(dir_path_[0] == '/' ? -1 : open_cloexec(".", O_PATH | O_DIRECTORY));
  dir_ = walk(std::move(start), dir_path_, create);
  if (link_[0] != '\0') return refuse(Refusal::kLink);
  struct stat st {};
  if (!dir_ || ::fstat(dir_.get(), &st) != 0) return LogOutcome::kUnopenable;
  // Whoever else can change the directory can put a link or a file of theirs in the log's
  // place between our check and our open; root, who could do anything anyway, is trusted.
  if (!is_ours(st.st_uid)) return refuse(Refusal::kDirOwner);
  dir_owner_ = st.st_uid;
  // In a sticky directory others may add names but not replace ours.
  shared_ = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared_ && (st.st_mode & S_ISVTX) == 0) return refuse(Refusal::kDirWritable);
  return LogOutcome::kOpen;
}

LogOutcome LogPlace::open_file(UniqueFd& out) noexcept {
  const int fd =
      openat_cloexec(dir_.get(), name_,
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, kLogMode);
  if (fd < 0) {
    const int e = errno;
    // The name has no "/", so ELOOP means a final link, dangling or not: it is never followed.
    if (e == ELOOP) return refuse(Refusal::kErrno, e);
    struct stat st {};
    // With fs.protected_regular the kernel itself refuses another user's file in a sticky
    // directory: the same refusal as ours below, whichever of the two makes it.
    if (e == EACCES && shared_ && ::fstatat(dir_.get(), name_, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !is_ours(st.st_uid))
      return refuse(Refusal::kFileOwner);
    // A FIFO or socket that nobody reads fails here at once instead of blocking the launch.
    if (e == ENXIO && ::fstatat(dir_.get(), name_, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !is_log_kind(st.st_mode))
      return refuse(Refusal::kNotAFile);
    return LogOutcome::kUnopenable;
  }
  UniqueFd log(fd);
  struct stat st {};
  if (::fstat(log.get(), &st) != 0) return LogOutcome::kUnopenable;
  if (!is_log_kind(st.st_mode)) return refuse(Refusal::kNotAFile);
  // A file that another user made at the log's name in a shared directory is theirs to read
  // and to cut: the service's output never goes there (opening it to append changed nothing).
  if (shared_ && !is_ours(st.st_uid)) return refuse(Refusal::kFileOwner);
  // A second name of the file may be one that another user made (where fs.protected_hardlinks
  // is off) for a file of ours they could not write: only our own file in our own private
  // directory may have one.
  const uid_t self = ::geteuid();
  if (S_ISREG(st.st_mode) && st.st_nlink > 1 &&
      (shared_ || st.st_uid != self || dir_owner_ != self))
    return refuse(Refusal::kHardLinked);
  // The child gets a blocking stream, as from a plain open.
  const int flags = ::fcntl(log.get(), F_GETFL);
  if (flags == -1 || ::fcntl(log.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
    return LogOutcome::kUnopenable;
  out = std::move(log);
  return LogOutcome::kOpen;
}

void LogPlace::report() const noexcept {
  switch (why_) {
  case Refusal::kErrno: {
    const ErrnoText t(err_);
    set_error(VEMO_ERR_ACCESS, "cannot open log %s: %s", path_, t.text);
    return;
  }
  case Refusal::kNotAFile:
    set_error(VEMO_ERR_ACCESS, "cannot open log %s: not a regular file", path_);
    return;
  case Refusal::kDirOwner:
    set_error(VEMO_ERR_ACCESS, "cannot open log %s: directory %s is owned by another user", path_,
              dir_path_);
    return;
  case Refusal::kDirWritable:
    set_error(VEMO_ERR_ACCESS, "cannot open log %s: directory %s is writable by others", path_,
              dir_path_);
    return;
  case Refusal::kLink:
    set_error(VEMO_ERR_ACCESS,
              "cannot open log %s: link %s is in a directory that another user can change", path_,
              link_);
    return;
  case Refusal::kFileOwner:
    set_error(VEMO_ERR_ACCESS, "cannot open log %s: the file is owned by another user", path_);
    return;
  case Refusal::kHardLinked:
    set_error(VEMO_ERR_ACCESS, "cannot open log %s: the file has more than one link", path_);
    return;
  case Refusal::kNone: return;
  }
}

LogOutcome open_log(const char* path, UniqueFd& out) noexcept {
  if (missing(path)) return LogOutcome::kUnopenable;
  LogPlace place;
  LogOutcome r = place.open_dir(path, true);
  if (r == LogOutcome::kOpen) r = place.open_file(out);
  if (r == LogOutcome::kRefused) place.report();
  return r;
}

bool rotated_name(char (&out)[kPathSize], const char* path, const std::tm& t,
                  int counter) noexcept {
  if (counter <= 0)
    return format_truncated(out, "%s-%04d%02d%02d-%02d%02d%02d", path, t.tm_year + 1900,
                            t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return format_truncated(out, "%s-%04d%02d%02d-%02d%02d%02d.%d", path, t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, counter);
}

bool rotate_log(const LogPlace& place) noexcept {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return false;
  // A later rotation of the same second takes the next counter rather than the earlier file's
  // place, so a crash loop keeps the lines of every launch.
  for (int counter = 0; counter <= kMaxRotationCounter; ++counter) {
    char name[kPathSize];
    // A cut name could be any other file: skip instead.
    if (!rotated_name(name, place.path(), local, counter)) return false;
    // Within the checked directory, whatever its path names by now.
    if (rename_noreplace(place.dir_fd(), place.name(), name + place.name_offset()) == 0)
      return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

} // namespace vemo
