// Front entry points for the supervised run, its stop request and the dispatcher.
#include "api/checks.hpp"

using namespace vemo;
using vemo::api::missing;
using vemo::api::refuse;

extern "C" {

VEMO_API int vemo_supervisor_run(const vemo_supervisor_config* config) noexcept {
  if (!api::begin_call()) return -1;
  if (config == nullptr || missing(config->exe_path)) return refuse("config.exe_path is required");
  return vemo_plat_supervisor_run(config);
}

// Neither empties the message nor asks for vemo_init: another thread calls it mid-run.
VEMO_API void vemo_supervisor_request_stop(void) noexcept { vemo_plat_supervisor_request_stop(); }

VEMO_API int vemo_service_run_dispatcher(const char* service_name) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_run_dispatcher(service_name);
}

} // extern "C"
