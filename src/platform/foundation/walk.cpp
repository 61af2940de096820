// Opening a directory by its path without following a link that another user could have made.
#include "platform/foundation/walk.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/foundation/text.hpp"

namespace vemo {

bool is_ours(uid_t uid) noexcept { return uid == ::geteuid() || uid == 0; }

// A directory that cannot be examined counts as refused. Mode 0755 passes at the first mask
// whoever owns the link; mode 1777 fails it and needs the sticky bit plus a link of ours or
// root's.
bool may_follow(int dirfd, const struct stat& link) noexcept {
  struct stat dir {};
  if (::fstat(dirfd, &dir) != 0 || !is_ours(dir.st_uid)) return false;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (dir.st_mode & S_ISVTX) != 0 && is_ours(link.st_uid);
}

namespace {

// `at` holds the directory reached so far and is replaced at each component; a link's target is
// walked by recursion with the same w, so nested links draw on one links_left.
UniqueFd walk_from(UniqueFd at, const char* path, DirWalk& w) noexcept {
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
    // EEXIST means another process made the name first; the second open uses the same flags, so a
    // link put there is still not followed.
    if (!next && errno == ENOENT && w.create &&
        (::mkdirat(at.get(), name, w.create_mode) == 0 || errno == EEXIST))
      next.reset(openat_cloexec(at.get(), name, flags));
    if (next) {
      at = std::move(next);
      continue;
    }
    // Either errno may mean a link or a plain file, so the entry itself is examined next.
    if (errno != ENOTDIR && errno != ELOOP) return UniqueFd();
    struct stat link {};
    if (::fstatat(at.get(), name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
      errno = ENOTDIR;
      return UniqueFd();
    }
    if (!may_follow(at.get(), link)) {
      // p is already past the name: for /a/b/c refused at b, this stores /a/b.
      if (!w.refused_link.empty())
        (void)copy_truncated(w.refused_link,
                             std::string_view(path, static_cast<std::size_t>(p - path)));
      errno = EACCES;
      return UniqueFd();
    }
    // Starting from 40, the 41st link fails, which also ends link cycles.
    if (--w.links_left < 0) {
      errno = ELOOP;
      return UniqueFd();
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(at.get(), name, target, sizeof target - 1);
    if (n <= 0) return UniqueFd();
    target[n] = '\0';
    // A relative target goes on from the link's own directory.
    at = walk_from(std::move(at), target, w);
  }
  return at;
}

} // namespace

UniqueFd walk_to_directory(UniqueFd at, const char* path, DirWalk& w) noexcept {
  // Cleared here, not in the recursion, so text from an earlier walk cannot pass for a refusal.
  if (!w.refused_link.empty()) w.refused_link[0] = '\0';
  return walk_from(std::move(at), path, w);
}

} // namespace vemo
