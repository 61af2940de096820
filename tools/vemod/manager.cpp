#include "manager.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <vemo/vemo.h>

#include "command.hpp"
#include "log.hpp"
// The library is linked in whole; its opener of logs is the one rule for every log vemo writes.
#include "plan.hpp"
#include "platform/foundation/logs.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/supervisor.hpp"
#include "recovery.hpp"
#include "session.hpp"

namespace vemod {
namespace {

constexpr std::uint64_t kSignalToken = 1;
constexpr std::uint64_t kInotifyToken = 2;
constexpr std::uint64_t kWorkersToken = 3;
constexpr std::uint64_t kFirstPidToken = 16;

// Starts and the first halves of stops are short (a stop's wait for the end is the loop's): a
// few threads keep a boot or a shutdown of a thousand services quick, and each thread costs
// the library's 70 KiB of per-thread state.
constexpr std::size_t kJobThreads = 16;
constexpr std::int64_t kRescanMs = 1000;        // the fallback when changes cannot be watched
constexpr std::int64_t kCommandLimitMs = 60000; // a failure command is killed after this
constexpr int kHurriedGraceMs = 1;              // after a second stop signal
// A process sent SIGKILL that has not ended by then (stuck in the kernel) is given up on.
constexpr std::int64_t kKilledWaitMs = 5000;
// A restart waiting for what the last process left in its session looks again this often.
constexpr std::int64_t kLeftoverPollMs = 20;

constexpr std::uint32_t kRootMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// No IN_MODIFY: a service that logs into its own directory must not wake vemod at each line.
// The status is rewritten in place and closed (IN_CLOSE_WRITE), the pid file renamed into
// place (IN_MOVED_TO) and deleted at a stop (IN_DELETE).
constexpr std::uint32_t kServiceMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string path_in_root(int root_fd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(root_fd) + "/" + name;
}

// How an end reads in a log line.
std::string ended_phrase(const std::string& exit, bool core = false) {
  if (exit == "unknown") return "ended (its exit status is unknown: it was not vemod's child)";
  if (exit.rfind("SIG", 0) == 0) return "was killed by " + exit + (core ? " (core dumped)" : "");
  return "exited with code " + exit;
}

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

Manager::Manager(Options options, int root_fd, Notifier notifier)
    : opt_(std::move(options)), root_fd_(root_fd), notify_(std::move(notifier)),
      next_token_(kFirstPidToken), workers_(std::make_unique<Workers>()) {}

Manager::~Manager() {
  if (workers_) workers_->shut_down();
}

Manager::Service* Manager::find(const std::string& name) {
  const auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second.get();
}

Manager::Service* Manager::by_pid(int pid) {
  const auto it = pid_names_.find(pid);
  return it == pid_names_.end() ? nullptr : find(it->second);
}

bool Manager::set_up() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) {
    log_eventf(kSelf, "cannot create an epoll instance: %s", errno_text(errno).c_str());
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    sigaddset(&set, sig);
  signal_fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd_) {
    log_eventf(kSelf, "cannot create a signalfd: %s", errno_text(errno).c_str());
    return false;
  }
  const auto add = [&](int fd, std::uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(signal_fd_.get(), kSignalToken) || !add(workers_->event_fd(), kWorkersToken)) {
    log_eventf(kSelf, "cannot watch vemod's own events: %s", errno_text(errno).c_str());
    return false;
  }
  inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify_)
    root_wd_ = ::inotify_add_watch(inotify_.get(), path_in_root(root_fd_, "").c_str(), kRootMask);
  if (!inotify_ || root_wd_ < 0 || !add(inotify_.get(), kInotifyToken)) {
    log_eventf(kSelf, "cannot watch the store for changes (%s): it is looked at once a second",
               errno_text(errno).c_str());
    inotify_.reset();
    root_wd_ = -1;
    polled_ = true;
  }
  open_control_socket();
  return true;
}

int Manager::run() {
  if (!set_up()) return 1;
  log_eventf(kSelf, "managing the store %s (pid %d)", opt_.store.c_str(),
             static_cast<int>(::getpid()));
  initial_scan();
  begin_wave(Wave::kBoot);
  while (phase_ != Phase::kDone)
    loop_once();
  workers_->shut_down();
  close_control_socket();
  for (auto& [name, s] : services_)
    save_history(*s);
  log_event(kSelf, "exiting");
  return exit_code_;
}

