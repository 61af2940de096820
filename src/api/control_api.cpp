// Front entry points for start, stop, restart, pause, continue and status.
#include "api/checks.hpp"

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
