// The rules of failures: how a failure is counted and which recovery action it gets.
#pragma once

#include <cstdint>
#include <string>

namespace vemod {

enum class Action { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };

struct Recovery {
  int reset_seconds = 0;
  int first = 0;
  int second = 0;
  int subsequent = 0;
};

// The count of a new failure, given the count so far and the milliseconds since the last
// failure (negative when there was none). With a reset period of 0 every failure is the
// first; otherwise the count starts again once a whole period has passed without a failure.
long long count_failure(long long count_before, std::int64_t since_last_ms, int reset_seconds);

// The action stored for the failure with this count: first, second, or subsequent from the
// third on. A value that names no action is returned as it is stored.
int action_for(const Recovery& r, long long count);

// The settings from the library's recovery document; false when it is not one.
bool parse_recovery(const char* json, Recovery& out);

// "SIGKILL", a decimal exit code, or "unknown": how an end is told in logs, the state file and
// a failure command's VEMO_EXIT_STATUS.
std::string describe_exit(bool known, bool signalled, int value);

} // namespace vemod
