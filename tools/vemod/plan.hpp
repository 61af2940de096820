// The order of a boot: which services start, after which, and why the others do not.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vemod {

// What the plan needs to know of one service of the store.
struct PlanService {
  int start_type = 3;             // 2 Auto, 3 Manual, 4 Disabled
  bool running = false;           // its recorded process lives: it counts as started
  bool dependencies_known = true; // false when the dependency list cannot be read
  std::vector<std::string> dependencies;
};

struct PlanStep {
  std::string name;
  // Empty when the service is to start; otherwise why it is not, as a log line says it.
  std::string refusal;
  // The services whose start this one waits for (those of its dependencies not running yet).
  std::vector<std::string> after;
};

// Plans the start of targets (names of the store) and of every service they need, in an
// order in which each step comes after the steps it waits for. A service that is running
// already needs nothing and has no step. A dependency is started whatever its start type,
// except Disabled; a missing or disabled dependency, a dependency list that cannot be read,
// a dependency cycle (every member of it), or a dependency that cannot start refuses the
// dependent, and each refused service gets one step naming its reason.
std::vector<PlanStep> plan_start(const std::map<std::string, PlanService>& store,
                                 const std::vector<std::string>& targets);

} // namespace vemod
