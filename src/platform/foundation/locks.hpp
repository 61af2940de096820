// Whole-file locks (flock) that another user's process cannot hold us up with for ever.
#pragma once

namespace vemo {

// The pid of a process that holds a lock on the file open at fd, as /proc/locks shows it; 0
// when the kernel does not tell (nobody holds one, or the holder is in a PID namespace that we
// cannot see).
[[nodiscard]] int lock_holder(int fd) noexcept;

// Takes an exclusive flock on fd. A lock that is held is waited for up to wait_ms (0: not at
// all), and not at all when the holder is a process of anyone but us, the store's owner or
// root: no controller of the store runs as another user. 0, or the errno of the failure
// (EWOULDBLOCK when the lock stayed held); *holder is the holder's pid when the kernel told.
[[nodiscard]] int take_lock(int fd, int wait_ms, int* holder) noexcept;

// The effective uid of pid, or -1 when /proc does not tell.
[[nodiscard]] int process_euid(int pid) noexcept;
// Whether the process pid runs as a user that may hold the store's locks.
[[nodiscard]] bool holder_may_wait(int pid) noexcept;

} // namespace vemo
