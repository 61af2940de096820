// Opening a directory by its path without following a link that another user could have made.
#pragma once

#include <climits>
#include <span>

#include <sys/stat.h>

#include "platform/foundation/sys.hpp"

namespace vemo {

// Root, and the effective user: the only ones trusted to have made a link we follow.
[[nodiscard]] bool is_ours(uid_t uid) noexcept;

// Whether a link in the directory dirfd may be followed: nobody but us and root can have put it
// there. That is a directory of ours or of root's that nobody else may write, or a sticky one
// (as /tmp is) when the link itself is ours or root's, since others cannot replace it there.
[[nodiscard]] bool may_follow(int dirfd, const struct stat& link) noexcept;

// How one walk goes, and where it stopped.
struct DirWalk {
  bool create = false;       // make a missing directory where the walk finds it missing
  mode_t create_mode = 0755; // less the umask
  int links_left = 40;       // as the kernel allows in one path
  // The link that stopped the walk, as the path named it; empty when none did.
  std::span<char> refused_link;
};

// Opens the directory that path names (O_PATH), a component at a time and each relative to the
// one before, so that what is opened is what was checked; a link is followed only where
// may_follow allows it. A relative path starts at `at`. Null with errno set when the path does
// not lead to a directory, or with w.refused_link set when it goes through a link that another
// user could have made.
[[nodiscard]] UniqueFd walk_to_directory(UniqueFd at, const char* path, DirWalk& w) noexcept;

} // namespace vemo
