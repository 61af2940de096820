// The supervised run: relaunch with back-off, log rotation, the stop flag and the child pid.
#include "platform/ops/supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/errors.hpp"
#include "platform/foundation/logs.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/launch.hpp"
#include "platform/ops/recorded.hpp"
#include "platform/ops/run_as.hpp"

namespace vemo {

std::atomic<int> g_sup_stop{0};

namespace {

constexpr int kPollMs = 50;

// Guards g_sup_child and nothing else; statically initialised and never destroyed.
pthread_mutex_t g_sup_mu = PTHREAD_MUTEX_INITIALIZER;
int g_sup_child = -1;

// One supervised run per process: a second would clear the flag and replace the pid that the
// first one relies on.
std::atomic<bool> g_sup_active{false};

// The restart delay waits on g_sup_wake, which a stop request broadcasts; the mutex only orders
// that broadcast after the delay's test of the flag. Both static and never destroyed.
pthread_mutex_t g_sup_wake_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_sup_wake = PTHREAD_COND_INITIALIZER;

// The limits and identity of the run's children: set for a dispatch that honours them, for the
// length of its run (one supervised run per process); null otherwise.
std::atomic<const ChildSetup*> g_sup_setup{nullptr};

int launch_child(const vemo_supervisor_config& c, ArgsForm args_form, int* out_pid) noexcept {
  const ChildSetup* setup = g_sup_setup.load();
  if (setup == nullptr)
    return spawn_child(c.exe_path, c.args, c.work_dir, c.stdout_path, c.stderr_path, c.env_extra,
                       out_pid, args_form);
  // Opened here, before the child switches identity, as a start opens them.
  ChildLogs logs;
  if (open_child_logs(c.stdout_path, c.stderr_path, logs) != 0) return -1;
  LaunchExtras extras;
  extras.setup = setup;
  if (spawn_child(c.exe_path, c.args, c.work_dir, logs, c.env_extra, out_pid, args_form,
                  &extras) != 0)
    return -1;
  if (extras.failure != ChildFailure::kSetting && extras.failure != ChildFailure::kAccount)
    return 0;
  // A limit the kernel refused, or a switch that failed, fails the launch with its reason.
  (void)retry_eintr([&] { return ::waitpid(*out_pid, nullptr, 0); });
  const ErrnoText t(extras.error);
  if (extras.failure == ChildFailure::kSetting)
    set_error(VEMO_ERR_SYSTEM, "cannot apply %s to %s: %s", setting_name(extras.setting),
              c.exe_path, t.text);
  else
    set_error(VEMO_ERR_SYSTEM, "cannot run %s as %s: %s", c.exe_path, setup->user, t.text);
  return -1;
}

std::atomic<LaunchFn> g_launch{launch_child};

// Whether a launch that failed may succeed later. Only a failed fork can pass (EAGAIN under a
// process limit, memory); a refused log stays refused until someone changes it.
bool may_pass(int launch_error) noexcept { return launch_error == VEMO_ERR_SYSTEM; }

void publish_child(int pid) noexcept {
  (void)::pthread_mutex_lock(&g_sup_mu);
  g_sup_child = pid;
  (void)::pthread_mutex_unlock(&g_sup_mu);
}

bool stop_requested() noexcept { return g_sup_stop.load() != 0; }

// Wakes a restart delay now in progress. The flag is set before this takes the mutex, so a
// delay either sees the flag under the mutex or is already waiting and gets the broadcast.
void wake_restart_delay() noexcept {
  (void)::pthread_mutex_lock(&g_sup_wake_mu);
  (void)::pthread_cond_broadcast(&g_sup_wake);
  (void)::pthread_mutex_unlock(&g_sup_wake_mu);
}

// Waits ms milliseconds, or less when a stop is requested. The deadline is absolute on the
// monotonic clock and a condition wait does not end on a signal: a back-off that any timer
// signal of the host could collapse would be no back-off.
void wait_restart_delay(std::int64_t ms) noexcept {
  if (ms <= 0) return;
  const timespec deadline = monotonic_after_ms(ms);
  (void)::pthread_mutex_lock(&g_sup_wake_mu);
  while (!stop_requested()) {
    const int r = ::pthread_cond_clockwait(&g_sup_wake, &g_sup_wake_mu, CLOCK_MONOTONIC, &deadline);
    if (r != 0) break; // ETIMEDOUT, or a failure that waiting again could only repeat
  }
  (void)::pthread_mutex_unlock(&g_sup_wake_mu);
}

// Waits at most kPollMs for the child's end. Once the pidfd has reported the end it is
// dropped: it stays readable, and a wait that still could not collect the child must fall
// back to plain sleeps rather than spin.
void wait_for_child_end(UniqueFd& pidfd) noexcept {
  if (wait_process_end(pidfd.get(), kPollMs)) pidfd.reset();
}

// Watches the child until it ends (true, with its wait status; 0 when it can no longer be
// waited for) or a stop is requested (false). The flag is tested before every wait, the first
// one included.
bool watch_child(int pid, UniqueFd& pidfd, int& wait_status) noexcept {
  for (;;) {
    if (stop_requested()) return false;
    int st = 0;
    const pid_t r = retry_eintr([&] { return ::waitpid(pid, &st, WNOHANG); });
    if (r == pid) {
      wait_status = st;
      return true;
    }
    // ECHILD: the host reaps children elsewhere or ignores SIGCHLD; the end counts as 0.
    if (r == -1 && errno == ECHILD) return true;
    wait_for_child_end(pidfd);
  }
}

} // namespace

int supervised_child() noexcept {
  (void)::pthread_mutex_lock(&g_sup_mu);
  const int pid = g_sup_child;
  (void)::pthread_mutex_unlock(&g_sup_mu);
  return pid;
}

int base_delay_ms(int throttle_ms) noexcept {
  return throttle_ms < 1 ? kDefaultThrottleMs : throttle_ms;
}

int throttle_delay_ms(const char* app_throttle) noexcept {
  return base_delay_ms(app_throttle == nullptr ? kDefaultThrottleMs : parse_int(app_throttle));
}

int grace_period_ms(int stop_timeout_ms) noexcept {
  return stop_timeout_ms < 1 ? kDefaultGraceMs : stop_timeout_ms;
}

RestartStep next_restart(std::int64_t delay_ms, std::int64_t base_ms,
                         std::int64_t run_ms) noexcept {
  if (run_ms >= kLongRunMs) return {0, base_ms};
  const std::int64_t doubled = delay_ms * 2; // 64-bit: a base near INT_MAX doubles safely
  return {delay_ms, doubled > kMaxRestartDelayMs ? kMaxRestartDelayMs : doubled};
}

int exit_code_of(int wait_status, int previous) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return previous;
}

