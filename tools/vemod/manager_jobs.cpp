// The starts and stops vemod makes, on its workers and in its loop, and its restarts.
#include <algorithm>

#include "log.hpp"
#include "manager.hpp"
#include "manager_parts.hpp"
#include "platform/ops/supervisor.hpp"
#include "session.hpp"

namespace vemod {
using namespace parts;

void Manager::submit_start(Service& s, Purpose purpose, std::uint64_t request) {
  // A start on request is the user's act: it always runs, and the count starts again. Every
  // other start is vemod's own, and counts toward the start limit.
  if (purpose == Purpose::kRequest)
    clear_start_limit(s);
  else
    s.starts_ms.push_back(monotonic_ms());
  ++starts_in_flight_;
  on_event(s, Event::kStart);
  Job job;
  job.kind = JobKind::kStart;
  job.name = s.name;
  job.open_files = opt_.service_open_files;
  if (notify_open_) job.notify_socket = notify_socket_.address();
  job.tag = static_cast<std::uint64_t>(purpose);
  job.request = request;
  workers_->submit(std::move(job), kJobThreads);
}

void Manager::submit_stop(Service& s, Purpose purpose, int grace_ms, std::uint64_t request) {
  on_event(s, Event::kStop);
  if (s.pid > 0) log_eventf(s.name, "stopping (pid %d)", s.pid);
  Job job;
  job.kind = JobKind::kStop;
  job.name = s.name;
  job.grace_ms = grace_ms;
  job.tag = static_cast<std::uint64_t>(purpose);
  job.request = request;
  workers_->submit(std::move(job), kJobThreads);
}

void Manager::on_results() {
  for (JobResult& r : workers_->take_results()) {
    if (r.job.kind == JobKind::kStart)
      on_start_result(r);
    else if (r.job.kind == JobKind::kStop)
      on_stop_begun(r);
    else
      on_control_result(r);
  }
}

void Manager::on_start_result(JobResult& r) {
  --starts_in_flight_;
  const auto purpose = static_cast<Purpose>(r.job.tag);
  const std::string& name = r.job.name;
  Service* s = find(name);
  const bool restart = purpose == Purpose::kRestart;
  bool started = false;
  if (!r.note.empty()) log_event(name, r.note);
  if (s != nullptr) {
    on_event(*s, r.rc == 0 ? Event::kStarted : Event::kStartFailed);
    s->retrying_start = false;
  }
  if (r.rc == 0) {
    started = true;
    if (s != nullptr) {
      s->our_pid = r.pid;
      if (restart) {
        ++s->history.restarts;
        s->history.note(HistoryEvent::Kind::kRestart, wall_seconds());
        s->restart_backoff_ms = 0;
      }
      // Taken up through the pidfd the start handed back: our unreaped child, whose pid
      // cannot name another process, even when it has ended already.
      const Recorded raw = read_recorded(root_fd_, name);
      if (s->pid > 0 && s->pid != r.pid) unwatch(*s);
      if (s->pid == 0 && r.pidfd) {
        Recorded mine = raw;
        if (mine.pid != r.pid) mine.stamp = 0; // its record is gone already: it has ended
        mine.pid = r.pid;
        watch(*s, mine, std::move(r.pidfd));
      } else if (s->pid == 0) {
        rescan(*s);
      }
      save_history(*s);
      // A restart after an end that a crash loop counted is told with the loop's count.
      const bool quiet = restart && s->loop.quiet_restart;
      s->loop.quiet_restart = false;
      if (quiet) ++s->loop.restarts;
      if (r.readiness.mode != ReadyMode::kNone && s->pid == r.pid) {
        if (!quiet)
          log_eventf(name, "%s (pid %d): waiting for it to be ready",
                     restart ? "restarted" : "started", r.pid);
        s->loop.quiet_ready = quiet;
        wait_until_ready(*s, r);
        return; // its purpose goes on once it is ready
      }
      if (!quiet) log_eventf(name, "%s (pid %d)", restart ? "restarted" : "started", r.pid);
    }
  } else if (r.error_code == VEMO_ERR_WRONG_STATE) {
    started = true; // someone else started it meanwhile: it runs, and only once
    log_eventf(name, "%s: it is running already", restart ? "no restart needed" : "not started");
    if (s != nullptr) mark_dirty(*s);
  } else if (purpose != Purpose::kRequest && s != nullptr && phase_ == Phase::kRunning) {
    // A start of vemod's own that failed (no process could be made, the disk is full, the
    // program cannot run) is tried again on the back-off, until it succeeds or is stopped.
    retry_restart(*s, r.error, restart);
  } else {
    log_eventf(name, "%s failed: %s", restart ? "restart" : "start", r.error.c_str());
  }
  start_over(s, name, r.job.tag, r.job.request, started, r.rc, r.pid, r.error_code, r.error);
}

void Manager::start_over(Service* s, const std::string& name, std::uint64_t tag,
                         std::uint64_t request, bool started, int rc, int pid, int code,
                         const std::string& error) {
  const auto purpose = static_cast<Purpose>(tag);
  if (started && s != nullptr) start_held_dependents();
  if (s != nullptr && purpose == Purpose::kWave && !started && wave_kind_ != Wave::kNone)
    ++wave_refused_;
  if (purpose == Purpose::kWave && wave_kind_ != Wave::kNone && wave_.count(name) != 0)
    step_done(name, started);
  if (purpose == Purpose::kRequest)
    finish_request(s, request, rc, code, error, protocol::ok_reply_with_pid(pid));
}

void Manager::on_stop_begun(JobResult& r) {
  const std::string& name = r.job.name;
  Service* s = find(name);
  if (s == nullptr) {
    // Gone meanwhile; the lock goes with the result, and the process with its directory.
    stop_done(name, r.job.tag, r.job.request, r.rc, r.error_code, r.error);
    return;
  }
  if (r.rc != 0 || r.pid <= 0) {
    on_event(*s, Event::kStopped);
    if (s->pid > 0) on_event(*s, Event::kFound); // what it could not stop is still watched
    if (r.rc != 0) log_eventf(name, "stop failed: %s", r.error.c_str());
    stop_done(name, r.job.tag, r.job.request, r.rc, r.error_code, r.error);
    return;
  }
  auto stop = std::make_unique<Service::Stop>();
  stop->tag = r.job.tag;
  stop->request = r.job.request;
  stop->pid = r.pid;
  stop->lock = std::move(r.lock);
  stop->begun_ms = monotonic_ms();
  s->stop = std::move(stop);
  // A second stop signal that came while this first half ran cuts its grace short too.
  deadlines_.set(Due::kStopGrace, name, stop_signals_ >= 2 ? monotonic_ms() : r.deadline_ms);
  if (s->pid != r.pid) {
    // Not the process vemod watched (or none was): the pidfd of the stop tells its end.
    if (s->pid > 0) unwatch(*s);
    Recorded raw = read_recorded(root_fd_, name);
    raw.pid = r.pid;
    if (r.pidfd) {
      watch(*s, raw, std::move(r.pidfd));
    } else {
      finish_stop(*s); // no way to see its end: it was sent SIGKILL already
      end_stop(*s);
    }
  }
  // Its end is told by the pidfd vemod watches, in this round or a later one.
}

void Manager::finish_stop(Service& s) {
  Service::Stop& stop = *s.stop;
  if (stop.finished) return;
  stop.finished = true;
  deadlines_.clear(Due::kStopGrace, s.name);
  vemo_stop_ticket ticket{};
  ticket.size = sizeof ticket;
  ticket.pid = stop.pid;
  ticket.pidfd = s.pid == stop.pid ? s.pidfd.get() : -1;
  ticket.lock_fd = stop.lock.release();
  if (vemo_service_stop_finish(s.name.c_str(), &ticket) != 0)
    log_eventf(s.name, "cannot record its stop: %s", vemo_last_error());
  if (ticket.lock_fd >= 0) (void)::close(ticket.lock_fd);
}

void Manager::on_stop_grace_over(Service& s) {
  if (!s.stop || s.stop->finished) return;
  // The second half sends SIGKILL to the process that has not ended, and what is left of its
  // group; its end still comes through the pidfd.
  s.stop->killed = true;
  finish_stop(s);
  deadlines_.set(Due::kStopGone, s.name, monotonic_ms() + kKilledWaitMs);
}

void Manager::on_stop_gone(Service& s) {
  if (!s.stop) return;
  log_eventf(s.name, "process %d has not ended %lld s after SIGKILL: the stop is given up",
             s.stop->pid, static_cast<long long>(kKilledWaitMs / 1000));
  end_stop(s);
}

void Manager::end_stop(Service& s) {
  finish_stop(s);
  deadlines_.clear(Due::kStopGone, s.name);
  log_stopped(s);
  const std::uint64_t tag = s.stop->tag;
  const std::uint64_t request = s.stop->request;
  s.stop.reset();
  on_event(s, Event::kStopped);
  stop_done(s.name, tag, request, 0, 0, "");
}

void Manager::log_stopped(Service& s) {
  const Service::Stop& stop = *s.stop;
  std::string how = "stopped after " + std::to_string(monotonic_ms() - stop.begun_ms) + " ms";
  if (stop.killed || stop.exit == "SIGKILL")
    how += ": it did not end within its grace and was killed with SIGKILL";
  else if (!stop.exit.empty() && stop.exit != "unknown")
    how += " (" + ended_phrase(stop.exit, stop.core) + ")";
  log_event(s.name, how);
}

void Manager::stop_done(const std::string& name, std::uint64_t tag, std::uint64_t request, int rc,
                        int code, const std::string& error) {
  Service* s = find(name);
  const auto purpose = static_cast<Purpose>(tag);
  if (purpose == Purpose::kNotReady) {
    --requests_in_flight_;
    if (s != nullptr && rc == 0 && s->not_ready_ms > 0)
      handle_failure(*s, s->history.last_exit, false,
                     "was not ready within " + std::to_string(s->not_ready_ms) + " ms");
    if (s != nullptr) s->not_ready_ms = 0;
    return;
  }
  if (purpose == Purpose::kRequest || purpose == Purpose::kRequestRestart) {
    --requests_in_flight_;
    if (purpose == Purpose::kRequest || rc != 0 || s == nullptr) {
      finish_request(s, request, rc, code, error, protocol::ok_reply());
    } else if (phase_ != Phase::kRunning) {
      s->request = 0;
      send_reply(request,
                 protocol::error_reply(protocol::kErrShuttingDown,
                                       "stopped, and not started again: vemod is shutting down"));
    } else {
      submit_start(*s, Purpose::kRequest, request); // the restart's second half
    }
    return;
  }
  --stops_in_flight_;
  const auto it = stops_.find(name);
  if (it != stops_.end() && !it->second.done) {
    it->second.done = true;
    for (const std::string& d : it->second.dependencies)
      --stops_[d].dependents_left;
  }
  issue_ready_stops();
}

void Manager::do_restart(Service& s) {
  if (phase_ == Phase::kRunning && s.pid == 0 && live_members(s.leftovers) > 0) {
    // What the last process left in its session may still hold what the new one needs (a
    // port, a lock file): the restart waits until it has gone, SIGKILL included.
    schedule_restart(s, monotonic_ms() + kLeftoverPollMs);
    return;
  }
  s.history.next_restart = 0;
  if (phase_ == Phase::kRunning && s.pid > 0) {
    log_eventf(s.name, "no restart needed: it runs (pid %d)", s.pid);
  } else if (phase_ == Phase::kRunning) {
    const Settings st = settings_of(s);
    std::string refusal;
    if (st.ok && st.start_type == VEMO_START_DISABLED) {
      on_event(s, Event::kCancelled);
      log_event(s.name, "restart cancelled: the service is disabled");
    } else if (st.ok && !(refusal = dependency_refusal(st)).empty()) {
      on_event(s, Event::kCancelled);
      log_eventf(s.name, "restart cancelled: %s", refusal.c_str());
    } else if (start_limit_reached(s)) {
      hit_start_limit(s);
    } else {
      submit_start(s, s.retrying_start ? Purpose::kRetry : Purpose::kRestart);
    }
  } else {
    on_event(s, Event::kCancelled);
  }
  // Written once the start is under way: replacing a file on ext4 flushes it first, which is no
  // part of the restart's delay.
  save_history(s);
}

std::string Manager::dependency_refusal(const Settings& st) {
  // The rules of a boot's plan, for the one service: every dependency is there, and one that
  // does not run is not Disabled. A dependency that is down for now may be owed a restart of
  // its own, so it does not hold this one back.
  if (!st.dependencies_known) return "its dependency list cannot be read";
  for (const std::string& d : st.dependencies) {
    if (!is_service_dir(root_fd_, d)) return "dependency " + d + " is missing";
    const int status = vemo_service_status(d.c_str());
    if (status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED) continue;
    Service* known = find(d);
    const Settings dep = known != nullptr ? settings_of(*known) : read_settings(root_fd_, d);
    if (dep.ok && dep.start_type == VEMO_START_DISABLED) return "dependency " + d + " is disabled";
  }
  return {};
}

void Manager::retry_restart(Service& s, const std::string& error, bool restart) {
  // The supervisor's back-off: each failure doubles the wait, from the throttle up to 60 s, so a
  // cause that passes (another user's file in the place of a log, until it is removed) is
  // outlived without anyone's help, and one that does not costs a line a minute at most.
  if (s.restart_backoff_ms <= 0) {
    const int base = restart_throttle_ms(s.name); // a restart owed by an earlier vemod
    s.restart_backoff_ms = vemo::next_restart(base, base, 0).next_delay_ms;
  }
  const std::int64_t delay = s.restart_backoff_ms;
  s.restart_backoff_ms = vemo::next_restart(delay, delay, 0).next_delay_ms;
  schedule_restart(s, monotonic_ms() + delay);
  s.retrying_start = !restart;
  s.history.next_restart = wall_seconds() + (delay + 999) / 1000;
  log_eventf(s.name, "%s failed: %s (tried again in %lld ms)", restart ? "restart" : "start",
             error.c_str(), static_cast<long long>(delay));
  save_history(s);
}

vemo::tools::StartLimit Manager::start_limit_of(Service& s) {
  using namespace vemo::tools;
  std::string value;
  if (!read_param(s.name, kStartLimitParam, value)) {
    s.limit_refused.clear();
    return kDefaultStartLimit;
  }
  if (const auto limit = parse_start_limit(value)) {
    s.limit_refused.clear();
    return *limit;
  }
  // vemoctl refuses such a value; one written into the store by hand costs a line, once.
  if (s.limit_refused != value) {
    s.limit_refused = value;
    log_eventf(s.name, "its parameter %s is no start limit (%s): the default %s holds",
               kStartLimitParam, value.c_str(), start_limit_text(kDefaultStartLimit).c_str());
  }
  return kDefaultStartLimit;
}

bool Manager::start_limit_reached(Service& s) {
  const vemo::tools::StartLimit limit = start_limit_of(s);
  if (limit.off()) {
    s.starts_ms.clear();
    return false;
  }
  // The window ends now: starts older than its seconds no longer count.
  const std::int64_t since = monotonic_ms() - std::int64_t{limit.seconds} * 1000;
  while (!s.starts_ms.empty() && s.starts_ms.front() <= since)
    s.starts_ms.pop_front();
  return s.starts_ms.size() >= static_cast<std::size_t>(limit.starts);
}

void Manager::hit_start_limit(Service& s) {
  const vemo::tools::StartLimit limit = start_limit_of(s);
  on_event(s, Event::kCancelled);
  s.retrying_start = false;
  s.restart_backoff_ms = 0;
  s.starts_ms.clear();
  s.history.next_restart = 0;
  s.history.start_limit_hit = wall_seconds();
  log_eventf(s.name,
             "start limit hit: %d starts within %d s (%s %s): not started again, and left "
             "stopped as failed until it is started or reset (vemoctl reset-failed)",
             limit.starts, limit.seconds, vemo::tools::kStartLimitParam,
             vemo::tools::start_limit_text(limit).c_str());
  save_history(s);
}

void Manager::clear_start_limit(Service& s) {
  s.starts_ms.clear();
  if (s.history.start_limit_hit == 0) return;
  s.history.start_limit_hit = 0;
  save_history(s);
}

void Manager::flush_loop_log(Service& s) {
  Service::LoopLog& loop = s.loop;
  if (!loop.open) return;
  if (loop.ends > 0) {
    // A restart that a later event took the place of (the start limit, a stop) is not counted.
    const std::string restarted =
        loop.restarts == loop.ends ? std::string("restarted each time")
        : loop.restarts == 0       ? std::string("not restarted")
                             : "restarted after " + std::to_string(loop.restarts) + " of them";
    const double secs = static_cast<double>(monotonic_ms() - loop.since_ms) / 1000.0;
    log_eventf(s.name, "ended %lld more time%s in the last %.*f s (last: %s, failure %lld); %s",
               loop.ends, loop.ends == 1 ? "" : "s", secs < 10 ? 1 : 0, secs, loop.phrase.c_str(),
               loop.failure, restarted.c_str());
  }
  loop = {};
  deadlines_.clear(Due::kLoopLog, s.name);
}

void Manager::on_loop_log_due(Service& s) {
  Service::LoopLog& loop = s.loop;
  if (!loop.open) return;
  if (loop.ends == 0) {
    loop = {}; // a quiet interval: the loop is over, and the next end is logged whole
    return;
  }
  // The loop goes on: one line for the interval, and its counts start again.
  Service::LoopLog next = loop;
  flush_loop_log(s);
  next.ends = next.restarts = 0;
  next.since_ms = monotonic_ms();
  loop = next;
  deadlines_.set(Due::kLoopLog, s.name, next.since_ms + kLoopLogMs);
}

void Manager::start_held_dependents() {
  if (phase_ != Phase::kRunning) return;
  for (auto& [name, h] : services_) {
    if (!h->held_by_dependency || h->life != Life::kDown) continue;
    const Settings& st = settings_of(*h);
    if (!st.ok || st.start_type != VEMO_START_AUTO) {
      h->held_by_dependency = false;
      continue;
    }
    const bool all_up =
        std::all_of(st.dependencies.begin(), st.dependencies.end(), [&](const std::string& d) {
          const Service* dep = find(d);
          return dep != nullptr && dep->life == Life::kUp && dep->ready;
        });
    if (!all_up || !dependency_refusal(st).empty()) continue;
    h->held_by_dependency = false;
    log_event(name, "its dependencies run now: started as the boot would have");
    submit_start(*h, Purpose::kRetry);
  }
}

void Manager::schedule_restart(Service& s, std::int64_t when) {
  deadlines_.set(Due::kRestart, s.name, when);
  on_event(s, Event::kScheduled);
}

void Manager::cancel_restart(Service& s, const char* why) {
  deadlines_.clear(Due::kRestart, s.name);
  s.retrying_start = false;
  on_event(s, Event::kCancelled);
  s.history.next_restart = 0;
  log_event(s.name, why);
  save_history(s);
}

} // namespace vemod
