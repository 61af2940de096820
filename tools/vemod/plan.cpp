/*
 * Turns a set of wanted services into an ordered list of steps, each either a start with the steps
 * it must wait for or a refusal with its reason. A depth-first walk from the targets groups
 * services that depend on each other in a circle, and each finished group is judged at once.
 * Dependencies are judged before their dependents, so a refusal travels up to whatever needs the
 * refused service. Services already running produce no step.
 */
#include "plan.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <vemo/vemo.h>

namespace vemod {
namespace {

class Planner {
public:
  explicit Planner(const std::map<std::string, PlanService>& store) : store_(store) {}

  std::vector<PlanStep> run(const std::vector<std::string>& targets) {
    // A target may have been visited already as a dependency of an earlier one; visiting it again
    // would give it a second step.
    for (const std::string& t : targets)
      if (store_.count(t) != 0 && index_.count(t) == 0) strongconnect(t);
    return std::move(steps_);
  }

private:
  // A service the plan has to look at: present and not running. Its dependencies are followed
  // only when its list could be read.
  [[nodiscard]] const PlanService* pending(const std::string& name) const {
    const auto it = store_.find(name);
    return it == store_.end() || it->second.running ? nullptr : &it->second;
  }
  [[nodiscard]] const std::vector<std::string>& edges(const std::string& name) const {
    // Callers hold a reference to the result, so the empty list has to outlive the call.
    static const std::vector<std::string> kNone;
    const PlanService* s = pending(name);
    return s != nullptr && s->dependencies_known ? s->dependencies : kNone;
  }

  // Tarjan's algorithm: a component is complete (and emitted) only after every component it
  // depends on, so the steps come out in an order in which dependencies go first.
  void strongconnect(const std::string& v) {
    index_[v] = low_[v] = next_index_++;
    stack_.push_back(v);
    on_stack_.insert(v);
    for (const std::string& w : edges(v)) {
      const PlanService* d = pending(w);
      // A missing, running or disabled dependency is not followed, so it gets no step of its own
      // unless it is also a target.
      if (d == nullptr || d->start_type == VEMO_START_DISABLED)
        continue; // decided by the dependent
      if (index_.count(w) == 0) {
        strongconnect(w);
        low_[v] = std::min(low_[v], low_[w]);
      } else if (on_stack_.count(w) != 0) {
        // Only services still on the stack can share v's component; one already popped has been
        // decided and must not lower v's value.
        low_[v] = std::min(low_[v], index_[w]);
      }
    }
    // For a -> b -> a, a has index 0 and b has 1. The edge back lowers b to 0, so b returns here
    // and stays on the stack; a keeps 0 and pops both as one component.
    if (low_[v] != index_[v]) return;
    std::vector<std::string> component;
    for (;;) {
      std::string w = stack_.back();
      stack_.pop_back();
      on_stack_.erase(w);
      component.push_back(w);
      if (w == v) break;
    }
    decide(component);
  }

  [[nodiscard]] bool depends_on(const std::string& a, const std::string& b) const {
    const std::vector<std::string>& e = edges(a);
    return std::find(e.begin(), e.end(), b) != e.end();
  }

  // "a -> b -> a": a shortest way from name back to itself within its component.
  [[nodiscard]] std::string cycle_through(const std::string& name,
                                          const std::set<std::string>& component) const {
    // Maps each service to the one it was reached from. For a -> b -> c -> a the search meets a
    // again from c, walks back c, b, a, and prints that reversed with the name added at the end.
    std::map<std::string, std::string> came_from;
    std::vector<std::string> frontier{name};
    while (!frontier.empty()) {
      std::vector<std::string> next;
      for (const std::string& v : frontier) {
        for (const std::string& w : edges(v)) {
          if (component.count(w) == 0) continue;
          if (w == name) {
            std::vector<std::string> chain{v};
            while (chain.back() != name)
              chain.push_back(came_from.at(chain.back()));
            std::string text;
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
              text += *it + " -> ";
            return text + name;
          }
          if (w != name && came_from.count(w) == 0) {
            came_from[w] = v;
            next.push_back(w);
          }
        }
      }
      frontier = std::move(next);
    }
    return name;
  }

  void decide(const std::vector<std::string>& component) {
    const std::string& v = component.front();
    // A service that lists itself forms a component of one, so the size alone would miss it.
    const bool cycle = component.size() > 1 || depends_on(v, v);
    if (cycle) {
      const std::set<std::string> members(component.begin(), component.end());
      // Members in the order of their names, for a stable log.
      for (const std::string& m : members)
        refuse(m, "dependency cycle: " + cycle_through(m, members));
      return;
    }
    const PlanService& s = store_.at(v);
    if (s.running) return;
    if (!s.dependencies_known) {
      refuse(v, "its dependency list cannot be read");
      return;
    }
    PlanStep step{v, {}, {}};
    for (const std::string& d : s.dependencies) {
      const auto it = store_.find(d);
      if (it == store_.end()) {
        refuse(v, "dependency " + d + " is missing");
        return;
      }
      if (it->second.running) continue;
      if (it->second.start_type == VEMO_START_DISABLED) {
        refuse(v, "dependency " + d + " is disabled");
        return;
      }
      // Reliable only because d's component was decided before this one.
      if (refused_.count(d) != 0) {
        refuse(v, "dependency " + d + " cannot start");
        return;
      }
      // A dependency listed twice is waited for once.
      if (std::find(step.after.begin(), step.after.end(), d) == step.after.end())
        step.after.push_back(d);
    }
    steps_.push_back(std::move(step));
  }

  void refuse(const std::string& name, std::string reason) {
    refused_.insert(name);
    steps_.push_back({name, std::move(reason), {}});
  }

  const std::map<std::string, PlanService>& store_;
  std::map<std::string, int> index_;
  std::map<std::string, int> low_;
  int next_index_ = 0;
  std::vector<std::string> stack_;
  std::set<std::string> on_stack_;
  std::set<std::string> refused_;
  std::vector<PlanStep> steps_;
};

} // namespace

std::vector<PlanStep> plan_start(const std::map<std::string, PlanService>& store,
                                 const std::vector<std::string>& targets) {
  return Planner(store).run(targets);
}

} // namespace vemod
