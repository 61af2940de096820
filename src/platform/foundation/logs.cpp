// Log files: the directory a log lives in, opened and checked once, and the one open of a log
// that no link, FIFO or other user's directory can redirect.
#include "platform/foundation/logs.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/strings.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/text.hpp"
#include "vemo/vemo.h"

namespace vemo {

namespace {

constexpr unsigned kLogMode = 0644;
constexpr mode_t kLogDirMode = 0755;
constexpr int kMaxLinks = 40; // as the kernel allows in one path

bool is_log_kind(mode_t mode) noexcept { return S_ISREG(mode) || S_ISCHR(mode); }

bool is_ours(uid_t uid) noexcept { return uid == ::geteuid() || uid == 0; }

// Whether a link in the directory dirfd may be followed: nobody but us and root can have put it
// there. That is a directory of ours or of root's that nobody else may write, or a sticky one
// (as /tmp is) when the link itself is ours or root's, since others cannot replace it there.
bool may_follow(int dirfd, const struct stat& link) noexcept {
  struct stat dir {};
  if (::fstat(dirfd, &dir) != 0 || !is_ours(dir.st_uid)) return false;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && is_ours(link.st_uid);
}

} // namespace

// Opens the directory path names, a component at a time and each relative to the one before,
// so that what is opened is what was checked; a link is followed only where may_follow allows
// it. With create, a missing directory is made (0755, less the umask) where the walk finds it
// missing. Null with errno set when the path does not lead to a directory, or with link_ set
// when it goes through a link that another user could have made.
UniqueFd LogPlace::walk(UniqueFd at, const char* path, bool create, int& links_left) noexcept {
  if (path[0] == '/') at.reset(open_cloexec("/", O_PATH | O_DIRECTORY)); // from the top
  const char* p = path;
  while (at) {
    while (*p == '/')
      ++p;
    if (*p == '\0') return at;
    const char* end = std::strchr(p, '/');
    const std::size_t len = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
    char name[NAME_MAX + 1];
    if (len >= sizeof name) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    std::memcpy(name, p, len);
    name[len] = '\0';
    p += len;
    if (std::strcmp(name, ".") == 0) continue;
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
    UniqueFd next(openat_cloexec(at.get(), name, flags));
    if (!next && errno == ENOENT && create &&
        (::mkdirat(at.get(), name, kLogDirMode) == 0 || errno == EEXIST))
      next.reset(openat_cloexec(at.get(), name, flags));
    if (next) {
      at = std::move(next);
      continue;
    }
    if (errno != ENOTDIR && errno != ELOOP) return UniqueFd();
    struct stat link {};
    if (::fstatat(at.get(), name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
      errno = ENOTDIR;
      return UniqueFd();
    }
    if (!may_follow(at.get(), link)) {
      (void)copy_truncated(link_, std::string_view(path, static_cast<std::size_t>(p - path)));
      return UniqueFd();
    }
    if (--links_left < 0) {
      errno = ELOOP;
      return UniqueFd();
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(at.get(), name, target, sizeof target - 1);
    if (n <= 0) return UniqueFd();
    target[n] = '\0';
    // A relative target goes on from the link's own directory.
    at = walk(std::move(at), target, create, links_left);
  }
  return at;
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
  int links_left = kMaxLinks;
  UniqueFd start(dir_path_[0] == '/' ? -1 : open_cloexec(".", O_PATH | O_DIRECTORY));
  dir_ = walk(std::move(start), dir_path_, create, links_left);
  if (link_[0] != '\0') return refuse(Refusal::kLink);
  struct stat st {};
  if (!dir_ || ::fstat(dir_.get(), &st) != 0) return LogOutcome::kUnopenable;
  // Whoever else can change the directory can put a link or a file of theirs in the log's
  // place between our check and our open; root, who could do anything anyway, is trusted.
  if (!is_ours(st.st_uid)) return refuse(Refusal::kDirOwner);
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

} // namespace vemo