void Manager::loop_once() {
  epoll_event events[64];
  const int n = ::epoll_wait(epoll_.get(), events, 64, next_timeout());
  for (int i = 0; i < n; ++i) {
    const std::uint64_t token = events[i].data.u64;
    if (token == kSignalToken) {
      on_signals();
    } else if (token == kInotifyToken) {
      on_inotify();
    } else if (token == kWorkersToken) {
      on_results();
    } else if (token == kListenToken) {
      on_accept();
    } else if ((token & kClientTokenBit) != 0) {
      on_client(token & ~kClientTokenBit, events[i].events);
    } else {
      const auto it = token_names_.find(token);
      if (it == token_names_.end()) continue; // its end was dealt with earlier in this round
      if (Service* s = find(it->second)) on_process_end(*s);
    }
  }
  run_timers();
  if (need_full_rescan_) full_rescan();
  rescan_dirty();
  reap_children();
  advance_shutdown();
  sweep_clients();
}

int Manager::next_timeout() const {
  std::int64_t due = -1;
  const auto consider = [&](std::int64_t t) {
    if (t >= 0 && (due < 0 || t < due)) due = t;
  };
  consider(deadlines_.earliest());
  for (const auto& [pid, c] : commands_)
    if (!c->killed) consider(c->kill_at);
  consider(delayed_due_);
  if (polled_) consider(next_rescan_);
  consider(accept_due_);
  for (const auto& [id, c] : clients_) {
    consider(c->line_due);
    consider(c->write_due);
  }
  if (due < 0) return -1; // nothing is due: sleep until an event comes
  const std::int64_t left = due - monotonic_ms();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
}

void Manager::run_timers() {
  const std::int64_t now = monotonic_ms();
  for (const auto& [kind, name] : deadlines_.take_due(now)) {
    Service* s = find(name);
    if (s == nullptr) continue;
    switch (kind) {
    case Due::kRestart: do_restart(*s); break;
    case Due::kReset:
      if (s->history.failures != 0) {
        s->history.failures = 0;
        log_event(name, "no failure for its reset period: the failure count is back to 0");
        save_history(*s);
      }
      break;
    case Due::kStopGrace: on_stop_grace_over(*s); break;
    case Due::kStopGone: on_stop_gone(*s); break;
    case Due::kLeftovers: on_leftovers_due(*s); break;
    }
  }
  for (auto& [pid, c] : commands_) {
    if (c->killed || c->kill_at > now) continue;
    c->killed = true;
    if (c->pidfd) (void)pidfd_send(c->pidfd.get(), SIGKILL);
    // It leads a session and group of its own, which holds what it started; the group cannot
    // be another's while its leader is our unreaped child.
    (void)::kill(-pid, SIGKILL);
    log_eventf(c->service, "failure command (pid %d) still runs after %lld s: killed", pid,
               static_cast<long long>(kCommandLimitMs / 1000));
  }
  if (delayed_due_ >= 0 && delayed_due_ <= now) {
    delayed_due_ = -1;
    if (phase_ == Phase::kRunning) begin_wave(Wave::kDelayed);
  }
  client_timers(now);
  if (polled_ && next_rescan_ >= 0 && next_rescan_ <= now) {
    next_rescan_ = now + kRescanMs;
    if (root_wd_ < 0) {
      need_full_rescan_ = true;
    } else {
      for (auto& [name, s] : services_)
        if (s->wd < 0) mark_dirty(*s);
    }
  }
}

// MARK: a service's life

