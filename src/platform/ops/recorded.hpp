// The process that a service's pid file records, and the only ways control signals it.
#pragma once

#include "platform/foundation/process.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/sys.hpp"

namespace vemo {

// Ends the process that the pid file of dir records as pid: SIGTERM and SIGCONT, SIGKILL
// once grace_ms is over, reaped when it is our child; to its whole process group when the
// service's "AppProcessGroup" is "1" and the process leads its group. A service that this
// process dispatches has its run asked to stop instead, and waited for; pid 1, our own
// process and a pid that no longer names the recorded process are never signalled. 0, or
// EPERM (nothing waited for) when the process may not be signalled, or kRecordedElsewhere when
// it was recorded in another PID namespace, where its pid names some other process.
[[nodiscard]] int end_recorded_process(const ServiceDir& dir, int pid, int grace_ms) noexcept;
inline constexpr int kRecordedElsewhere = -2;
// The first half of end_recorded_process: SIGTERM and SIGCONT to pid (or its group), with
// nothing waited for. pidfd gets a pidfd of it and scope what was signalled; a pid that no
// longer names the recorded process is left alone (pidfd empty). 0, EPERM or
// kRecordedElsewhere; kDispatchedHere for a service that this process dispatches.
[[nodiscard]] int begin_end_of_recorded_process(const ServiceDir& dir, int pid, UniqueFd& pidfd,
                                                SignalScope& scope) noexcept;
inline constexpr int kDispatchedHere = -3;
// The second half, once the grace is over: SIGKILL to pid (or its group, while it leads one)
// when it is still the recorded process and has not ended.
void kill_recorded_process(const ServiceDir& dir, int pid, int pidfd) noexcept;
// "cannot signal process PID: REASON" for such a failure; returns -1.
int report_unsignalled(int pid, int err) noexcept;

// Sends sig (SIGSTOP, SIGCONT) to the recorded process pid under the same rules. A dispatched
// service has the program that its supervisor runs signalled: stopping the supervisor would
// only freeze it (and hand its terminal back to the shell), and a stopped program is no end
// that it would relaunch on. 0, or kRecordedElsewhere (nothing signalled).
[[nodiscard]] int signal_recorded_process(const ServiceDir& dir, int pid, int sig) noexcept;

// Records the program that the dispatch of dir runs now (0: none) beside the pid file.
void record_dispatched_program(const ServiceDir& dir, int pid) noexcept;

} // namespace vemo