void rotate_if_needed(const char* path, int rotate_files, std::uint64_t rotate_bytes) noexcept {
  if (rotate_bytes == 0 || path == nullptr || rotate_files == 0 || path[0] == '\0') return;
  // A directory that is refused is left alone; the launch that follows reports it.
  LogPlace place;
  if (place.open_dir(path) != LogOutcome::kOpen) return;
  // The entry itself: only a regular file is rotated, never a link's target.
  struct stat st {};
  if (::fstatat(place.dir_fd(), place.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < rotate_bytes)
    return;
  (void)rotate_log(place);
}

bool claim_supervisor() noexcept {
  if (!g_sup_active.exchange(true)) return true;
  set_error(VEMO_ERR_WRONG_STATE, "a supervised run is already active in this process");
  return false;
}

void release_supervisor() noexcept { g_sup_active.store(false); }

void set_launch_for_tests(LaunchFn launch) noexcept {
  g_launch.store(launch != nullptr ? launch : launch_child);
}

void request_supervisor_stop() noexcept {
  // Only the request that sets the flag signals the child: one that repeats it (as vemoctl
  // does until the run returns) must not cut short a program's clean exit with more SIGTERMs.
  const bool first = g_sup_stop.exchange(1) == 0;
  wake_restart_delay();
  const int pid = first ? supervised_child() : -1;
  if (pid > 0) (void)::kill(pid, SIGTERM); // outside the lock
}

namespace {
int run_supervised_loop(const vemo_supervisor_config& config, const ServiceDir* dispatched,
                        ArgsForm args_form) noexcept;
} // namespace

int run_supervised(const vemo_supervisor_config& config, const ServiceDir* dispatched,
                   ArgsForm args_form, const ChildSetup* setup) noexcept {
  g_sup_setup.store(setup);
  const int result = run_supervised_loop(config, dispatched, args_form);
  g_sup_setup.store(nullptr);
  return result;
}

namespace {

int run_supervised_loop(const vemo_supervisor_config& config, const ServiceDir* dispatched,
                        ArgsForm args_form) noexcept {
  const auto publish = [dispatched](int pid) {
    publish_child(pid);
    if (dispatched != nullptr) record_dispatched_program(*dispatched, pid);
  };
  g_sup_stop.store(0);
  const std::int64_t base = base_delay_ms(config.throttle_ms);
  const int grace = grace_period_ms(config.stop_timeout_ms);
  std::int64_t delay = base;
  int last_code = 0;
  if (stop_requested()) return last_code;

  for (bool first = true;; first = false) {
    int pid = -1;
    int wait_status = 0;
    rotate_if_needed(config.stdout_path, config.rotate_files, config.rotate_bytes);
    rotate_if_needed(config.stderr_path, config.rotate_files, config.rotate_bytes);
    std::int64_t run_ms = 0; // a launch that failed backs off as a child that ended at once
    if (g_launch.load()(config, args_form, &pid) != 0) {
      // The first launch failing is reported at once: a program that can never be launched
      // would otherwise retry for ever in silence. Later, a failed fork is waited out.
      if (first || !may_pass(error_code())) return -1;
    } else {
      UniqueFd pidfd(open_pidfd(pid));
      // Published before the flag is tested: a request either sees this pid and signals the
      // child, or the watch below sees the flag.
      publish(pid);
      const std::int64_t launched_ms = monotonic_ms();

      if (!watch_child(pid, pidfd, wait_status)) {
        // Withdrawn before the child is reaped: a later request must not signal its pid,
        // which the system may hand on once it is reaped; the pidfd still reaches the child.
        // The child's status is not reported after a stop.
        publish(-1);
        (void)terminate_and_reap(pid, pidfd.get(), grace);
        return 0;
      }
      // Withdrawn before anything else, so no later request signals a pid the system may
      // reuse.
      publish(-1);
      last_code = exit_code_of(wait_status, last_code);
      if (config.restart_on_exit == 0 || stop_requested()) return last_code;
      run_ms = monotonic_ms() - launched_ms;
    }

    // A stop during the back-off after a failed launch returns the last child's exit code.
    const RestartStep step = next_restart(delay, base, run_ms);
    wait_restart_delay(step.sleep_ms); // whole, unless a stop request ends it
    delay = step.next_delay_ms;
    if (stop_requested()) return last_code;
  }
}

} // namespace

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_supervisor_run(const vemo_supervisor_config* config) noexcept {
  // The back end is exported too: a null record is refused rather than dereferenced.
  if (config == nullptr || config->exe_path == nullptr || config->exe_path[0] == '\0') {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "config.exe_path is required");
    return -1;
  }
  if (!claim_supervisor()) return -1;
  const int result = run_supervised(*config);
  release_supervisor();
  return result;
}

VEMO_API void vemo_plat_supervisor_request_stop(void) noexcept { request_supervisor_stop(); }

} // extern "C"
