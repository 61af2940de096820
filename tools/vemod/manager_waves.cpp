// The boot and the delayed start, in the order of the dependencies, and the shutdown, in the
// reverse order.
#include <algorithm>

#include <sys/signalfd.h>
#include <sys/wait.h>

#include "log.hpp"
#include "manager.hpp"
#include "manager_parts.hpp"
#include "plan.hpp"
#include "session.hpp"

namespace vemod {
using namespace parts;

// Takes a snapshot of the services for plan_start, turns its steps into a graph in wave_ with
// links both ways, and issues the steps that wait for nothing. From there step_done drives the
// wave: each step that ends releases or fails those behind it.
void Manager::begin_wave(Wave kind) {
  wave_.clear();
  wave_kind_ = kind;
  wave_started_ = wave_refused_ = 0;
  std::map<std::string, PlanService> store;
  std::vector<std::string> targets;
  for (const auto& [name, s] : services_) {
    const Settings st = settings_of(*s);
    PlanService p;
    p.running = s->pid > 0;
    // A service with unreadable settings still goes into the map with its dependencies marked
    // unknown, so that the planner sees the name, but it is never a target itself.
    if (!st.ok) {
      log_eventf(name, "cannot read its settings: %s", st.error.c_str());
      p.dependencies_known = false;
    } else {
      p.start_type = st.start_type;
      p.dependencies_known = st.dependencies_known;
      p.dependencies = st.dependencies;
    }
    store[name] = p;
    const bool delayed = kind == Wave::kDelayed;
    if (st.ok && st.start_type == VEMO_START_AUTO && st.delayed == delayed && !p.running)
      targets.push_back(name);
  }
  if (kind == Wave::kDelayed && !targets.empty())
    log_eventf(kSelf, "starting the delayed Auto services (%zu)", targets.size());
  const std::vector<PlanStep> steps = plan_start(store, targets);
  for (const PlanStep& step : steps) {
    if (!step.refusal.empty()) {
      ++wave_refused_;
      log_eventf(step.name, "not started: %s", step.refusal.c_str());
      continue;
    }
    wave_[step.name].after = step.after;
  }
  // The reverse links let step_done go from an ended step straight to those waiting for it.
  for (const auto& [name, step] : wave_)
    for (const std::string& a : step.after)
      wave_[a].dependents.push_back(name);
  // The names are copied out first: issue_step can end a step at once, and the end of the last one
  // clears wave_.
  std::vector<std::string> ready;
  for (const auto& [name, step] : wave_)
    if (step.after.empty()) ready.push_back(name);
  for (const std::string& name : ready)
    issue_step(name);
  // With no steps planned, no step_done would ever close the wave. If the loop above already
  // closed it, the kind is kNone by now and this second call has no further effect.
  if (wave_.empty()) finish_wave();
}

// The name must be in wave_, or at() throws. A step that cannot be started is ended here through
// step_done, so that its dependents are not left waiting.
void Manager::issue_step(const std::string& name) {
  Step& step = wave_.at(name);
  Service* s = find(name);
  if (s == nullptr) {
    step_done(name, false);
    return;
  }
  if (s->history.start_limit_hit > 0) {
    // Failed by its start limit under an earlier vemod of this boot of the host: it stays down
    // until someone starts or resets it, as it would have under that vemod.
    log_eventf(name,
               "not started: it hit its start limit at %s and is failed until it is "
               "started or reset (vemoctl reset-failed)",
               rfc3339(s->history.start_limit_hit, 0).c_str());
    ++wave_refused_;
    step_done(name, false);
    return;
  }
  step.state = Step::State::kStarting;
  // finish_wave counts the delay of the delayed services from the last start issued.
  last_start_issued_ = monotonic_ms();
  submit_start(*s, Purpose::kWave);
}

// Settles one step and all that follows from it, with a work list instead of recursion. If b needs
// a and c needs b, a failed a fails b, which is queued and fails c in turn; each is logged with
// its direct dependency and counted as refused once.
void Manager::step_done(const std::string& name, bool started) {
  std::vector<std::pair<std::string, bool>> todo{{name, started}};
  std::vector<std::string> ready;
  while (!todo.empty()) {
    const auto [done, ok] = todo.back();
    todo.pop_back();
    Step& step = wave_.at(done);
    step.state = ok ? Step::State::kStarted : Step::State::kFailed;
    if (ok) ++wave_started_;
    for (const std::string& d : step.dependents) {
      Step& dep = wave_.at(d);
      // A step already decided is left alone: one that needs two failed services is refused for
      // the first only.
      if (dep.state != Step::State::kWaiting) continue;
      if (!ok) {
        ++wave_refused_;
        log_eventf(d, "not started: dependency %s did not start", done.c_str());
        if (Service* held = find(d)) held->held_by_dependency = true;
        dep.state = Step::State::kFailed;
        todo.emplace_back(d, false);
        continue;
      }
      const bool all = std::all_of(dep.after.begin(), dep.after.end(), [&](const std::string& a) {
        return wave_.at(a).state == Step::State::kStarted;
      });
      if (all) {
        // Set before the start is issued, so that the step is not queued twice and a nested
        // step_done still finds the wave busy.
        dep.state = Step::State::kStarting;
        ready.push_back(d);
      }
    }
  }
  // Issued only after the walk, because issue_step may call step_done again and clear wave_ while
  // references into it are in use.
  for (const std::string& d : ready)
    if (wave_.count(d) != 0) issue_step(d);
  const bool busy = std::any_of(wave_.begin(), wave_.end(), [](const auto& kv) {
    return kv.second.state == Step::State::kWaiting || kv.second.state == Step::State::kStarting;
  });
  // A nested call may have finished the wave already; the kind is kNone then, which keeps it from
  // being finished twice.
  if (!busy && wave_kind_ != Wave::kNone) finish_wave();
}

void Manager::finish_wave() {
  const Wave kind = wave_kind_;
  wave_kind_ = Wave::kNone;
  wave_.clear();
  // Only the boot wave announces READY=1 and sets the time of the delayed start.
  if (kind != Wave::kBoot) return;
  log_eventf(kSelf, "ready (%d started, %d not started)", wave_started_, wave_refused_);
  (void)notify_.send("READY=1\nSTATUS=managing " + std::to_string(services_.size()) + " services");
  // If no start was issued, the delay runs from now. With a last start at 5000 ms and a delay of
  // 120 s, the delayed wave is due at 125000 ms.
  const std::int64_t from = last_start_issued_ >= 0 ? last_start_issued_ : monotonic_ms();
  delayed_due_ = from + std::int64_t{opt_.delayed_start_after_s} * 1000;
}

// MARK: shutdown

void Manager::on_signals() {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = retry_eintr([&] { return ::read(signal_fd_.get(), &info, sizeof info); });
    // Anything but a whole record, an error included, ends the loop.
    if (n != static_cast<ssize_t>(sizeof info)) return;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGTERM || sig == SIGINT) {
      begin_shutdown(sig);
    } else if (sig == SIGHUP) {
      log_event(kSelf, "SIGHUP: the store is read again");
      need_full_rescan_ = true;
    }
    // One SIGCHLD may stand for several ended children, so it only sets a flag.
    if (sig == SIGCHLD) reap_due_ = true; // reaped at the end of this round
  }
}

