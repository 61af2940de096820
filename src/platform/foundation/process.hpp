// Processes by pid and by pidfd: existence, waiting for an end, and the one way the library
// ends a process it recorded.
#pragma once

#include <cstddef>
#include <span>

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

// What tells a process apart from a later one with the same pid: the boot it runs in and its
// start time in clock ticks since that boot; and the PID namespace whose pid names it, since a
// pid means nothing in another one.
struct ProcessIdentity {
  char boot_id[40];
  unsigned long long start_ticks;
  unsigned long long pid_ns; // the namespace's inode number; 0 when unknown (an older record)
};
inline constexpr std::size_t kIdentityTextSize = 96;

// What /proc/PID/stat shows of a process: its state letter ('Z' for a zombie), its parent
// and its start time in clock ticks since boot.
struct ProcStat {
  char state;
  int parent;
  unsigned long long start_ticks;
};
// One read of /proc/PID/stat; false when /proc cannot tell (the process is gone, or hidden
// from us).
[[nodiscard]] bool read_proc_stat(int pid, ProcStat& out) noexcept;
// The identity of a process that /proc showed as st; false when this boot's id is unknown.
[[nodiscard]] bool identity_of(const ProcStat& st, ProcessIdentity& out) noexcept;
// The identity of the live process pid, from /proc; false when /proc cannot tell it.
[[nodiscard]] bool read_process_identity(int pid, ProcessIdentity& out) noexcept;
// The PID namespace of this process (its inode number), or 0 when /proc does not tell.
[[nodiscard]] unsigned long long own_pid_namespace() noexcept;
// "BOOT_ID START_TICKS PID_NS\n" into text, and back; parsing is strict, and takes a record
// without the namespace, as older versions wrote it.
void format_identity(const ProcessIdentity& id, std::span<char, kIdentityTextSize> text) noexcept;
[[nodiscard]] bool parse_identity(const char* text, ProcessIdentity& out) noexcept;
// Boot and start time; the namespace is compared by the caller, who cannot see the process
// at all when it differs.
[[nodiscard]] bool same_identity(const ProcessIdentity& a, const ProcessIdentity& b) noexcept;

// The parent of pid (field 4 of /proc/PID/stat), or -1 when /proc cannot tell.
[[nodiscard]] int parent_of(int pid) noexcept;

// Whether the library may signal pid at all: never pid 1, nor the calling process itself.
[[nodiscard]] bool may_signal(int pid) noexcept;

// True when a process with this pid exists (a zombie or another user's process included).
[[nodiscard]] bool process_exists(int pid) noexcept;

// True when pid has ended and waits, a zombie, for a parent that is not us: its end is final,
// while an ended child of ours still counts as running until we reap it.
// st is what /proc showed of pid.
[[nodiscard]] bool ended_elsewhere(int pid, const ProcStat& st) noexcept;

// Where a signal for a recorded process goes: to it alone, or to its whole process group
// (which it leads).
enum class SignalScope { kProcess, kGroup };

// Sends sig to pid (through pidfd when there is one), or to the group that pid leads.
int signal_scope(int pid, int pidfd, int sig, SignalScope scope) noexcept;

// Ends a recorded process: SIGTERM and at once SIGCONT (a paused process acts on SIGTERM only
// once it runs), up to grace_ms for it to end, then SIGKILL. With kGroup every signal goes to
// its group, and what is left of the group when the grace is over is killed too. The process
// is reaped when it is a child of ours; any other is left to its parent. pidfd is the
// caller's pidfd of pid, or -1 to have one opened here. 0, or EPERM (nothing waited for)
// when the process may not be signalled.
int terminate_and_reap(int pid, int pidfd, int grace_ms,
                       SignalScope scope = SignalScope::kProcess) noexcept;

} // namespace vemo
