// The supervised run: the process-wide stop flag and child pid, the back-off and exit-code
// rules, and log rotation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/limits.hpp"
#include "platform/foundation/logs.hpp"
#include "platform/foundation/store.hpp"
#include "platform/ops/launch.hpp"
#include "platform/ops/params.hpp"
#include "vemo/vemo.h"

namespace vemo {

// Set by a stop request, cleared at the start of every run and by vemo_plat_init. Atomic, so
// that every test of it reads the current value.
extern std::atomic<int> g_sup_stop;

inline constexpr std::int64_t kMaxRestartDelayMs = 60000;
inline constexpr std::int64_t kLongRunMs = 10000; // a run this long resets the delay

// The pid published for stop requests (-1 when no child is watched), read under its mutex.
[[nodiscard]] int supervised_child() noexcept;

// The base restart delay and the grace period, with their defaults for values below 1.
[[nodiscard]] int base_delay_ms(int throttle_ms) noexcept;
[[nodiscard]] int grace_period_ms(int stop_timeout_ms) noexcept;
// The base restart delay that a stored "AppThrottle" stands for, for the dispatcher and for
// vemod alike: the value read as a signed decimal the way parse_int reads every stored number
// (clamped to the int range), and 1500 for no value (null) or one below 1, which takes in 0,
// negative numbers and text that does not begin with a number.
[[nodiscard]] int throttle_delay_ms(const char* app_throttle) noexcept;

// What follows a child's end: how long to sleep before the next launch, and the delay that
// then applies.
struct RestartStep {
  std::int64_t sleep_ms;
  std::int64_t next_delay_ms;
};
// A run of ten seconds or more relaunches at once and resets the delay to the base; a shorter
// one sleeps the current delay, which then doubles, capped at 60000 ms after the doubling.
[[nodiscard]] RestartStep next_restart(std::int64_t delay_ms, std::int64_t base_ms,
                                       std::int64_t run_ms) noexcept;

// The exit code of an ended child from its wait status: the exit status, 128 plus the signal
// number, or the previous code for any other status.
[[nodiscard]] int exit_code_of(int wait_status, int previous) noexcept;

// Renames a log of rotate_bytes or more to the first free rotated name of the current local
// second, never over an existing file; nothing when the switch or the size is 0, the path is
// null or empty, or the file is missing.
void rotate_if_needed(const char* path, int rotate_files, std::uint64_t rotate_bytes) noexcept;

// Claims the one supervised run of this process; false (with a message) when one is active.
[[nodiscard]] bool claim_supervisor() noexcept;
void release_supervisor() noexcept;
// Sets the stop flag, ends a restart delay at once and sends SIGTERM to the supervised child,
// if any. It takes mutexes, so it is for another thread, never for a signal handler.
void request_supervisor_stop() noexcept;
// How the run launches its child (spawn_child with the record's fields, its args read in
// args_form); 0 with the pid, or -1 with the launch's message. Tests put in one that fails on
// purpose; null restores spawn_child.
using LaunchFn = int (*)(const vemo_supervisor_config& config, ArgsForm args_form,
                         int* out_pid) noexcept;
void set_launch_for_tests(LaunchFn launch) noexcept;

// The run itself, for a caller that holds the claim. A dispatch passes its service, beside
// whose pid file each program it launches is recorded, and the form its args take (AppArgv's
// lines); the record of vemo_supervisor_run holds an argument string. setup, when given, holds
// the limits and identity that every program of the run gets (a child that cannot apply them
// fails its launch with the reason).
int run_supervised(const vemo_supervisor_config& config, const ServiceDir* dispatched = nullptr,
                   ArgsForm args_form = ArgsForm::kSplit,
                   const ChildSetup* setup = nullptr) noexcept;

} // namespace vemo
