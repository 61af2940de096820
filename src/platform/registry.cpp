// Installation, removal and named parameters of services.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "api/errors.hpp"
#include "platform/paths.hpp"
#include "platform/store.hpp"
#include "platform/sys.hpp"
#include "platform/text.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

// Pause between SIGTERM and the test that leads to SIGKILL. It is slept in full even when the
// process ends at once, so a forced removal with a recorded pid takes at least about this long.
constexpr int kForceGraceMs = 200;

// Removal counts a service as running by its stored status, without reconciliation.
bool counts_as_running(int status) noexcept {
  // A service whose process has died but whose stored status is still RUNNING counts too, so
  // removing it needs force.
  return status == VEMO_SERVICE_START_PENDING || status == VEMO_SERVICE_RUNNING ||
         status == VEMO_SERVICE_PAUSED;
}

// Ends the recorded process of a service that is removed by force.
void stop_recorded_process(const char* name) noexcept {
  const int pid = read_pid(name);
  // read_pid gives -1 when there is no pid file, and kill treats 0 and negative values as process
  // groups or every process, so only a positive pid may be signalled.
  if (pid > 0) {
    (void)::kill(pid, SIGTERM);
    sleep_ms(kForceGraceMs);
    if (::kill(pid, 0) == 0) (void)::kill(pid, SIGKILL);
    // Reaps the process only when it has ended and is our own child.
    (void)retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); });
  }
  (void)write_status(name, VEMO_SERVICE_STOPPED);
  // A pid of 0 deletes the pid file, so the store no longer names the ended process even if
  // deleting the directory then fails.
  write_pid(name, 0);
}

} // namespace
} // namespace vemo

using namespace vemo;

extern "C" {

// Creates the directories first, then the descriptive files, the default parameters and last the
// status. A failed step returns -1 without undoing the earlier ones, so a repeated install reports
// an existing service until vemo_plat_remove has cleared it.
VEMO_API int vemo_plat_install(const char* service_name, const char* exe_path, const char* app_args,
                               const char* display_name, const char* description,
                               int start_type) noexcept {
  if (!check_service_name(service_name)) return -1;
  if (service_exists(service_name) != 0) {
    set_error("service already exists: %s", service_name);
    return -1;
  }
  Path dir;
  service_dir(dir, service_name);
  // The directory must come first: write_file puts its temporary beside the target, and
  // vemo_plat_set_param refuses a service whose directory is missing.
  if (ensure_dir(dir.c_str()) != 0) return -1;
  Path params;
  service_file(params, service_name, file::kParamsDir);
  if (ensure_dir(params.c_str()) != 0) return -1;

  const char* exe = exe_path == nullptr ? "" : exe_path;
  const char* args = app_args == nullptr ? "" : app_args;
  // Stored as decimal text with a newline, so 2 becomes "2\n"; the longest int takes 11 characters
  // and fits easily.
  char start_text[32];
  (void)format_truncated(start_text, "%d\n", start_type);
  // Only a null display name falls back to the service name; an empty one is stored as given.
  const struct {
    const char* file_name;
    const char* text;
  } files[] = {
      {file::kExePath, exe},
      {file::kAppArgs, args},
      {file::kDisplayName, display_name == nullptr ? service_name : display_name},
      {file::kDescription, description == nullptr ? "" : description},
      {file::kStartType, start_text},
  };
  for (const auto& f : files) {
    if (write_service_file(service_name, f.file_name, f.text) != 0) return -1;
  }

  // Default parameters are best effort: a failure leaves its message but not the result.
  (void)vemo_plat_set_param(service_name, "Application", exe);
  (void)vemo_plat_set_param(service_name, "AppParameters", args);
  (void)vemo_plat_set_param(service_name, "AppThrottle", "1500");
  (void)vemo_plat_set_param(service_name, "AppRotateFiles", "0");
  (void)vemo_plat_set_param(service_name, "AppRotateBytes", "10485760");

  return write_status(service_name, VEMO_SERVICE_STOPPED);
}

VEMO_API int vemo_plat_remove(const char* service_name, int force) noexcept {
  if (!require_service(service_name)) return -1;
  const int status = read_status(service_name);
  if (counts_as_running(status)) {
    if (force == 0) {
      set_error("service is running; stop it or use force");
      return -1;
    }
    // Must precede the deletion, because the pid is read from a file inside the directory.
    stop_recorded_process(service_name);
  }
  Path dir;
  service_dir(dir, service_name);
  // rm_tree sets no message of its own, so one is set here.
  if (rm_tree(dir.c_str()) != 0) {
    set_error("failed to remove service directory");
    return -1;
  }
  return 0;
}

VEMO_API int vemo_plat_set_param(const char* service_name, const char* param_name,
                                 const char* value) noexcept {
  if (!require_service(service_name)) return -1;
  // params/ is re-created before the name is tested, as callers have always seen it.
  Path params;
  service_file(params, service_name, file::kParamsDir);
  if (ensure_dir(params.c_str()) != 0) return -1;
  Path p;
  if (param_path(p, service_name, param_name) != 0) return -1;
  // A null value stores an empty parameter, which still reads back as set; only
  // vemo_plat_reset_param deletes it.
  return write_file(p.c_str(), value == nullptr ? "" : value);
}

VEMO_API int vemo_plat_get_param(const char* service_name, const char* param_name, char* buf,
                                 size_t size) noexcept {
  if (!require_service(service_name)) return -1;
  Path p;
  if (param_path(p, service_name, param_name) != 0) return -1;
  // Fails for a null buffer or a size of 0 as well as for a file that cannot be opened. A longer
  // value is clipped without an error: "1500" read with size 4 gives "150".
  if (read_file(p.c_str(), buf, size) != 0) {
    set_error("parameter not set: %s", param_name);
    return -1;
  }
  return 0;
}

VEMO_API int vemo_plat_reset_param(const char* service_name, const char* param_name) noexcept {
  if (!require_service(service_name)) return -1;
  Path p;
  if (param_path(p, service_name, param_name) != 0) return -1;
  if (::unlink(p.c_str()) == 0) return 0;
  // Saved at once, since later calls may overwrite errno.
  const int e = errno;
  // A parameter that is already absent is in the wanted state, so resetting twice succeeds.
  if (e == ENOENT) return 0;
  const ErrnoText t(e);
  set_error("cannot reset parameter: %s", t.text);
  return -1;
}

} // extern "C"
