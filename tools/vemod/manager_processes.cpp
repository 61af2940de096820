// The processes of vemod's services: watched, ended, failed and recovered; what they leave
// in their sessions; failure commands, and the children reaped.
#include <sys/epoll.h>
#include <sys/wait.h>

#include "command.hpp"
#include "log.hpp"
#include "manager.hpp"
#include "manager_parts.hpp"
// The library is linked in whole; its opener of logs is the one rule for every log vemo writes.
#include "platform/foundation/logs.hpp"
#include "platform/ops/supervisor.hpp"
#include "recovery.hpp"
#include "session.hpp"

namespace vemod {
using namespace parts;
namespace {

// The exit of a reaped child as the state file tells it.
std::string exit_of(const siginfo_t& si) {
  const bool signalled = si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
  return describe_exit(true, signalled, si.si_status);
}

// Opens a failure command's log with the library's own opener of a service's logs, so that it
// follows the same rules: appended to, in a directory nobody else can change, never through a
// link that another user could have made, and only a regular file or a character device.
int open_command_log(const std::string& path, std::string& error) {
  vemo::UniqueFd fd;
  switch (vemo::open_log(path.c_str(), fd)) {
  case vemo::LogOutcome::kOpen: return fd.release();
  case vemo::LogOutcome::kRefused: {
    // "cannot open log PATH: REASON": the line vemod logs names the path itself.
    const std::string message = vemo_last_error();
    const std::string prefix = "cannot open log " + path + ": ";
    error = message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
    return -1;
  }
  case vemo::LogOutcome::kUnopenable: break;
  }
  error = errno_text(errno);
  return -1;
}

} // namespace

void Manager::pick_up(Service& s, const Recorded& raw) {
  UniqueFd fd(pidfd_open(raw.pid));
  if (!fd) {
    if (errno == ESRCH)
      ended_unwatched(s, raw);
    else
      log_eventf(s.name, "cannot watch its process %d: %s", raw.pid, errno_text(errno).c_str());
    return;
  }
  if (initial_scan_ && has_ended(fd.get())) {
    // Ended before vemod came: no failure that vemod saw. Reaped when it is ours to reap.
    siginfo_t si{};
    (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.get()), &si,
                   WEXITED | WNOHANG);
    record_ended_before_vemod(s, raw);
    return;
  }
  if (!has_ended(fd.get())) {
    // The library checks that the pid still names the process it recorded.
    const int status = vemo_service_status(s.name.c_str());
    if (!Recorded::is_live(status) && !has_ended(fd.get())) {
      s.ended_pid = raw.pid;
      s.ended_stamp = raw.stamp;
      log_eventf(s.name, "pid %d is no longer the process the store recorded: recorded as stopped",
                 raw.pid);
      return;
    }
  }
  // A process that has ended already is watched too: its end is dealt with at once.
  watch(s, raw, std::move(fd));
}

void Manager::watch(Service& s, const Recorded& raw, UniqueFd fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = next_token_++;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    log_eventf(s.name, "cannot watch its process %d: %s", raw.pid, errno_text(errno).c_str());
    return;
  }
  s.pid = raw.pid;
  s.stamp = raw.stamp;
  s.pidfd = std::move(fd);
  s.token = ev.data.u64;
  // Ready as it is found; a start that waits for its word says otherwise.
  s.ready = true;
  // Since when it runs: the pid file's time, taken when the record was read.
  const std::int64_t started = raw.stamp > 0 ? raw.stamp / 1000000000 : wall_seconds();
  // One that an earlier vemod started is vemod's as well: the same pid and start in what it
  // wrote, or, when it was killed before it wrote them (or before it recorded the start as
  // running), the environment that vemods give.
  s.ours = raw.pid == s.our_pid ||
           (initial_scan_ && s.history.managed_pid == raw.pid && s.history.started == started) ||
           launched_by_vemod(raw.pid, opt_.store);
  s.history.managed_pid = s.ours ? raw.pid : 0;
  token_names_[s.token] = s.name;
  pid_names_[s.pid] = s.name;
  ++watched_;
  s.history.started = started;
  // It runs, so it is failed no longer; one that another process started was the user's act,
  // as a start on request is, and the count of vemod's starts begins again.
  if (!s.ours) s.starts_ms.clear();
  s.history.start_limit_hit = 0;
  if (restart_scheduled(s)) // someone started it while a restart was due
    cancel_restart(s, "started by another process while a restart was due: no restart needed");
  on_event(s, Event::kFound);
  if (initial_scan_ && s.ours)
    log_eventf(s.name, "running (pid %d, started by an earlier vemod): watched", s.pid);
  else if (!s.ours && s.life != Life::kStarting && s.life != Life::kStopping)
    log_eventf(s.name, "%s (pid %d): watched",
               initial_scan_ ? "running" : "started by another process", s.pid);
  save_history(s);
}

