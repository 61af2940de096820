// The process that a service's pid file records, and the only ways control signals it.
#pragma once

#include "platform/foundation/store.hpp"

namespace vemo {

// Ends the process that the pid file of dir records as pid: SIGTERM, SIGKILL once grace_ms
// is over, reaped when it is our child. A service that this process dispatches has its run
// asked to stop instead, and waited for; pid 1, our own process and a pid that no longer
// names the recorded process are never signalled.
void end_recorded_process(const ServiceDir& dir, int pid, int grace_ms) noexcept;

// Sends sig (SIGSTOP, SIGCONT) to the recorded process pid under the same rules; for a
// service that this process dispatches, to the program that its supervisor runs.
void signal_recorded_process(const ServiceDir& dir, int pid, int sig) noexcept;

} // namespace vemo