namespace {

using Life = Manager::Life;
using Event = Manager::Event;
constexpr Life kNo = static_cast<Life>(0xff); // the event cannot happen in that state

// The next state, by state (rows) and event (columns). A process found while one is watched
// replaces it; an end during a start or a stop is that start's or stop's own business; a
// restart is scheduled only while nothing runs.
constexpr Life D = Life::kDown, S = Life::kStarting, U = Life::kUp, T = Life::kStopping,
               B = Life::kBackoff, no = kNo;
// clang-format off
constexpr Life kLifeTable[Manager::kLives][Manager::kEvents] = {
  //             Start Started StartFailed Found Ended Stop Stopped Scheduled Cancelled
  /* Down     */ {S,   no,     no,         U,    D,    T,   no,     B,        D},
  /* Starting */ {no,  U,      D,          S,    S,    no,  no,     no,       S},
  /* Up       */ {no,  no,     no,         U,    D,    T,   no,     no,       U},
  /* Stopping */ {no,  no,     no,         T,    T,    no,  D,      no,       T},
  /* Backoff  */ {S,   no,     no,         U,    B,    T,   no,     B,        D},
};
// clang-format on

const char* life_name(Life l) {
  static constexpr const char* kNames[] = {"down", "starting", "up", "stopping", "backoff"};
  return kNames[static_cast<int>(l)];
}

} // namespace

void Manager::on_event(Service& s, Event e) {
  const Life next = kLifeTable[static_cast<int>(s.life)][static_cast<int>(e)];
  if (next == kNo) {
    log_eventf(s.name, "internal: event %d while %s is ignored", static_cast<int>(e),
               life_name(s.life));
    return;
  }
  s.life = next;
}

// MARK: the store and its services

void Manager::initial_scan() {
  initial_scan_ = true;
  full_rescan();
  initial_scan_ = false;
  if (polled_) next_rescan_ = monotonic_ms() + kRescanMs;
  // A restart that an earlier vemod had scheduled when it was killed is still owed.
  const std::int64_t now = wall_seconds();
  for (auto& [name, s] : services_) {
    if (s->history.next_restart == 0) continue;
    if (s->pid > 0) {
      s->history.next_restart = 0;
      save_history(*s);
      continue;
    }
    const std::int64_t left = std::max<std::int64_t>(0, s->history.next_restart - now);
    schedule_restart(*s, monotonic_ms() + left * 1000);
    log_eventf(name, "a restart that an earlier vemod scheduled is carried out in %lld s",
               static_cast<long long>(left));
  }
}

void Manager::full_rescan() {
  need_full_rescan_ = false;
  if (root_gone_) return;
  std::vector<std::string> names;
  std::vector<Refused> refused;
  if (!list_services(root_fd_, names, refused)) {
    log_eventf(kSelf, "cannot read the store root %s: %s", opt_.store.c_str(),
               errno_text(errno).c_str());
    return;
  }
  const std::set<std::string> present(names.begin(), names.end());
  std::vector<std::string> gone;
  for (const auto& [name, s] : services_)
    if (present.count(name) == 0) gone.push_back(name);
  for (const std::string& name : gone)
    remove_service(name);
  for (const Refused& r : refused)
    note_refused(r);
  for (const std::string& name : names)
    if (Service* s = add_service(name)) mark_dirty(*s);
  rescan_dirty();
}

void Manager::note_refused(const Refused& r) {
  // Once per directory while it stays refused: the rescan finds it again every second.
  if (refused_.insert(r.name).second) log_eventf(r.name, "%s", r.why.c_str());
}

Manager::Service* Manager::add_service(const std::string& name) {
  if (Service* s = find(name)) return s;
  Refused refused;
  if (!is_service_dir(root_fd_, name, &refused)) {
    if (!refused.name.empty()) note_refused(refused);
    return nullptr;
  }
  refused_.erase(name);
  auto owned = std::make_unique<Service>();
  Service& s = *owned;
  s.name = name;
  s.history = load_history(root_fd_, name);
  s.written = s.history;
  services_.emplace(name, std::move(owned));
  watch_directory(s);
  mark_dirty(s);
  if (!initial_scan_) log_event(name, "new in the store: watched");
  // A failure count carried over from an earlier vemod returns to 0 on the same schedule.
  if (s.history.failures > 0 && s.history.last_failure > 0) {
    Recovery rec;
    if (parse_recovery(vemo_service_get_recovery_json(name.c_str()), rec) &&
        rec.reset_seconds > 0) {
      const std::int64_t left = s.history.last_failure + rec.reset_seconds - wall_seconds();
      deadlines_.set(Due::kReset, name, monotonic_ms() + std::max<std::int64_t>(0, left) * 1000);
    }
  }
  return &s;
}

