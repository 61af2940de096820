// What vemod keeps of a service between its events and across its own restarts: the file
// .vemod-state in the service directory, one "key value" pair a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemod {

inline constexpr const char* kHistoryFile = ".vemod-state";

// One end of a service's process, or one restart that vemod made, as the recent history keeps it.
struct HistoryEvent {
  enum class Kind : char { kEnd = 'e', kFailure = 'f', kRestart = 'r' };
  std::int64_t at = 0; // unix seconds
  Kind kind = Kind::kEnd;
  std::string exit; // how the process ended ("" for a restart)

  bool operator==(const HistoryEvent&) const = default;
};

// The recent events kept of each service: enough for the status page's last day of a service
// that restarts every half hour, and a bounded part of the file.
inline constexpr std::size_t kRecentEvents = 48;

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
  // Unix seconds when its start limit stopped the restarts, 0 when it did not: the service is
  // left down as failed until a start or a reset-failed.
  std::int64_t start_limit_hit = 0;
  // The latest events, oldest first, at most kRecentEvents of them.
  std::vector<HistoryEvent> recent;

  // Adds an event, dropping the oldest beyond kRecentEvents.
  void note(HistoryEvent::Kind kind, std::int64_t at, std::string exit = {});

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
