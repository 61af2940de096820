// Front entry points for installation, removal and parameters.
#include "api/checks.hpp"

using namespace vemo;
using vemo::api::missing;
using vemo::api::refuse;

extern "C" {

// Registers and removes services and edits their named parameters, checking required strings
// before the back end is called. Optional strings that arrive as null are replaced here, so the
// back end receives real strings for them. The int calls report a refusal as -1, while the
// parameter read returns text from a per-thread buffer and reports failure as an empty string.
VEMO_API int vemo_service_install(const char* service_name, const char* exe_path,
                                  const char* app_args, const char* display_name,
                                  const char* description, int start_type) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name) || missing(exe_path))
    return refuse("service_name and exe_path are required");
  // Values below 2 wrap to huge unsigned numbers, so one comparison tests both ends: 4 gives 2 and
  // passes, 5 gives 3 and fails, 1 wraps and fails.
  if (static_cast<unsigned>(start_type) - 2U > 2U)
    return refuse("invalid start_type (use 2=Auto, 3=Manual, 4=Disabled)");
  // Only null makes the display name fall back to the service name; an empty one is passed on as
  // it is.
  return vemo_plat_install(service_name, exe_path, app_args == nullptr ? "" : app_args,
                           display_name == nullptr ? service_name : display_name,
                           description == nullptr ? "" : description, start_type);
}

VEMO_API int vemo_service_remove(const char* service_name, int force) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_remove(service_name, force);
}

VEMO_API int vemo_service_set_param(const char* service_name, const char* param_name,
                                    const char* value) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name) || missing(param_name))
    return refuse("service_name and param_name are required");
  return vemo_plat_set_param(service_name, param_name, value == nullptr ? "" : value);
}

VEMO_API const char* vemo_service_get_param(const char* service_name,
                                            const char* param_name) noexcept {
  size_t size = 0;
  char* buf = vemo_tls_buf(&size);
  // Emptied before the checks, so a refused call cannot return text left by an earlier call on
  // this thread.
  buf[0] = '\0';
  if (!api::begin_call()) return buf;
  if (missing(service_name) || missing(param_name)) {
    (void)refuse("service_name and param_name are required");
    return buf;
  }
  // Drops whatever a failed read may have written.
  if (vemo_plat_get_param(service_name, param_name, buf, size) != 0) buf[0] = '\0';
  return buf;
}

VEMO_API int vemo_service_reset_param(const char* service_name, const char* param_name) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name) || missing(param_name))
    return refuse("service_name and param_name are required");
  return vemo_plat_reset_param(service_name, param_name);
}

} // extern "C"