void Manager::unwatch(Service& s) {
  if (s.pid <= 0) return;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.pidfd.get(), nullptr);
  token_names_.erase(s.token);
  pid_names_.erase(s.pid);
  s.pidfd.reset();
  s.pid = 0;
  s.token = 0;
  s.ours = false;
  --watched_;
}

void Manager::on_process_end(Service& s) {
  const int pid = s.pid;
  // The status as the end left it: a stop writes its pending state before it signals, so a
  // status that still says running or paused, for this very process, means nobody asked it to
  // end.
  const Recorded raw = read_recorded(root_fd_, s.name);
  const bool stopping = s.life == Life::kStopping;
  const bool failure = raw.live() && raw.pid == pid && !stopping;
  siginfo_t si{};
  std::string exit = "unknown";
  int reaped = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.get()), &si,
                        WEXITED | WNOHANG);
  // Kernels before 5.4 wait on no pidfd; an unreaped child of ours still holds its pid.
  if (reaped != 0 && errno == EINVAL)
    reaped = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
  const bool known = reaped == 0 && si.si_pid == pid;
  if (known) exit = exit_of(si);
  const bool core = known && si.si_code == CLD_DUMPED;
  s.ended_pid = pid;
  s.ended_stamp = s.stamp;
  if (s.ready_wait)
    end_ready_wait(s, s.stop ? "it was stopped before it was ready"
                             : "it " + ended_phrase(exit, core) + " before it was ready");
  forget_readiness(s);
  unwatch(s);
  on_event(s, Event::kEnded);
  s.history.started = 0;
  s.history.managed_pid = 0;
  s.history.last_exit = exit;
  s.history.core_dumped = core;
  note_end(s, exit, failure && !s.stop);
  // What it left in its session is ended before anything else starts there.
  end_leftovers(s, pid);
  if (s.stop) {
    s.stop->exit = exit;
    s.stop->core = core;
    end_stop(s);
  } else if (failure) {
    handle_failure(s, exit, core);
  } else if (!stopping) {
    flush_loop_log(s);
    log_eventf(s.name, "stopped: process %d %s", pid, ended_phrase(exit, core).c_str());
  }
  save_history(s);
  mark_dirty(s); // a new process may be recorded already
}

void Manager::note_end(Service& s, const std::string& exit, bool failure) {
  s.history.note(failure ? HistoryEvent::Kind::kFailure : HistoryEvent::Kind::kEnd, wall_seconds(),
                 exit);
  if (failure) ++s.failures_seen;
}

void Manager::end_leftovers(Service& s, int sid) {
  std::string keep;
  if (read_param(s.name, "AppKeepSession", keep) && keep == "1") return;
  // A look at every process of the host costs milliseconds: it is made only when something of
  // the session may be left.
  const auto known = [&](int pid) {
    return pid_names_.count(pid) != 0 || commands_.count(pid) != 0;
  };
  if (!session_may_have_members(sid, known)) return;
  std::vector<UniqueFd> members = session_members(sid);
  if (members.empty()) return;
  const int sent = signal_members(members, SIGTERM);
  (void)signal_members(members, SIGCONT); // a stopped process could not act on SIGTERM
  if (sent == 0) return;
  log_eventf(s.name, "its process %d left %d processes in its session: sent SIGTERM", sid, sent);
  for (UniqueFd& m : members)
    s.leftovers.push_back(std::move(m));
  s.leftovers_killed = false;
  if (deadlines_.get(Due::kLeftovers, s.name) < 0)
    deadlines_.set(Due::kLeftovers, s.name, monotonic_ms() + vemo::kDefaultGraceMs);
}

