// Running a stored service under the supervisor: the record built from its parameters.
#pragma once

#include "platform/launch.hpp"
#include "platform/limits.hpp"
#include "vemo/vemo.h"

namespace vemo {

inline constexpr int kDispatchGraceMs = 5000;
inline constexpr unsigned long long kDefaultRotateBytes = 10485760;

// A supervisor record and the buffers its strings point into; valid while it lives.
struct DispatchRecord {
  char exe[kPathSize];
  char args[kArgsBufSize];
  char work_dir[kPathSize];
  char stdout_path[kPathSize];
  char stderr_path[kPathSize];
  char env_extra[kEnvExtraSize];
  vemo_supervisor_config config;
};

// Fills the record from the service's launch settings and parameters: restarts on, the
// numeric parameters converted (missing ones take 1500, 0 and 10485760), empty strings as
// null. -1 with the launch settings' message when the executable cannot be read.
int load_dispatch_record(const char* name, DispatchRecord& rec) noexcept;

} // namespace vemo
