// Start, stop, restart, pause, continue and status of stored services.
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <sys/wait.h>

#include "core/errors.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/ops/launch.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/recorded.hpp"
#include "platform/ops/run_as.hpp"
#include "platform/ops/service_checks.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

// Opens the service and takes its lock for the whole operation: a stop that waits out its
// grace holds it, so a start meanwhile waits and then sees the final state. Status takes none.
bool open_controlled(ServiceDir& dir, const char* name) noexcept {
  return open_service(dir, name) && dir.lock() == 0;
}

// What a start is asked for beyond the launch, and what it hands back.
struct StartRequest {
  bool report_exec = false; // a program that cannot run fails the start (else it ends with 127)
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  bool pipe_merged = false;
  unsigned long long open_files = 0;
  const char* environment = nullptr;
  int ready_fd = -1;
  int ready_fd_number = 0;
  bool limits = false;     // the AppLimit*, AppNice, AppOOMScoreAdjust and AppUMask parameters
  bool as_account = false; // the stored account, not the caller, runs the program
};
struct Started {
  int pid = -1;
  UniqueFd pidfd;
  UniqueFd out;
  UniqueFd err;
};

// Ends what a start leaves behind when its child ended before its program ran: the child is
// reaped, its record removed and the service stopped.
void undo_start(const ServiceDir& dir, int pid) noexcept {
  (void)retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
  dir.write_pid(0);
  (void)dir.write_status(VEMO_SERVICE_STOPPED);
}

int start_service(const ServiceDir& dir, const StartRequest& req = {},
                  Started* started = nullptr) noexcept {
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
  // Limits and account are made out before anything is written or opened: a value that does
  // not parse, or an account the caller may not run as, launches nothing.
  ChildSetup setup;
  if (req.limits && load_child_limits(dir, setup) != 0) return -1;
  if (req.as_account && resolve_child_account(dir, l.env_extra, setup) != 0) return -1;
  params.report(); // after a success the message may name a missing optional parameter
  // The logs are opened before anything is written: a refused one leaves the status as it was.
  // They are opened by the caller, before any switch of identity: a service writes its log
  // where its account could not open it, and gets that file alone.
  ChildLogs logs;
  if (open_child_logs(l.stdout_path, l.stderr_path, logs) != 0) return -1;

  // Start is all or nothing: a store that cannot record the launch gets no process.
  if (dir.write_status(VEMO_SERVICE_START_PENDING) != 0) return -1;
  // The child writes its pid and identity itself before its program runs: whatever becomes of
  // us between the launch and our next step, nothing runs that the store does not record.
  LaunchExtras extras;
  extras.record = &dir;
  extras.pipe_stdout = req.pipe_stdout;
  extras.pipe_stderr = req.pipe_stderr;
  extras.pipe_merged = req.pipe_merged;
  extras.open_files = req.open_files;
  extras.environment = req.environment;
  extras.ready_fd = req.ready_fd;
  extras.ready_fd_number = req.ready_fd_number;
  extras.setup = &setup;
  const char* env = setup.env != nullptr ? setup.env : l.env_extra;
  int pid = -1;
  if (spawn_child(l.exe, l.args, l.work_dir, logs, env[0] == '\0' ? nullptr : env, &pid,
                  l.args_form, &extras) != 0) {
    (void)dir.write_status(VEMO_SERVICE_STOPPED);
    return -1;
  }
  if (extras.failure == ChildFailure::kRecord) {
    // It could not record itself, so it ran nothing: start fails with the write error.
    undo_start(dir, pid);
    return dir.report_write_failure(file::kPid, extras.error);
  }
  if (req.report_exec && extras.failure != ChildFailure::kNone) {
    undo_start(dir, pid);
    const ErrnoText t(extras.error);
    if (extras.failure == ChildFailure::kDirectory)
      set_error(VEMO_ERR_SYSTEM, "cannot enter directory %s: %s", l.work_dir, t.text);
    else if (extras.failure == ChildFailure::kSetting)
      set_error(VEMO_ERR_SYSTEM, "cannot apply %s to %s: %s", setting_name(extras.setting), l.exe,
                t.text);
    else if (extras.failure == ChildFailure::kAccount)
      set_error(VEMO_ERR_SYSTEM, "cannot run %s as %s: %s", l.exe, setup.user, t.text);
    else
      set_error(VEMO_ERR_SYSTEM, "cannot run %s: %s", l.exe, t.text);
    return -1;
  }
  (void)dir.write_status(VEMO_SERVICE_RUNNING);
  if (started != nullptr) {
    started->pid = pid;
    started->pidfd.reset(open_pidfd(pid)); // our unreaped child: its pid cannot be another's
    started->out = std::move(extras.stdout_read);
    started->err = std::move(extras.stderr_read);
  }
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

VEMO_API int vemo_plat_start_with(const char* service_name, const vemo_start_options* options,
                                  vemo_start_result* result) noexcept {
  constexpr std::size_t kOptionsV1 = offsetof(vemo_start_options, flags) + sizeof(unsigned);
  constexpr std::size_t kResultV1 = offsetof(vemo_start_result, stderr_fd) + sizeof(int);
  if (options != nullptr && options->size < kOptionsV1) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "options.size is too small");
    return -1;
  }
  if (result != nullptr && result->size < kResultV1) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "result.size is too small");
    return -1;
  }
  constexpr std::size_t kOptionsV2 =
      offsetof(vemo_start_options, open_files) + sizeof(unsigned long long);
  constexpr std::size_t kOptionsV3 =
      offsetof(vemo_start_options, ready_fd_number) + sizeof(int);
  const unsigned flags = options == nullptr ? 0U : options->flags;
  const unsigned long long open_files =
      options != nullptr && options->size >= kOptionsV2 ? options->open_files : 0;
  const bool v3 = options != nullptr && options->size >= kOptionsV3;
  const int ready_number = v3 ? options->ready_fd_number : 0;
  if (ready_number != 0) {
    if (ready_number < kFirstClosedFd || ready_number >= kMaxClosedFd) {
      set_error(VEMO_ERR_INVALID_ARGUMENT, "options.ready_fd_number must be 0, or from %d to %d",
                kFirstClosedFd, kMaxClosedFd - 1);
      return -1;
    }
    if (options->ready_fd < 0 || ::fcntl(options->ready_fd, F_GETFD) < 0) {
      set_error(VEMO_ERR_INVALID_ARGUMENT, "options.ready_fd is no open descriptor");
      return -1;
    }
  }
  ServiceDir dir;
  if (!open_controlled(dir, service_name)) return -1;
  Started started;
  const StartRequest req{.report_exec = true,
                         .pipe_stdout = (flags & VEMO_START_PIPE_STDOUT) != 0,
                         .pipe_stderr = (flags & VEMO_START_PIPE_STDERR) != 0,
                         .pipe_merged = (flags & VEMO_START_PIPE_MERGED) != 0,
                         .open_files = open_files,
                         .environment = v3 ? options->environment : nullptr,
                         .ready_fd = ready_number != 0 ? options->ready_fd : -1,
                         .ready_fd_number = ready_number,
                         .limits = true,
                         .as_account = (flags & VEMO_START_AS_ACCOUNT) != 0 || start_as_account()};
  if (start_service(dir, req, &started) != 0) return -1;
  if (result != nullptr) {
    result->pid = started.pid;
    result->pidfd = started.pidfd.release();
    result->stdout_fd = started.out ? started.out.release() : -1;
    result->stderr_fd = started.err ? started.err.release() : -1;
  }
  return 0;
}

} // extern "C"