void Manager::on_leftovers_due(Service& s) {
  const int live = live_members(s.leftovers);
  if (live > 0 && !s.leftovers_killed) {
    log_eventf(s.name, "%d processes of its session still ran after the grace: killed with SIGKILL",
               live);
    (void)signal_members(s.leftovers, SIGKILL);
    s.leftovers_killed = true;
    deadlines_.set(Due::kLeftovers, s.name, monotonic_ms() + kKilledWaitMs);
    return;
  }
  if (live > 0)
    log_eventf(s.name, "%d processes of its session did not end after SIGKILL: left as they are",
               live);
  s.leftovers.clear();
  s.leftovers_killed = false;
}

void Manager::record_ended_before_vemod(Service& s, const Recorded& raw) {
  (void)vemo_service_status(s.name.c_str());
  s.ended_pid = raw.pid;
  s.ended_stamp = raw.stamp;
  log_eventf(s.name, "recorded as running, but its process %d had ended: recorded as stopped",
             raw.pid);
}

void Manager::ended_unwatched(Service& s, const Recorded& raw) {
  if (initial_scan_) {
    record_ended_before_vemod(s, raw);
    return;
  }
  // Gone before it could be watched. Still recorded as running, by the same record, it ended
  // without a stop: that is a failure like any other.
  const Recorded again = read_recorded(root_fd_, s.name);
  s.ended_pid = raw.pid;
  s.ended_stamp = raw.stamp;
  if (!(again.live() && again.pid == raw.pid && again.stamp == raw.stamp)) return;
  s.history.started = 0;
  s.history.managed_pid = 0;
  s.history.last_exit = "unknown";
  s.history.core_dumped = false;
  note_end(s, "unknown", true);
  handle_failure(s, "unknown", false);
  save_history(s);
}

void Manager::handle_failure(Service& s, const std::string& exit, bool core,
                             const std::string& how) {
  const std::int64_t now_ms = monotonic_ms();
  const std::int64_t now = wall_seconds();
  Recovery rec;
  if (!parse_recovery(vemo_service_get_recovery_json(s.name.c_str()), rec))
    log_eventf(s.name, "cannot read its recovery settings (%s): none are carried out",
               vemo_last_error());
  const std::int64_t since = s.last_failure_ms >= 0       ? now_ms - s.last_failure_ms
                             : s.history.last_failure > 0 ? (now - s.history.last_failure) * 1000
                                                          : -1;
  const long long count = count_failure(s.history.failures, since, rec.reset_seconds);
  s.history.failures = count;
  s.history.last_failure = now;
  s.last_failure_ms = now_ms;
  deadlines_.set(Due::kReset, s.name,
                 rec.reset_seconds > 0 ? now_ms + std::int64_t{rec.reset_seconds} * 1000 : -1);
  // The library records the ended process as stopped.
  (void)vemo_service_status(s.name.c_str());
  const std::string phrase = how.empty() ? ended_phrase(exit, core) : how;
  const std::string what = phrase + " (failure " + std::to_string(count) + ")";
  const int action = action_for(rec, count);
  // One more turn of a crash loop (the same end, restarted again) is counted, and told with the
  // others once per interval; any other end, or another action, breaks the run.
  const bool counted = phase_ == Phase::kRunning && s.loop.open && s.loop.phrase == phrase &&
                       action == static_cast<int>(Action::kRestart);
  if (!counted) flush_loop_log(s);
  if (phase_ != Phase::kRunning) {
    log_eventf(s.name, "%s while vemod shuts down: no recovery action", what.c_str());
    return;
  }
  switch (action) {
  case static_cast<int>(Action::kNone):
    log_eventf(s.name, "%s: no recovery action", what.c_str());
    break;
  case static_cast<int>(Action::kRestart): {
    const int delay = restart_throttle_ms(s.name);
    schedule_restart(s, now_ms + delay);
    s.retrying_start = false;
    s.history.next_restart = now + (delay + 999) / 1000;
    s.restart_backoff_ms = vemo::next_restart(delay, delay, 0).next_delay_ms;
    if (counted) {
      ++s.loop.ends;
      s.loop.failure = count;
      s.loop.quiet_restart = true;
      break;
    }
    log_eventf(s.name, "%s: restart in %d ms", what.c_str(), delay);
    // Like ends that follow within the interval are counted instead of logged.
    s.loop.open = true;
    s.loop.since_ms = now_ms;
    s.loop.phrase = phrase;
    deadlines_.set(Due::kLoopLog, s.name, now_ms + kLoopLogMs);
    break;
  }
  case static_cast<int>(Action::kReboot):
    log_eventf(s.name, "%s: the recovery action is a reboot, which vemod never carries out",
               what.c_str());
    break;
  case static_cast<int>(Action::kRunCommand):
    log_eventf(s.name, "%s: running its failure command", what.c_str());
    run_failure_command(s, count, exit);
    break;
  default:
    log_eventf(s.name, "%s: recovery action %d is none that vemod knows: nothing is done",
               what.c_str(), action);
  }
}

