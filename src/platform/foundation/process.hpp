// Processes by pid and by pidfd: existence, waiting for an end, and the one way the library
// ends a process it recorded.
#pragma once

namespace vemo {

// A pidfd for pid (close-on-exec, above the standard three), or -1 when the kernel cannot
// give one. Opened before a process is signalled, it names that process and no later one
// that reuses the pid.
int open_pidfd(int pid) noexcept;

// Waits up to ms for the process of pidfd to end; true once it has (a zombie counts as
// ended). Without a pidfd (-1) it sleeps ms and returns false.
bool wait_process_end(int pidfd, int ms) noexcept;

// Sends sig through the pidfd when there is one, by pid otherwise. The result of the call.
int send_signal(int pid, int pidfd, int sig) noexcept;

// True when a process with this pid exists (a zombie or another user's process included).
[[nodiscard]] bool process_exists(int pid) noexcept;

// Ends a recorded process: SIGTERM, up to grace_ms for it to end, then SIGKILL. The process
// is reaped when it is a child of ours; any other is left to its parent. pidfd is the
// caller's pidfd of pid, or -1 to have one opened here.
void terminate_and_reap(int pid, int pidfd, int grace_ms) noexcept;

} // namespace vemo
