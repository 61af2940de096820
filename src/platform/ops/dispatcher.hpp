// Running a stored service under the supervisor: the record built from its parameters.
#pragma once

#include "platform/foundation/store.hpp"
#include "platform/ops/launch.hpp"
#include "platform/ops/run_as.hpp"
#include "vemo/vemo.h"

namespace vemo {

// A supervisor record and the settings its strings point into; valid while it lives.
struct DispatchRecord {
  LaunchSettings launch;
  vemo_supervisor_config config;
  ChildSetup setup; // filled by the dispatch when vemo_set_start_as_account is on
};

// Fills the record from the service's launch settings and parameters: restarts on, the
// numeric parameters converted (missing ones take their defaults), empty strings as null.
// -1 with the launch settings' message when the executable cannot be read; otherwise the
// message names the last optional parameter that is not set, if any.
int load_dispatch_record(const ServiceDir& dir, DispatchRecord& rec) noexcept;

// Whether this process dispatches the service named name right now: its pid file then holds
// our own pid, which control must never signal.
[[nodiscard]] bool dispatched_here(const char* name) noexcept;
// Asks the dispatch of this process to stop and waits up to wait_ms for its run to end and
// its last store writes to be done; false when it still runs then.
bool stop_dispatch_here(int wait_ms) noexcept;

} // namespace vemo