void Manager::watch_directory(Service& s) {
  if (!inotify_) {
    s.wd = -1;
    return;
  }
  const int wd =
      ::inotify_add_watch(inotify_.get(), path_in_root(root_fd_, s.name).c_str(), kServiceMask);
  const auto taken = wd_names_.find(wd);
  if (wd >= 0 && (taken == wd_names_.end() || taken->second == s.name)) {
    s.wd = wd;
    wd_names_[wd] = s.name;
    return;
  }
  // Out of watches (or a second name for one directory): looked at once a second instead.
  log_eventf(s.name, "cannot watch its directory for changes (%s): it is looked at once a second",
             wd < 0 ? errno_text(errno).c_str() : "it is another service's directory too");
  s.wd = -1;
  if (!polled_) next_rescan_ = monotonic_ms() + kRescanMs;
  polled_ = true;
}

void Manager::remove_service(const std::string& name) {
  Service* s = find(name);
  if (s == nullptr) return;
  if (!root_gone_ && is_service_dir(root_fd_, name)) {
    // The name stands for a new directory now: watch that one.
    if (s->wd >= 0) wd_names_.erase(s->wd);
    watch_directory(*s);
    mark_dirty(*s);
    return;
  }
  if (s->pid > 0)
    log_eventf(name,
               "its directory was removed from the store: its process %d is left running "
               "and no longer watched",
               s->pid);
  else
    log_event(name, "removed from the store");
  unwatch(*s);
  if (s->wd >= 0) {
    (void)::inotify_rm_watch(inotify_.get(), s->wd);
    wd_names_.erase(s->wd);
  }
  // A stop under way cannot be finished in a directory that is gone: its purpose goes on.
  std::unique_ptr<Service::Stop> stop = std::move(s->stop);
  deadlines_.forget(name);
  services_.erase(name);
  if (stop) stop_done(name, stop->tag, stop->request, 0, 0, "");
  if (wave_.count(name) != 0 && wave_[name].state == Step::State::kWaiting) step_done(name, false);
  if (const auto it = stops_.find(name); it != stops_.end() && !it->second.issued) {
    it->second.issued = it->second.done = true;
    for (const std::string& d : it->second.dependencies)
      --stops_[d].dependents_left;
    issue_ready_stops();
  }
}

void Manager::on_inotify() {
  alignas(inotify_event) char buf[16384];
  std::vector<std::string> removed;
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(inotify_.get(), buf, sizeof buf); });
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const std::string file = ev->len > 0 ? std::string(ev->name) : std::string();
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        need_full_rescan_ = true;
        continue;
      }
      if (ev->wd == root_wd_) {
        if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) on_root_gone();
        if ((ev->mask & IN_IGNORED) != 0) root_wd_ = -1;
        if (file.empty() || file[0] == '.') continue;
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) (void)add_service(file);
        if ((ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) removed.push_back(file);
        continue;
      }
      const auto it = wd_names_.find(ev->wd);
      if (it == wd_names_.end()) continue;
      Service* s = find(it->second);
      if (s == nullptr) continue;
      if ((ev->mask & IN_IGNORED) != 0) {
        wd_names_.erase(it);
        s->wd = -1;
        removed.push_back(s->name);
        continue;
      }
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) removed.push_back(s->name);
      if (file == "status" || file == "pid") mark_dirty(*s);
    }
  }
  for (const std::string& name : removed)
    remove_service(name);
}

void Manager::on_root_gone() {
  if (root_gone_) return;
  root_gone_ = true;
  // Its descriptor names a directory that nobody can reach any more. vemod exits with a
  // failure, so that whoever runs it (its unit restarts it) starts one on what stands at the
  // path now; the services run on, and are found again there when their records are.
  log_eventf(kSelf,
             "the store root %s was removed or moved away: vemod exits, leaving its services "
             "running, so that a vemod started again manages what stands there then",
             opt_.store.c_str());
  std::vector<std::string> names;
  for (const auto& [name, s] : services_)
    names.push_back(name);
  for (const std::string& name : names)
    remove_service(name);
  polled_ = false;
  exit_code_ = 1;
  phase_ = Phase::kDone;
}

