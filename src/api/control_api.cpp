// Front entry points for start, stop, restart, pause, continue and status.
#include "api/checks.hpp"

#include <cstdio>
#include <cstring>

#include <sys/wait.h>

using namespace vemo;
using vemo::api::missing;
using vemo::api::refuse;

extern "C" {

// Each int call here passes the same gate: begin_call empties the thread's message and refuses an
// uninitialised library, a null or empty name is refused next, and only then does the back end
// run, its result returned unchanged. begin_call has to come first, since it would wipe a message
// that refuse had already written.
VEMO_API int vemo_service_start(const char* service_name) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_start(service_name);
}

VEMO_API int vemo_service_start_with(const char* service_name, const vemo_start_options* options,
                                     vemo_start_result* result) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_start_with(service_name, options, result);
}

VEMO_API int vemo_service_log_pump(const char* service_name, int stdout_fd,
                                   int stderr_fd) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_log_pump(service_name, stdout_fd, stderr_fd);
}

VEMO_API int vemo_describe_exit(int wait_status, char* buf, size_t size) noexcept {
  if (buf == nullptr || size == 0) return -1;
  const auto signal_name = [](int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev == nullptr ? "unknown" : abbrev;
  };
  int n = 0;
  if (WIFEXITED(wait_status)) {
    n = std::snprintf(buf, size, "exited with code %d", WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    n = std::snprintf(buf, size, "killed by signal %d (SIG%s)%s", sig, signal_name(sig),
                      WCOREDUMP(wait_status) ? ", core dumped" : "");
  } else if (WIFSTOPPED(wait_status)) {
    const int sig = WSTOPSIG(wait_status);
    n = std::snprintf(buf, size, "stopped by signal %d (SIG%s)", sig, signal_name(sig));
  } else {
    n = std::snprintf(buf, size, "ended with wait status %d", wait_status);
  }
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

VEMO_API int vemo_service_stop_begin(const char* service_name, int timeout_ms,
                                     vemo_stop_ticket* ticket) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_stop_begin(service_name, timeout_ms, ticket);
}

VEMO_API int vemo_service_stop_finish(const char* service_name, vemo_stop_ticket* ticket) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_stop_finish(service_name, ticket);
}

VEMO_API int vemo_service_stop(const char* service_name, int timeout_ms) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_stop(service_name, timeout_ms);
}

VEMO_API int vemo_service_restart(const char* service_name, int timeout_ms) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_restart(service_name, timeout_ms);
}

VEMO_API int vemo_service_pause(const char* service_name) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_pause(service_name);
}

VEMO_API int vemo_service_continue(const char* service_name) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_continue(service_name);
}

VEMO_API int vemo_service_status(const char* service_name) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_status(service_name);
}

VEMO_API const char* vemo_service_status_string(const char* service_name) noexcept {
  // Goes through the front entry point, so its checks run once and their message stays readable.
  const int status = vemo_service_status(service_name);
  // The sign is tested first because vemo_status_to_string would turn -1 into "UNKNOWN". A status
  // of 4 gives "SERVICE_RUNNING".
  return status < 0 ? "ERROR" : vemo_status_to_string(status);
}

} // extern "C"
