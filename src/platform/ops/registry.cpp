// Installation, removal and named parameters of services.
#include <cerrno>

#include <unistd.h>

#include "core/errors.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/recorded.hpp"
#include "platform/ops/service_checks.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

constexpr int kForceGraceMs = 200;
constexpr std::size_t kNumberBufSize = 32;

// Removal counts a service as running by its stored status, without reconciliation.
bool counts_as_running(int status) noexcept {
  return status == VEMO_SERVICE_START_PENDING || status == VEMO_SERVICE_RUNNING ||
         status == VEMO_SERVICE_PAUSED;
}

// Ends the recorded process of a service that is removed by force; -1 with a message when
// that process may not be signalled, and the service is kept.
int stop_recorded_process(const ServiceDir& dir) noexcept {
  const int pid = dir.read_pid();
  if (const int err = end_recorded_process(dir, pid, kForceGraceMs); err != 0)
    return report_unsignalled(pid, err);
  (void)dir.write_status(VEMO_SERVICE_STOPPED);
  dir.write_pid(0);
  return 0;
}

// The files of a new service, then its default parameters.
int write_new_service(const ServiceDir& dir, const char* exe, const char* args,
                      const char* display_name, const char* description, int start_type) noexcept {
  char start_text[kNumberBufSize];
  (void)format_truncated(start_text, "%d\n", start_type);
  const struct {
    const char* file_name;
    const char* text;
  } files[] = {
      {file::kExePath, exe},
      {file::kAppArgs, args},
      {file::kDisplayName, display_name},
      {file::kDescription, description},
      {file::kStartType, start_text},
  };
  for (const auto& f : files) {
    if (dir.write(f.file_name, f.text) != 0) return -1;
  }

  char throttle[kNumberBufSize];
  char rotate_files[kNumberBufSize];
  char rotate_bytes[kNumberBufSize];
  (void)format_truncated(throttle, "%d", kDefaultThrottleMs);
  (void)format_truncated(rotate_files, "%d", kDefaultRotateFiles);
  (void)format_truncated(rotate_bytes, "%llu", kDefaultRotateBytes);
  const struct {
    const char* name;
    const char* value;
  } defaults[] = {
      {param::kApplication, exe},
      {param::kAppParameters, args},
      {param::kAppThrottle, throttle},
      {param::kAppRotateFiles, rotate_files},
      {param::kAppRotateBytes, rotate_bytes},
  };
  // Default parameters are best effort: a failure leaves its message but not the result.
  for (const auto& p : defaults)
    (void)dir.write_param(p.name, p.value);
  return dir.write_status(VEMO_SERVICE_STOPPED);
}

} // namespace
} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_install(const char* service_name, const char* exe_path, const char* app_args,
                               const char* display_name, const char* description,
                               int start_type) noexcept {
  if (!check_service_name(service_name)) return -1;
  ServiceDir dir;
  if (dir.open_quietly(service_name)) {
    set_error(VEMO_ERR_ALREADY_EXISTS, "service already exists: %s", service_name);
    return -1;
  }
  // Built out of sight and renamed into place whole: a failure part-way leaves nothing that
  // lists, and a retry is not refused as "service already exists".
  if (dir.create_staged(service_name) != 0) return -1;
  if (dir.lock() != 0 ||
      write_new_service(dir, exe_path == nullptr ? "" : exe_path,
                        app_args == nullptr ? "" : app_args,
                        display_name == nullptr ? service_name : display_name,
                        description == nullptr ? "" : description, start_type) != 0 ||
      dir.publish_staged() != 0) {
    dir.discard_staged();
    return -1;
  }
  return 0;
}

VEMO_API int vemo_plat_remove(const char* service_name, int force) noexcept {
  ServiceDir dir;
  if (!open_service(dir, service_name) || dir.lock() != 0) return -1;
  if (counts_as_running(dir.read_status())) {
    if (force == 0) {
      set_error(VEMO_ERR_WRONG_STATE, "service is running; stop it or use force");
      return -1;
    }
    if (stop_recorded_process(dir) != 0) return -1;
  }
  // The lock is held until the directory, its lock file included, is gone.
  if (dir.remove_whole() != 0) {
    set_error(VEMO_ERR_SYSTEM, "failed to remove service directory");
    return -1;
  }
  return 0;
}

VEMO_API int vemo_plat_set_param(const char* service_name, const char* param_name,
                                 const char* value) noexcept {
  ServiceDir dir;
  if (!open_service(dir, service_name)) return -1;
  // params/ is re-created before the name is tested, as callers have always seen it.
  if (dir.ensure_params_dir() != 0) return -1;
  if (!check_param_name(param_name)) return -1;
  // What killed writers left behind goes here, where the service's files are written anyway.
  sweep_stale_temps(dir.fd(), ".");
  sweep_stale_temps(dir.fd(), file::kParamsDir);
  return dir.write_param(param_name, value);
}

VEMO_API int vemo_plat_get_param(const char* service_name, const char* param_name, char* buf,
                                 size_t size) noexcept {
  ServiceDir dir;
  if (!open_service(dir, service_name)) return -1;
  if (!check_param_name(param_name)) return -1;
  char rel[kPathSize];
  if (!dir.param_path(param_name, rel)) return -1;
  if (buf == nullptr || !dir.read(rel, {buf, size})) {
    set_error(VEMO_ERR_NOT_SET, "parameter not set: %s", param_name);
    return -1;
  }
  return 0;
}

VEMO_API int vemo_plat_reset_param(const char* service_name, const char* param_name) noexcept {
  ServiceDir dir;
  if (!open_service(dir, service_name)) return -1;
  if (!check_param_name(param_name)) return -1;
  char rel[kPathSize];
  if (!dir.param_path(param_name, rel)) return -1;
  if (::unlinkat(dir.fd(), rel, 0) == 0) return 0;
  const int e = errno;
  if (e == ENOENT) return 0;
  const ErrnoText t(e);
  set_error(VEMO_ERR_SYSTEM, "cannot reset parameter: %s", t.text);
  return -1;
}

} // extern "C"
