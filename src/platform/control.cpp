// Start, stop, restart, pause, continue and status of stored services.
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <sys/wait.h>
#include <unistd.h>

#include "api/errors.hpp"
#include "platform/launch.hpp"
#include "platform/store.hpp"
#include "platform/sys.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

constexpr int kDefaultStopTimeoutMs = 5000;
constexpr int kPollMs = 50;

// Waits for a process that has been sent SIGTERM: until it is reaped, found gone, or seen to
// end through its pidfd, or until the deadline. A pidfd stays readable once the process has
// ended, also as a zombie that its own parent has not reaped, so the loop leaves then rather
// than spin on it.
void wait_after_term(int pid, int pidfd, std::int64_t deadline_ms) noexcept {
  for (;;) {
    const std::int64_t now = monotonic_ms();
    if (now >= deadline_ms) return;
    if (retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); }) == pid) return;
    if (::kill(pid, 0) == -1 && errno == ESRCH) return;
    const std::int64_t left = deadline_ms - now;
    if (wait_process_end(pidfd, static_cast<int>(left < kPollMs ? left : kPollMs))) {
      // Our own child is reaped here; any other process is left to its parent.
      (void)retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); });
      return;
    }
  }
}

} // namespace
} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_start(const char* service_name) noexcept {
  if (!require_service(service_name)) return -1;
  // A paused service still has its process: launching another would leave that one stopped
  // and no longer recorded.
  const int status = sync_running_status(service_name);
  if (status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED) {
    set_error("service already running");
    return -1;
  }
  char exe[kPathSize];
  char args[kArgsBufSize];
  char work_dir[kPathSize];
  if (load_service_launch(service_name, exe, args, work_dir) != 0) return -1;

  char out_path[kPathSize] = "";
  char err_path[kPathSize] = "";
  char env_extra[kEnvExtraSize] = "";
  // Optional: a missing parameter leaves its buffer empty (and its message behind).
  (void)vemo_plat_get_param(service_name, "AppStdout", out_path, sizeof out_path);
  (void)vemo_plat_get_param(service_name, "AppStderr", err_path, sizeof err_path);
  (void)vemo_plat_get_param(service_name, "AppEnvironmentExtra", env_extra, sizeof env_extra);

  (void)write_status(service_name, VEMO_SERVICE_START_PENDING);
  int pid = -1;
  if (spawn_child(exe, args, work_dir, out_path, err_path,
                  env_extra[0] == '\0' ? nullptr : env_extra, &pid) != 0) {
    (void)write_status(service_name, VEMO_SERVICE_STOPPED);
    return -1;
  }
  write_pid(service_name, pid);
  (void)write_status(service_name, VEMO_SERVICE_RUNNING);
  return 0;
}

VEMO_API int vemo_plat_stop(const char* service_name, int timeout_ms) noexcept {
  if (!require_service(service_name)) return -1;
  if (timeout_ms <= 0) timeout_ms = kDefaultStopTimeoutMs;
  if (sync_running_status(service_name) == VEMO_SERVICE_STOPPED) return 0;
  const int pid = read_pid(service_name);
  (void)write_status(service_name, VEMO_SERVICE_STOP_PENDING);
  if (pid > 0) {
    // Opened before the signal, so it names the process that gets it.
    UniqueFd pidfd(open_pidfd(pid));
    (void)::kill(pid, SIGTERM); // the recorded process alone, never its group
    wait_after_term(pid, pidfd.get(), monotonic_ms() + timeout_ms);
    if (::kill(pid, 0) == 0) {
      (void)::kill(pid, SIGKILL);
      (void)retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    } else {
      (void)retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); });
    }
  }
  write_pid(service_name, 0);
  (void)write_status(service_name, VEMO_SERVICE_STOPPED);
  return 0;
}

VEMO_API int vemo_plat_restart(const char* service_name, int timeout_ms) noexcept {
  if (vemo_plat_stop(service_name, timeout_ms) != 0) return -1;
  return vemo_plat_start(service_name);
}

VEMO_API int vemo_plat_pause(const char* service_name) noexcept {
  if (!require_service(service_name)) return -1;
  if (sync_running_status(service_name) != VEMO_SERVICE_RUNNING) {
    set_error("service is not running");
    return -1;
  }
  const int pid = read_pid(service_name);
  if (pid > 0) (void)::kill(pid, SIGSTOP);
  return write_status(service_name, VEMO_SERVICE_PAUSED);
}

VEMO_API int vemo_plat_continue(const char* service_name) noexcept {
  if (!require_service(service_name)) return -1;
  if (read_status(service_name) != VEMO_SERVICE_PAUSED) {
    set_error("service is not paused");
    return -1;
  }
  const int pid = read_pid(service_name);
  if (pid > 0) (void)::kill(pid, SIGCONT);
  return write_status(service_name, VEMO_SERVICE_RUNNING);
}

VEMO_API int vemo_plat_status(const char* service_name) noexcept {
  if (!require_service(service_name)) return -1;
  return sync_running_status(service_name);
}

} // extern "C"