namespace {

// A ticket the caller gave, whose size holds every member.
bool ticket_fits(const vemo_stop_ticket* ticket) noexcept {
  constexpr std::size_t kTicketV1 = offsetof(vemo_stop_ticket, deadline_ms) + sizeof(int64_t);
  if (ticket == nullptr) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "ticket is required");
    return false;
  }
  if (ticket->size < kTicketV1) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "ticket.size is too small");
    return false;
  }
  return true;
}

} // namespace

extern "C" {

VEMO_API int vemo_plat_stop_begin(const char* service_name, int timeout_ms,
                                  vemo_stop_ticket* ticket) noexcept {
  if (!ticket_fits(ticket)) return -1;
  ticket->pid = -1;
  ticket->pidfd = -1;
  ticket->lock_fd = -1;
  ticket->deadline_ms = 0;
  ServiceDir dir;
  if (!open_controlled(dir, service_name)) return -1;
  const ServiceState state = dir.sync_status();
  if (state.status == VEMO_SERVICE_STOPPED) return 0;
  const int pid = state.pid > 0 ? state.pid : dir.read_pid();
  (void)dir.write_status(VEMO_SERVICE_STOP_PENDING);
  UniqueFd pidfd;
  SignalScope scope = SignalScope::kProcess;
  const int err = begin_end_of_recorded_process(dir, pid, pidfd, scope);
  if (err != 0) {
    // A process we may not signal still runs: its record stays as it was.
    (void)dir.write_status(state.status);
    if (err != kDispatchedHere) return report_unsignalled(pid, err);
    set_error(VEMO_ERR_WRONG_STATE, "a dispatched service is stopped with vemo_service_stop");
    return -1;
  }
  ticket->pid = pid > 0 ? pid : -1;
  ticket->pidfd = pidfd.release();
  ticket->deadline_ms = monotonic_ms() + (timeout_ms <= 0 ? kDefaultGraceMs : timeout_ms);
  // The lock goes with the ticket: while the stop is under way no reconciliation may take its
  // STOP_PENDING for a controller that was killed.
  ticket->lock_fd = dir.release_lock();
  return 0;
}

VEMO_API int vemo_plat_stop_finish(const char* service_name, vemo_stop_ticket* ticket) noexcept {
  if (!ticket_fits(ticket)) return -1;
  if (ticket->lock_fd < 0) return 0; // there was nothing to stop
  ServiceDir dir;
  if (!open_service(dir, service_name)) return -1;
  if (!dir.adopt_lock(ticket->lock_fd)) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "ticket.lock_fd is no lock of service %s", service_name);
    return -1;
  }
  ticket->lock_fd = -1;
  if (ticket->pid > 0 && dir.read_pid() == ticket->pid)
    kill_recorded_process(dir, ticket->pid, ticket->pidfd);
  dir.write_pid(0);
  (void)dir.write_status(VEMO_SERVICE_STOPPED);
  return 0;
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