void Manager::run_failure_command(Service& s, long long count, const std::string& exit) {
  std::string line;
  CommandLaunch c;
  if (read_param(s.name, "FailureCommand", line)) c.words = split_words(line);
  if (c.words.empty()) {
    log_event(s.name, "its parameter FailureCommand names no command: nothing is run");
    return;
  }
  std::string dir;
  c.work_dir = read_param(s.name, "AppDirectory", dir) && !dir.empty() ? dir : "/";
  std::string log_path;
  UniqueFd out;
  if (read_param(s.name, "AppStderr", log_path) && !log_path.empty()) {
    std::string error;
    out.reset(open_command_log(log_path, error));
    if (!out)
      log_eventf(s.name,
                 "cannot open AppStderr %s (%s): the failure command writes to vemod's "
                 "standard error",
                 log_path.c_str(), error.c_str());
  }
  c.output_fd = out ? out.get() : -1;
  c.env = {"VEMO_SERVICE=" + s.name, "VEMO_FAILURE_COUNT=" + std::to_string(count),
           "VEMO_EXIT_STATUS=" + exit};
  const int pid = launch_command(c);
  if (pid < 0) {
    log_eventf(s.name, "its failure command %s cannot run: %s", c.words[0].c_str(),
               errno_text(errno).c_str());
    return;
  }
  auto cmd = std::make_unique<Command>();
  cmd->service = s.name;
  cmd->pidfd.reset(pidfd_open(pid));
  cmd->kill_at = monotonic_ms() + kCommandLimitMs;
  commands_[pid] = std::move(cmd);
  log_eventf(s.name, "failure command started (pid %d): %s", pid, line.c_str());
}

void Manager::reap_children() {
  if (!reap_due_) return;
  reap_due_ = false;
  for (;;) {
    siginfo_t si{};
    if (retry_eintr([&] { return ::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT); }) != 0)
      return; // no child at all
    const int pid = si.si_pid;
    if (pid == 0) return;
    // A watched process is dealt with as its pidfd would have it; it is reaped there.
    if (Service* s = by_pid(pid)) {
      on_process_end(*s);
      continue;
    }
    if (commands_.count(pid) != 0) {
      on_command_end(pid);
      continue;
    }
    // While a start is under way, an unknown child may be the process it has just made, whose
    // exit code is wanted once its pid is known.
    if (starts_in_flight_ > 0) {
      reap_due_ = true; // looked at again in the next rounds, until the start is back
      return;
    }
    // Anything else is an orphan that came to us as the subreaper: reaped, nothing more.
    (void)retry_eintr(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG); });
  }
}

void Manager::on_command_end(int pid) {
  siginfo_t si{};
  const auto it = commands_.find(pid);
  if (retry_eintr(
          [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG); }) == 0 &&
      si.si_pid == pid)
    log_eventf(it->second->service, "failure command (pid %d) %s", pid,
               ended_phrase(exit_of(si)).c_str());
  commands_.erase(it);
}

} // namespace vemod
