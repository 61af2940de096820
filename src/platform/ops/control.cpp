// Start, stop, restart, pause, continue and status of stored services.
#include <csignal>

#include "core/errors.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/store.hpp"
#include "platform/ops/launch.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/recorded.hpp"
#include "platform/ops/service_checks.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

constexpr int kUnrecordedGraceMs = 200; // a child whose pid could not be recorded

// Opens the service and takes its lock for the whole operation: a stop that waits out its
// grace holds it, so a start meanwhile waits and then sees the final state. Status takes none.
bool open_controlled(ServiceDir& dir, const char* name) noexcept {
  return open_service(dir, name) && dir.lock() == 0;
}

int start_service(const ServiceDir& dir) noexcept {
  // A paused service still has its process: launching another would leave that one stopped
  // and no longer recorded.
  const int status = dir.sync_status().status;
  if (status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED) {
    set_error(VEMO_ERR_WRONG_STATE, "service already running");
    return -1;
  }
  OptionalParams params(dir);
  LaunchSettings l;
  if (load_launch_settings(dir, params, l) != 0) return -1;
  params.report(); // after a success the message may name a missing optional parameter
  // The logs are opened before anything is written: a refused one leaves the status as it was.
  ChildLogs logs;
  if (open_child_logs(l.stdout_path, l.stderr_path, logs) != 0) return -1;

  // Start is all or nothing: a store that cannot record the launch gets no process.
  if (dir.write_status(VEMO_SERVICE_START_PENDING) != 0) return -1;
  int pid = -1;
  if (spawn_child(l.exe, l.args, l.work_dir, logs, l.env_extra[0] == '\0' ? nullptr : l.env_extra,
                  &pid, l.args_form) != 0) {
    (void)dir.write_status(VEMO_SERVICE_STOPPED);
    return -1;
  }
  // The pid goes first once the child exists; if it cannot be recorded, the child is ended
  // rather than left to run unrecorded, and start fails with the write error.
  if (dir.write_pid(pid) != 0) {
    (void)terminate_and_reap(pid, -1, kUnrecordedGraceMs);
    (void)dir.write_status(VEMO_SERVICE_STOPPED);
    return -1;
  }
  (void)dir.write_status(VEMO_SERVICE_RUNNING);
  return 0;
}

int stop_service(const ServiceDir& dir, int timeout_ms) noexcept {
  const ServiceState state = dir.sync_status();
  if (state.status == VEMO_SERVICE_STOPPED) return 0;
  // Reconciliation reads the pid of a running or paused service only; any other state that
  // recorded one is stopped too.
  const int pid = state.pid > 0 ? state.pid : dir.read_pid();
  (void)dir.write_status(VEMO_SERVICE_STOP_PENDING);
  const int err = end_recorded_process(dir, pid, timeout_ms <= 0 ? kDefaultGraceMs : timeout_ms);
  if (err != 0) {
    // A process we may not signal still runs: its record stays as it was.
    (void)dir.write_status(state.status);
    return report_unsignalled(pid, err);
  }
  dir.write_pid(0);
  (void)dir.write_status(VEMO_SERVICE_STOPPED);
  return 0;
}

} // namespace
} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_start(const char* service_name) noexcept {
  ServiceDir dir;
  if (!open_controlled(dir, service_name)) return -1;
  return start_service(dir);
}

VEMO_API int vemo_plat_stop(const char* service_name, int timeout_ms) noexcept {
  ServiceDir dir;
  if (!open_controlled(dir, service_name)) return -1;
  return stop_service(dir, timeout_ms);
}

VEMO_API int vemo_plat_restart(const char* service_name, int timeout_ms) noexcept {
  ServiceDir dir;
  if (!open_controlled(dir, service_name)) return -1;
  if (stop_service(dir, timeout_ms) != 0) return -1;
  return start_service(dir);
}

VEMO_API int vemo_plat_pause(const char* service_name) noexcept {
  ServiceDir dir;
  if (!open_controlled(dir, service_name)) return -1;
  const ServiceState state = dir.sync_status();
  if (state.status != VEMO_SERVICE_RUNNING) {
    set_error(VEMO_ERR_WRONG_STATE, "service is not running");
    return -1;
  }
  if (const int err = state.pid > 0 ? signal_recorded_process(dir, state.pid, SIGSTOP) : 0)
    return report_unsignalled(state.pid, err);
  return dir.write_status(VEMO_SERVICE_PAUSED);
}

VEMO_API int vemo_plat_continue(const char* service_name) noexcept {
  ServiceDir dir;
  if (!open_controlled(dir, service_name)) return -1;
  if (dir.read_status() != VEMO_SERVICE_PAUSED) {
    set_error(VEMO_ERR_WRONG_STATE, "service is not paused");
    return -1;
  }
  const int pid = dir.read_pid();
  if (const int err = pid > 0 ? signal_recorded_process(dir, pid, SIGCONT) : 0)
    return report_unsignalled(pid, err);
  return dir.write_status(VEMO_SERVICE_RUNNING);
}

VEMO_API int vemo_plat_status(const char* service_name) noexcept {
  ServiceDir dir;
  if (!open_service(dir, service_name)) return -1;
  return dir.sync_status().status;
}

} // extern "C"