// The first signal starts the draining, and advance_shutdown does the rest. A second one shortens
// the graces; further ones are only counted.
void Manager::begin_shutdown(int sig) {
  ++stop_signals_;
  if (stop_signals_ == 1) {
    log_eventf(kSelf, "%s: shutting down%s", signal_name(sig).c_str(),
               opt_.leave_running ? ", leaving the services running" : "");
    (void)notify_.send("STOPPING=1");
    phase_ = Phase::kDraining;
    delayed_due_ = -1;
    // Starts not yet issued are dropped; those under way finish first.
    wave_.clear();
    // With the kind at kNone, a late step_done cannot finish the wave and announce READY=1 during
    // the shutdown.
    wave_kind_ = Wave::kNone;
    for (auto& [name, s] : services_) {
      flush_loop_log(*s);
      if (restart_scheduled(*s)) cancel_restart(*s, "restart cancelled: vemod shuts down");
    }
    return;
  }
  if (stop_signals_ == 2 && !opt_.leave_running) {
    log_eventf(kSelf, "%s again: the remaining graces are skipped", signal_name(sig).c_str());
    // Stops under way have their grace cut short: the second half kills what has not ended.
    std::vector<std::string> stopping;
    for (auto& [name, s] : services_)
      if (s->stop && !s->stop->finished) stopping.push_back(name);
    for (const std::string& name : stopping)
      if (Service* s = find(name)) on_stop_grace_over(*s);
  }
}

