// What vemod keeps of a service between its events and across its own restarts: the file
// .vemod-state in the service directory, one "key value" pair a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemod {

inline constexpr const char* kHistoryFile = ".vemod-state";

struct History {
  std::int64_t started = 0;       // unix seconds the current process was recorded as started
  std::string last_exit = "none"; // exit code, signal name, "unknown", or "none"
  bool core_dumped = false;       // the signal of last_exit left a core dump
  long long failures = 0;         // the failure count that chooses the recovery action
  long long restarts = 0;         // restarts vemod made
  std::int64_t last_failure = 0;  // unix seconds
  std::int64_t next_restart = 0;  // unix seconds of a scheduled restart
  // The process that vemod started and watches, so that a vemod after it, which finds it still
  // recorded with the same start time, stops it at its shutdown too; 0 when there is none.
  int managed_pid = 0;

  bool operator==(const History&) const = default;
};

// The file's text, its keys in their agreed order.
std::string format_history(const History& h);
// Reads what format_history writes. Unknown keys are ignored, and a key whose value is not
// what it should be keeps its default, so a damaged file costs that value only.
History parse_history(std::string_view text);

// Reads the file of the service directory name under root_fd; a missing or unreadable file
// is an empty history.
History load_history(int root_fd, const std::string& name);
// Replaces the file atomically (a temporary in the same directory, then a rename); 0, or the
// errno of the step that failed.
int store_history(int root_fd, const std::string& name, const History& h);

} // namespace vemod
