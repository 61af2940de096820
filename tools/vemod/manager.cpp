// The manager's loop: its events, its timers, and the table of a service's life.
#include "manager.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include "log.hpp"
#include "manager_parts.hpp"

namespace vemod {
using namespace parts;
namespace {

constexpr std::uint64_t kSignalToken = 1;
constexpr std::uint64_t kInotifyToken = 2;
constexpr std::uint64_t kWorkersToken = 3;
constexpr std::uint64_t kFirstPidToken = 16;

} // namespace

Manager::Manager(Options options, int root_fd, Notifier notifier)
    : opt_(std::move(options)), root_fd_(root_fd), notify_(std::move(notifier)),
      next_token_(kFirstPidToken), workers_(std::make_unique<Workers>()),
      started_wall_(wall_seconds()) {}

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
  open_notify_socket();
  open_http();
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
  http_.reset();
  workers_->shut_down();
  close_control_socket();
  write_all_histories();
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
    } else if (token == kHttpToken) {
      on_http();
    } else if ((token & kClientTokenBit) != 0) {
      on_client(token & ~kClientTokenBit, events[i].events);
    } else if (token == kNotifyToken) {
      on_notifications();
    } else if ((token & kReadyTokenBit) != 0) {
      on_ready_fd(token);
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
    case Due::kReady: on_ready_timeout(*s); break;
    case Due::kReload: on_reload_timeout(*s); break;
    case Due::kLoopLog: on_loop_log_due(*s); break;
    case Due::kHistory:
      // While the shutdown stops, writes would hold up the next stops: they wait for its end.
      if (phase_ == Phase::kStopping)
        deadlines_.set(Due::kHistory, name, now + kHistoryHoldMs);
      else
        write_history(*s);
      break;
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
  // A stop, a start that failed and a restart no longer wanted break a crash loop's run: what
  // it counted is logged before the line of that event.
  if (e == Event::kStop || e == Event::kStartFailed || e == Event::kCancelled) flush_loop_log(s);
  s.life = next;
}

void Manager::save_history(Service& s) {
  // Written a little later, not at once: a write replaces the file, which on ext4 flushes its
  // data first (up to 2 ms), and no reply waits for that; and the changes of a service that
  // ends and restarts at once go out in one write.
  if (s.history == s.written || deadlines_.get(Due::kHistory, s.name) >= 0) return;
  deadlines_.set(Due::kHistory, s.name, monotonic_ms() + kHistoryHoldMs);
}

const Settings& Manager::settings_of(Service& s) {
  // A directory that is not watched may change unseen: read each time.
  if (!s.settings || s.wd < 0) s.settings = read_settings(root_fd_, s.name);
  return *s.settings;
}

void Manager::write_all_histories() {
  std::vector<Service*> due;
  for (auto& [name, s] : services_) {
    deadlines_.clear(Due::kHistory, name);
    if (s->history != s->written) due.push_back(s.get());
  }
  // Each write waits for the file system to flush the new file before its rename: many run at
  // once, so that vemod's exit after a thousand stops does not wait for each in turn.
  std::vector<int> errors(due.size(), 0);
  const std::size_t threads = std::min<std::size_t>(kJobThreads, (due.size() + 31) / 32);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < due.size(); i += threads)
        errors[i] = store_history(root_fd_, due[i]->name, due[i]->history);
    });
  for (std::size_t i = 0; i < due.size(); i += std::max<std::size_t>(threads, 1))
    errors[i] = store_history(root_fd_, due[i]->name, due[i]->history);
  for (std::thread& t : pool)
    t.join();
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (errors[i] == 0)
      due[i]->written = due[i]->history;
    else
      log_eventf(due[i]->name, "cannot write %s: %s", kHistoryFile, errno_text(errors[i]).c_str());
  }
}

void Manager::write_history(Service& s) {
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