// Moves the shutdown on as far as the counters allow and may be called at any time: outside
// kDraining and kStopping it does nothing.
void Manager::advance_shutdown() {
  // A start still under way could bring up a process that plan_stops would miss.
  if (phase_ == Phase::kDraining && starts_in_flight_ == 0 && requests_in_flight_ == 0) {
    if (opt_.leave_running) {
      std::size_t ours = 0;
      for (const auto& [name, s] : services_)
        ours += s->pid > 0 && s->ours ? std::size_t{1} : std::size_t{0};
      log_eventf(kSelf, "%zu services that vemod started are left running", ours);
      phase_ = Phase::kDone;
      return;
    }
    plan_stops();
    // Must be set before issue_ready_stops, which returns in any other phase.
    phase_ = Phase::kStopping;
    issue_ready_stops();
  }
  if (phase_ == Phase::kStopping && stops_in_flight_ == 0) {
    // True for an empty plan too, so with nothing to stop and no leftovers the shutdown ends in
    // this same call.
    const bool all_done =
        std::all_of(stops_.begin(), stops_.end(), [](const auto& kv) { return kv.second.done; });
    // What the stopped processes left in their sessions goes too, before vemod does.
    const bool leftovers = std::any_of(services_.begin(), services_.end(), [](const auto& kv) {
      return live_members(kv.second->leftovers) > 0;
    });
    if (all_done && !leftovers) {
      log_eventf(kSelf, "%zu services stopped", stops_.size());
      phase_ = Phase::kDone;
    }
  }
}

void Manager::plan_stops() {
  stops_.clear();
  // Only services whose current process vemod started, as the store still records it.
  for (const auto& [name, s] : services_) {
    if (s->pid <= 0 || !s->ours) continue;
    const Recorded raw = read_recorded(root_fd_, name);
    if (raw.pid == s->pid) stops_[name];
  }
  if (stops_.empty()) return;
  // Dependencies count also through services that are not stopped here: a -> b -> c with b
  // not vemod's still stops a before c.
  std::map<std::string, std::vector<std::string>> deps;
  for (const auto& [name, s] : services_) {
    const Settings& st = settings_of(*s);
    if (st.ok) deps[name] = st.dependencies;
  }
  for (auto& [name, node] : stops_) {
    // Starting with the service itself, this set ends the walk on circular dependencies and keeps
    // duplicates out.
    std::set<std::string> seen{name};
    std::vector<std::string> todo = deps[name];
    while (!todo.empty()) {
      const std::string d = todo.back();
      todo.pop_back();
      if (!seen.insert(d).second) continue;
      if (stops_.count(d) != 0) {
        node.dependencies.push_back(d);
        // The walk need not go past a service that is stopped too: that one has its own links to
        // what lies behind it.
        continue;
      }
      const auto it = deps.find(d);
      if (it != deps.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
  // In the example above, a gets c as its dependency and c has one dependent left, so a is issued
  // first and c waits for it.
  for (auto& [name, node] : stops_)
    for (const std::string& d : node.dependencies)
      ++stops_[d].dependents_left;
}

void Manager::issue_ready_stops() {
  if (phase_ != Phase::kStopping) return;
  bool issued = false;
  for (auto& [name, node] : stops_) {
    if (node.issued || node.dependents_left > 0) continue;
    // Marked before issue_stop, so that a nested pass skips it.
    node.issued = true;
    issued = true;
    issue_stop(name);
  }
  // While a stop is under way its end can still free others, so waiting is no deadlock. If a and b
  // need each other, both keep one dependent, nothing is in flight, and the loop below stops both.
  if (issued || stops_in_flight_ > 0) return;
  // Nothing under way and nothing ready: what is left depends on itself in a circle (the
  // settings changed since the boot). Stopped all at once.
  for (auto& [name, node] : stops_) {
    if (node.issued) continue;
    node.issued = true;
    issue_stop(name);
  }
}

void Manager::issue_stop(const std::string& name) {
  Service* s = find(name);
  // Counted for a missing service as well, since that path also ends in stop_done.
  ++stops_in_flight_;
  if (s == nullptr) {
    stop_done(name, static_cast<std::uint64_t>(Purpose::kStop), 0, 0, 0, "");
    return;
  }
  // After a second signal, stops issued from then on get the short grace too, not just those
  // already under way.
  submit_stop(*s, Purpose::kStop, stop_signals_ >= 2 ? kHurriedGraceMs : 0);
}

} // namespace vemod