void Manager::mark_dirty(Service& s) {
  if (s.dirty) return;
  s.dirty = true;
  dirty_.push_back(s.name);
}

void Manager::rescan_dirty() {
  // Only what changed is looked at: a round costs nothing per service that did not.
  while (!dirty_.empty()) {
    std::vector<std::string> names = std::exchange(dirty_, {});
    for (const std::string& name : names)
      if (Service* s = find(name); s != nullptr && s->dirty) rescan(*s);
  }
}

void Manager::rescan(Service& s) {
  s.dirty = false;
  // A start of vemod's own is taken up from its result, with the pidfd the start hands back.
  if (s.life == Life::kStarting) return;
  const Recorded raw = read_recorded(root_fd_, s.name);
  if (s.pid > 0) {
    if (raw.live() && raw.pid > 0 && raw.pid != s.pid) {
      // The record names another process while the watched one lives: the record is what
      // counts, and the old process is no longer the service's.
      log_eventf(s.name, "the store now records pid %d instead of %d", raw.pid, s.pid);
      unwatch(s);
      pick_up(s, raw);
    }
    return;
  }
  if (!raw.live() || raw.pid <= 0) return;
  if (raw.pid == s.ended_pid && raw.stamp == s.ended_stamp) return;
  pick_up(s, raw);
}

// MARK: processes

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
  // Since when it runs: the pid file's time, taken when the record was read.
  const std::int64_t started = raw.stamp > 0 ? raw.stamp / 1000000000 : wall_seconds();
  // One that an earlier vemod started is vemod's as well: the same pid, the same start.
  s.ours = raw.pid == s.our_pid ||
           (initial_scan_ && s.history.managed_pid == raw.pid && s.history.started == started);
  s.history.managed_pid = s.ours ? raw.pid : 0;
  token_names_[s.token] = s.name;
  pid_names_[s.pid] = s.name;
  ++watched_;
  s.history.started = started;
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
  unwatch(s);
  on_event(s, Event::kEnded);
  s.history.started = 0;
  s.history.managed_pid = 0;
  s.history.last_exit = exit;
  s.history.core_dumped = core;
  // What it left in its session is ended before anything else starts there.
  end_leftovers(s, pid);
  if (s.stop) {
    s.stop_exit = exit;
    s.stop_core = core;
    end_stop(s);
  } else if (failure) {
    handle_failure(s, exit, core);
  } else if (!stopping) {
    log_eventf(s.name, "stopped: process %d %s", pid, ended_phrase(exit, core).c_str());
  }
  // A restart due at once is issued first; its own write records this end too.
  const std::int64_t restart = deadlines_.get(Due::kRestart, s.name);
  if (restart < 0 || restart > monotonic_ms()) save_history(s);
  mark_dirty(s); // a new process may be recorded already
}

void Manager::end_leftovers(Service& s, int sid) {
  std::string keep;
  if (read_param(s.name, "AppKeepSession", keep) && keep == "1") return;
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
  handle_failure(s, "unknown", false);
  save_history(s);
}

