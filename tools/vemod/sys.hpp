// vemod's layer over system calls: the library's descriptor helpers, error texts, pidfds.
#pragma once

#include <cstdint>
#include <string>

#include <spawn.h>

#include "platform/foundation/sys.hpp"

namespace vemod {

// The library's own descriptor helpers: vemod is linked with the library whole, and its
// descriptors 0 to 2 are always open, so every descriptor it owns lies above them.
using vemo::openat_cloexec;
using vemo::retry_eintr;
using vemo::UniqueFd;
using vemo::write_all;

// The system's text for an error number.
std::string errno_text(int err);

// The monotonic clock in milliseconds, for every deadline; wall time only for what people read.
using vemo::monotonic_ms;
std::int64_t wall_seconds() noexcept;

// A pidfd for pid (close-on-exec), or -1 with errno when the process does not exist.
int pidfd_open(int pid) noexcept;
// Sends sig through a pidfd, so that it reaches that process and never one that reused its pid.
int pidfd_send(int pidfd, int sig) noexcept;
// True once the process of pidfd has ended (a zombie counts as ended).
bool has_ended(int pidfd) noexcept;

// Sets what every program vemod spawns (a failure command, a log writer) starts with: a
// session of its own, the default handler of every signal and none blocked. 0, or the error.
int set_detached(posix_spawnattr_t& attr) noexcept;

// "SIGKILL" for a signal number; "SIGRTMIN+3" for a real-time one; "SIG<n>" when unnamed.
std::string signal_name(int sig);

} // namespace vemod
