// Running a stored service under the supervisor, with the store showing it as running.
#include "platform/dispatcher.hpp"

#include <unistd.h>

#include "platform/store.hpp"
#include "platform/supervisor.hpp"
#include "platform/text.hpp"

namespace vemo {

namespace {

const char* or_null(const char* text) noexcept { return text[0] == '\0' ? nullptr : text; }

} // namespace

int load_dispatch_record(const char* name, DispatchRecord& rec) noexcept {
  if (load_service_launch(name, rec.exe, rec.args, rec.work_dir) != 0) return -1;
  rec.stdout_path[0] = '\0';
  rec.stderr_path[0] = '\0';
  rec.env_extra[0] = '\0';
  // Optional: a parameter that is not set leaves its buffer empty.
  (void)vemo_plat_get_param(name, "AppStdout", rec.stdout_path, sizeof rec.stdout_path);
  (void)vemo_plat_get_param(name, "AppStderr", rec.stderr_path, sizeof rec.stderr_path);
  (void)vemo_plat_get_param(name, "AppEnvironmentExtra", rec.env_extra, sizeof rec.env_extra);

  // Values beyond the int range are clamped to it, as parse_int does for every stored number.
  char throttle[64];
  const int throttle_ms = vemo_plat_get_param(name, "AppThrottle", throttle, sizeof throttle) == 0
                              ? parse_int(throttle)
                              : kDefaultThrottleMs;
  rec.config = vemo_supervisor_config{
      .exe_path = rec.exe,
      .args = rec.args,
      .work_dir = or_null(rec.work_dir),
      .stdout_path = or_null(rec.stdout_path),
      .stderr_path = or_null(rec.stderr_path),
      .env_extra = or_null(rec.env_extra),
      .restart_on_exit = 1,
      .throttle_ms = throttle_ms,
      .rotate_files = 0,
      .rotate_bytes = kDefaultRotateBytes,
      .stop_timeout_ms = kDispatchGraceMs,
  };
  char rotate_files[32];
  if (vemo_plat_get_param(name, "AppRotateFiles", rotate_files, sizeof rotate_files) == 0)
    rec.config.rotate_files = parse_int(rotate_files);
  char rotate_bytes[64];
  if (vemo_plat_get_param(name, "AppRotateBytes", rotate_bytes, sizeof rotate_bytes) == 0)
    rec.config.rotate_bytes = parse_u64(rotate_bytes);
  return 0;
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_run_dispatcher(const char* service_name) noexcept {
  if (!require_service(service_name)) return -1;
  DispatchRecord rec;
  if (load_dispatch_record(service_name, rec) != 0) return -1;
  // Refused before the store is touched, so an active dispatch keeps its status and pid.
  if (!claim_supervisor()) return -1;
  (void)write_status(service_name, VEMO_SERVICE_RUNNING);
  write_pid(service_name, static_cast<int>(::getpid())); // the dispatcher's own, not a child's
  const int result = run_supervised(rec.config);
  (void)write_status(service_name, VEMO_SERVICE_STOPPED);
  write_pid(service_name, 0);
  release_supervisor();
  return result;
}

} // extern "C"