void Manager::handle_failure(Service& s, const std::string& exit, bool core) {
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
  const std::string what = ended_phrase(exit, core) + " (failure " + std::to_string(count) + ")";
  if (phase_ != Phase::kRunning) {
    log_eventf(s.name, "%s while vemod shuts down: no recovery action", what.c_str());
    return;
  }
  const int action = action_for(rec, count);
  switch (action) {
  case static_cast<int>(Action::kNone):
    log_eventf(s.name, "%s: no recovery action", what.c_str());
    break;
  case static_cast<int>(Action::kRestart): {
    const int delay = restart_throttle_ms(s.name);
    schedule_restart(s, now_ms + delay);
    s.history.next_restart = now + (delay + 999) / 1000;
    s.restart_backoff_ms = vemo::next_restart(delay, delay, 0).next_delay_ms;
    log_eventf(s.name, "%s: restart in %d ms", what.c_str(), delay);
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
    if (starts_in_flight_ > 0) return;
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

// MARK: starts and stops

void Manager::submit_start(Service& s, Purpose purpose, std::uint64_t request) {
  ++starts_in_flight_;
  on_event(s, Event::kStart);
  Job job;
  job.kind = JobKind::kStart;
  job.name = s.name;
  job.open_files = opt_.service_open_files;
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
  if (s != nullptr) on_event(*s, r.rc == 0 ? Event::kStarted : Event::kStartFailed);
  if (r.rc == 0) {
    started = true;
    if (s != nullptr) {
      s->our_pid = r.pid;
      if (restart) {
        ++s->history.restarts;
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
      log_eventf(name, "%s (pid %d)", restart ? "restarted" : "started", r.pid);
      save_history(*s);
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
  if (s != nullptr && purpose == Purpose::kWave && !started && wave_kind_ != Wave::kNone)
    ++wave_refused_;
  if (purpose == Purpose::kWave && wave_kind_ != Wave::kNone && wave_.count(name) != 0)
    step_done(name, started);
  if (purpose == Purpose::kRequest)
    finish_request(s, r.job.request, r.rc, r.error_code, r.error,
                   protocol::ok_reply_with_pid(r.pid));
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
  s->stop_exit.clear();
  s->stop_core = false;
  deadlines_.set(Due::kStopGrace, name, r.deadline_ms);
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
  if (stop.killed || s.stop_exit == "SIGKILL")
    how += ": it did not end within its grace and was killed with SIGKILL";
  else if (!s.stop_exit.empty() && s.stop_exit != "unknown")
    how += " (" + ended_phrase(s.stop_exit, s.stop_core) + ")";
  log_event(s.name, how);
}

void Manager::stop_done(const std::string& name, std::uint64_t tag, std::uint64_t request, int rc,
                        int code, const std::string& error) {
  Service* s = find(name);
  const auto purpose = static_cast<Purpose>(tag);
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
    const Settings st = read_settings(root_fd_, s.name);
    std::string refusal;
    if (st.ok && st.start_type == VEMO_START_DISABLED) {
      on_event(s, Event::kCancelled);
      log_event(s.name, "restart cancelled: the service is disabled");
    } else if (st.ok && !(refusal = dependency_refusal(st)).empty()) {
      on_event(s, Event::kCancelled);
      log_eventf(s.name, "restart cancelled: %s", refusal.c_str());
    } else {
      submit_start(s, Purpose::kRestart);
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
    const Settings dep = read_settings(root_fd_, d);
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
  s.history.next_restart = wall_seconds() + (delay + 999) / 1000;
  log_eventf(s.name, "%s failed: %s (tried again in %lld ms)", restart ? "restart" : "start",
             error.c_str(), static_cast<long long>(delay));
  save_history(s);
}

// MARK: boot and the delayed start

void Manager::begin_wave(Wave kind) {
  wave_.clear();
  wave_kind_ = kind;
  wave_started_ = wave_refused_ = 0;
  std::map<std::string, PlanService> store;
  std::vector<std::string> targets;
  for (const auto& [name, s] : services_) {
    const Settings st = read_settings(root_fd_, name);
    PlanService p;
    p.running = s->pid > 0;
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
  for (const auto& [name, step] : wave_)
    for (const std::string& a : step.after)
      wave_[a].dependents.push_back(name);
  std::vector<std::string> ready;
  for (const auto& [name, step] : wave_)
    if (step.after.empty()) ready.push_back(name);
  for (const std::string& name : ready)
    issue_step(name);
  if (wave_.empty()) finish_wave();
}

void Manager::issue_step(const std::string& name) {
  Step& step = wave_.at(name);
  Service* s = find(name);
  if (s == nullptr) {
    step_done(name, false);
    return;
  }
  step.state = Step::State::kStarting;
  last_start_issued_ = monotonic_ms();
  submit_start(*s, Purpose::kWave);
}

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
      if (dep.state != Step::State::kWaiting) continue;
      if (!ok) {
        ++wave_refused_;
        log_eventf(d, "not started: dependency %s did not start", done.c_str());
        dep.state = Step::State::kFailed;
        todo.emplace_back(d, false);
        continue;
      }
      const bool all = std::all_of(dep.after.begin(), dep.after.end(), [&](const std::string& a) {
        return wave_.at(a).state == Step::State::kStarted;
      });
      if (all) {
        dep.state = Step::State::kStarting;
        ready.push_back(d);
      }
    }
  }
  for (const std::string& d : ready)
    if (wave_.count(d) != 0) issue_step(d);
  const bool busy = std::any_of(wave_.begin(), wave_.end(), [](const auto& kv) {
    return kv.second.state == Step::State::kWaiting || kv.second.state == Step::State::kStarting;
  });
  if (!busy && wave_kind_ != Wave::kNone) finish_wave();
}

void Manager::finish_wave() {
  const Wave kind = wave_kind_;
  wave_kind_ = Wave::kNone;
  wave_.clear();
  if (kind != Wave::kBoot) return;
  log_eventf(kSelf, "ready (%d started, %d not started)", wave_started_, wave_refused_);
  (void)notify_.send("READY=1\nSTATUS=managing " + std::to_string(services_.size()) + " services");
  const std::int64_t from = last_start_issued_ >= 0 ? last_start_issued_ : monotonic_ms();
  delayed_due_ = from + std::int64_t{opt_.delayed_start_after_s} * 1000;
}

// MARK: shutdown

void Manager::on_signals() {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = retry_eintr([&] { return ::read(signal_fd_.get(), &info, sizeof info); });
    if (n != static_cast<ssize_t>(sizeof info)) return;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGTERM || sig == SIGINT) {
      begin_shutdown(sig);
    } else if (sig == SIGHUP) {
      log_event(kSelf, "SIGHUP: the store is read again");
      need_full_rescan_ = true;
    }
    // SIGCHLD only wakes the loop: every round reaps.
  }
}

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
    wave_kind_ = Wave::kNone;
    for (auto& [name, s] : services_)
      if (restart_scheduled(*s)) cancel_restart(*s, "restart cancelled: vemod shuts down");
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

void Manager::advance_shutdown() {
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
    phase_ = Phase::kStopping;
    issue_ready_stops();
  }
  if (phase_ == Phase::kStopping && stops_in_flight_ == 0) {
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
    const Settings st = read_settings(root_fd_, name);
    if (st.ok) deps[name] = st.dependencies;
  }
  for (auto& [name, node] : stops_) {
    std::set<std::string> seen{name};
    std::vector<std::string> todo = deps[name];
    while (!todo.empty()) {
      const std::string d = todo.back();
      todo.pop_back();
      if (!seen.insert(d).second) continue;
      if (stops_.count(d) != 0) {
        node.dependencies.push_back(d);
        continue;
      }
      const auto it = deps.find(d);
      if (it != deps.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
  for (auto& [name, node] : stops_)
    for (const std::string& d : node.dependencies)
      ++stops_[d].dependents_left;
}

void Manager::issue_ready_stops() {
  if (phase_ != Phase::kStopping) return;
  bool issued = false;
  for (auto& [name, node] : stops_) {
    if (node.issued || node.dependents_left > 0) continue;
    node.issued = true;
    issued = true;
    issue_stop(name);
  }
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
  ++stops_in_flight_;
  if (s == nullptr) {
    stop_done(name, static_cast<std::uint64_t>(Purpose::kStop), 0, 0, 0, "");
    return;
  }
  submit_stop(*s, Purpose::kStop, stop_signals_ >= 2 ? kHurriedGraceMs : 0);
}

void Manager::schedule_restart(Service& s, std::int64_t when) {
  deadlines_.set(Due::kRestart, s.name, when);
  on_event(s, Event::kScheduled);
}

void Manager::cancel_restart(Service& s, const char* why) {
  deadlines_.clear(Due::kRestart, s.name);
  on_event(s, Event::kCancelled);
  s.history.next_restart = 0;
  log_event(s.name, why);
  save_history(s);
}

void Manager::save_history(Service& s) {
  if (s.history == s.written) return;
  const int err = store_history(root_fd_, s.name, s.history);
  if (err == 0) {
    s.written = s.history;
    s.write_failed = false;
    return;
  }
  if (!s.write_failed)
    log_eventf(s.name, "cannot write %s: %s", kHistoryFile, errno_text(err).c_str());
  s.write_failed = true;
}

} // namespace vemod
