// The services' deadlines (a restart, a failure count's reset, a stop's grace, leftovers to
// kill) in time order, so that a round finds what is due without looking at every service.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vemod {

enum class Due : std::uint8_t {
  kRestart,   // a scheduled restart
  kReset,     // the failure count returns to 0
  kStopGrace, // a stop's grace is over: SIGKILL
  kStopGone,  // a process killed with SIGKILL has still not ended: the stop is given up
  kLeftovers, // what a process left in its session is killed, or a restart waits on it
  kHistory,   // what vemod keeps of the service is written
  kReady,     // a start's wait for readiness is over
  kReload,    // a reload's wait for READY=1 is over
  kLoopLog,   // the ends of a crash loop counted since its last line are logged as one
};

class Deadlines {
public:
  using Key = std::pair<Due, std::string>;

  // Sets a deadline on the monotonic clock, replacing the key's earlier one; -1 clears it.
  void set(Due kind, const std::string& name, std::int64_t when);
  void clear(Due kind, const std::string& name) { set(kind, name, -1); }
  // The deadline of a key, or -1.
  [[nodiscard]] std::int64_t get(Due kind, const std::string& name) const;
  // Drops every deadline of a service.
  void forget(const std::string& name);
  // The earliest deadline, or -1 when none is set.
  [[nodiscard]] std::int64_t earliest() const;
  // The keys due by now, earliest first, each cleared.
  std::vector<Key> take_due(std::int64_t now);

private:
  std::set<std::pair<std::int64_t, Key>> by_time_;
  std::map<Key, std::int64_t> when_;
};

} // namespace vemod
