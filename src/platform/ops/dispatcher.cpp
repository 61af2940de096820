// Running a stored service under the supervisor, with the store showing it as running.
#include "platform/ops/dispatcher.hpp"

#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/supervisor.hpp"

namespace vemo {

namespace {

constexpr std::size_t kNumberBufSize = 64;
constexpr int kStopPollMs = 10;

// The service this process dispatches, empty when none; guarded by its mutex, statically
// initialised and never destroyed. A process has one supervised run at a time.
pthread_mutex_t g_dispatch_mu = PTHREAD_MUTEX_INITIALIZER;
char g_dispatched[kPathSize] = "";

void set_dispatched(const char* name) noexcept {
  (void)::pthread_mutex_lock(&g_dispatch_mu);
  (void)copy_truncated(g_dispatched, name);
  (void)::pthread_mutex_unlock(&g_dispatch_mu);
}

const char* or_null(const char* text) noexcept { return text[0] == '\0' ? nullptr : text; }

} // namespace

bool dispatched_here(const char* name) noexcept {
  (void)::pthread_mutex_lock(&g_dispatch_mu);
  const bool here = g_dispatched[0] != '\0' && std::strcmp(g_dispatched, name) == 0;
  (void)::pthread_mutex_unlock(&g_dispatch_mu);
  return here;
}

bool stop_dispatch_here(int wait_ms) noexcept {
  request_supervisor_stop();
  const std::int64_t deadline = monotonic_ms() + wait_ms;
  for (;;) {
    (void)::pthread_mutex_lock(&g_dispatch_mu);
    const bool running = g_dispatched[0] != '\0';
    (void)::pthread_mutex_unlock(&g_dispatch_mu);
    if (!running) return true;
    if (monotonic_ms() >= deadline) return false;
    sleep_ms(kStopPollMs);
  }
}

int load_dispatch_record(const ServiceDir& dir, DispatchRecord& rec) noexcept {
  OptionalParams params(dir);
  LaunchSettings& l = rec.launch;
  if (load_launch_settings(dir, params, l) != 0) return -1;
  rec.config = vemo_supervisor_config{
      .exe_path = l.exe,
      .args = l.args,
      .work_dir = or_null(l.work_dir),
      .stdout_path = or_null(l.stdout_path),
      .stderr_path = or_null(l.stderr_path),
      .env_extra = or_null(l.env_extra),
      .restart_on_exit = 1,
      .throttle_ms = kDefaultThrottleMs,
      .rotate_files = kDefaultRotateFiles,
      .rotate_bytes = kDefaultRotateBytes,
      .stop_timeout_ms = kDefaultGraceMs,
  };
  // Values beyond the int range are clamped to it, as parse_int does for every stored number.
  // AppThrottle goes through the one rule that vemod's restarts follow too.
  char number[kNumberBufSize];
  if (params.read(param::kAppThrottle, number)) rec.config.throttle_ms = throttle_delay_ms(number);
  if (params.read(param::kAppRotateFiles, number)) rec.config.rotate_files = parse_int(number);
  if (params.read(param::kAppRotateBytes, number)) rec.config.rotate_bytes = parse_u64(number);
  params.report();
  return 0;
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_run_dispatcher(const char* service_name) noexcept {
  if (!check_service_name(service_name)) return -1;
  ServiceDir dir;
  if (!dir.open(service_name)) return -1;
  DispatchRecord rec;
  if (load_dispatch_record(dir, rec) != 0) return -1;
  // With the process-wide setting on, the program runs as a start with the setting would run
  // it; off, the dispatch is what it always was.
  if (start_as_account()) {
    if (load_child_limits(dir, rec.setup) != 0 ||
        resolve_child_account(dir, rec.launch.env_extra, rec.setup) != 0)
      return -1;
    if (rec.setup.env != nullptr) rec.config.env_extra = rec.setup.env;
  }
  // Refused before the store is touched, so an active dispatch keeps its status and pid.
  if (!claim_supervisor()) return -1;
  if (dir.lock() != 0) {
    release_supervisor();
    return -1;
  }
  const ServiceState state = dir.sync_status();
  if ((state.status == VEMO_SERVICE_RUNNING || state.status == VEMO_SERVICE_PAUSED) &&
      state.pid > 0 && state.pid != static_cast<int>(::getpid())) {
    set_error(VEMO_ERR_WRONG_STATE, "service already running");
    release_supervisor();
    return -1;
  }
  set_dispatched(service_name);
  (void)dir.write_status(VEMO_SERVICE_RUNNING);
  dir.write_pid(static_cast<int>(::getpid())); // the dispatcher's own, not a child's
  dir.unlock();
  const int result = run_supervised(rec.config, &dir, rec.launch.args_form,
                                    rec.setup.any() ? &rec.setup : nullptr);
  // A controller that holds the lock now is stopping this run and records its end itself.
  if (dir.try_lock() && dir.read_pid() == static_cast<int>(::getpid())) {
    (void)dir.write_status(VEMO_SERVICE_STOPPED);
    dir.write_pid(0);
  }
  dir.unlock();
  set_dispatched("");
  release_supervisor();
  return result;
}

} // extern "C"
