// Readiness: a start that waits until its process says it is ready (READY=1 on the notify
// socket, or a line on its readiness pipe), and a reload that waits for READY=1 again.
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

#include "log.hpp"
#include "manager.hpp"
#include "manager_parts.hpp"

namespace vemod {
using namespace parts;

void Manager::open_notify_socket() {
  notify_open_ = notify_socket_.open();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kNotifyToken;
  if (notify_open_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, notify_socket_.fd(), &ev) != 0)
    notify_open_ = false;
  if (!notify_open_)
    log_eventf(kSelf, "no notify socket (%s): services that say when they are ready cannot start",
               errno_text(errno).c_str());
}

void Manager::wait_until_ready(Service& s, JobResult& r) {
  auto w = std::make_unique<Service::ReadyWait>();
  w->tag = r.job.tag;
  w->request = r.job.request;
  w->pid = r.pid;
  w->begun_ms = monotonic_ms();
  w->timeout_ms = r.readiness.timeout_ms;
  s.ready_timeout_ms = r.readiness.timeout_ms;
  s.ready_mode = r.readiness.mode;
  s.ready = false;
  if (r.ready_fd) {
    w->token = kReadyTokenBit | next_ready_token_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = w->token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, r.ready_fd.get(), &ev) != 0) {
      log_eventf(s.name, "cannot watch its readiness pipe: %s", errno_text(errno).c_str());
      w->token = 0;
    } else {
      ready_tokens_[w->token] = s.name;
      w->fd = std::move(r.ready_fd);
    }
  }
  deadlines_.set(Due::kReady, s.name, w->begun_ms + w->timeout_ms);
  s.ready_wait = std::move(w);
  if (s.ready_mode == ReadyMode::kNotify) take_early_notifications(s);
}

void Manager::close_ready_pipe(Service& s) {
  if (!s.ready_wait) return;
  if (s.ready_wait->fd)
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.ready_wait->fd.get(), nullptr);
  ready_tokens_.erase(s.ready_wait->token);
  s.ready_wait->fd.reset();
  s.ready_wait->token = 0;
}

void Manager::on_ready(Service& s) {
  s.ready = true;
  if (!s.ready_wait) return;
  deadlines_.clear(Due::kReady, s.name);
  close_ready_pipe(s);
  std::unique_ptr<Service::ReadyWait> w = std::move(s.ready_wait);
  if (!std::exchange(s.loop.quiet_ready, false)) // one more turn of a crash loop: counted
    log_eventf(s.name, "ready (pid %d, after %lld ms)", w->pid,
               static_cast<long long>(monotonic_ms() - w->begun_ms));
  start_over(&s, s.name, w->tag, w->request, true, 0, w->pid, 0, "");
}

void Manager::end_ready_wait(Service& s, const std::string& why) {
  if (!s.ready_wait) return;
  deadlines_.clear(Due::kReady, s.name);
  close_ready_pipe(s);
  std::unique_ptr<Service::ReadyWait> w = std::move(s.ready_wait);
  log_eventf(s.name, "not started: %s", why.c_str());
  start_over(&s, s.name, w->tag, w->request, false, -1, -1, VEMO_ERR_SYSTEM, why);
}

void Manager::on_ready_timeout(Service& s) {
  if (!s.ready_wait || s.pid <= 0) return;
  const int ms = s.ready_wait->timeout_ms;
  end_ready_wait(s, "it was not ready within " + std::to_string(ms) + " ms: it is stopped");
  // Its end counts as a failure once the stop is over. During a shutdown its turn to stop comes
  // with the others'.
  if (phase_ != Phase::kRunning) return;
  s.not_ready_ms = ms;
  if (s.life == Life::kUp) {
    ++requests_in_flight_;
    submit_stop(s, Purpose::kNotReady, 0);
  }
}

void Manager::on_ready_fd(std::uint64_t token) {
  const auto it = ready_tokens_.find(token);
  if (it == ready_tokens_.end()) return;
  Service* s = find(it->second);
  if (s == nullptr || !s->ready_wait || !s->ready_wait->fd) return;
  char buf[512];
  const ssize_t n = retry_eintr([&] { return ::read(s->ready_wait->fd.get(), buf, sizeof buf); });
  if (n < 0) return; // nothing yet
  if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find('\n') == std::string_view::npos)
    return; // a line begun: ready once it ends
  if (n > 0) {
    on_ready(*s);
    return;
  }
  // End of file without a line: it closed the descriptor and will never say. It is not ready
  // until the timeout says otherwise; the pipe is no longer watched.
  log_eventf(s->name, "closed its readiness descriptor without writing a line");
  close_ready_pipe(*s);
}

void Manager::on_notifications() {
  const std::int64_t now = monotonic_ms();
  for (Notification& n : notify_socket_.receive()) {
    // Only the main process of a service, or one in the session it leads, speaks for it: the
    // kernel tells the sender.
    Service* s = by_pid(n.pid);
    const pid_t sid = s != nullptr ? 0 : ::getsid(n.pid);
    if (s == nullptr && sid > 0) s = by_pid(sid);
    if (s != nullptr && s->ready_mode == ReadyMode::kNotify) {
      apply_notification(*s, n);
    } else if (starts_in_flight_ > 0) {
      // A service may speak before vemod has taken up its start: kept until the start is.
      early_notes_.push_back({n.pid, sid > 0 ? static_cast<int>(sid) : 0, now, std::move(n)});
    } else {
      ignore_notification(n.pid);
    }
  }
  // What no start took up within a while came from no process of a service that says so.
  while (!early_notes_.empty() &&
         (early_notes_.front().at_ms < now - kEarlyNoteMs || early_notes_.size() > kEarlyNotes)) {
    ignore_notification(early_notes_.front().pid);
    early_notes_.pop_front();
  }
}

void Manager::ignore_notification(int pid) {
  log_eventf(kSelf,
             "a notification from pid %d, which is no process of a service that says when it "
             "is ready, is ignored",
             pid);
}

void Manager::take_early_notifications(Service& s) {
  for (auto it = early_notes_.begin(); it != early_notes_.end();) {
    if (it->pid == s.pid || it->sid == s.pid) {
      const Notification n = std::move(it->note);
      it = early_notes_.erase(it);
      apply_notification(s, n);
      if (s.ready_mode != ReadyMode::kNotify) return; // it ended meanwhile
    } else {
      ++it;
    }
  }
}

void Manager::apply_notification(Service& s, const Notification& n) {
  if (n.main_pid && *n.main_pid != s.pid)
    log_eventf(s.name, "MAINPID=%lld is refused: vemod watches the process it started (pid %d)",
               *n.main_pid, s.pid);
  if (n.status) s.status_text = *n.status;
  if (n.stopping) log_event(s.name, "it says it is stopping");
  if (n.reloading) {
    s.ready = false;
    if (s.reload == Service::Reload::kSignalled) s.reload = Service::Reload::kReloading;
  }
  if (!n.ready) return;
  if (s.ready_wait) {
    on_ready(s);
    return;
  }
  s.ready = true;
  if (s.reload == Service::Reload::kReloading) {
    s.reload = Service::Reload::kReady;
    if (s.reload_request != 0) reload_done(s);
  }
}

void Manager::reload_done(Service& s) {
  deadlines_.clear(Due::kReload, s.name);
  const std::uint64_t request = std::exchange(s.reload_request, 0);
  s.reload = Service::Reload::kNone;
  log_event(s.name, "reloaded: it is ready again");
  finish_request(&s, request, 0, 0, "", protocol::ok_reply());
}

void Manager::on_reload_timeout(Service& s) {
  if (s.reload_request == 0) return;
  const std::uint64_t request = std::exchange(s.reload_request, 0);
  s.reload = Service::Reload::kNone;
  const std::string why = "it did not say READY=1 after RELOADING=1 within " +
                          std::to_string(s.ready_timeout_ms) + " ms of its reload signal";
  log_eventf(s.name, "reload: %s", why.c_str());
  finish_request(&s, request, -1, VEMO_ERR_SYSTEM, why, "");
}

void Manager::forget_readiness(Service& s) {
  if (s.ready_wait) end_ready_wait(s, "it ended before it was ready");
  if (s.reload_request != 0) {
    deadlines_.clear(Due::kReload, s.name);
    const std::uint64_t request = std::exchange(s.reload_request, 0);
    finish_request(&s, request, -1, VEMO_ERR_WRONG_STATE, "it ended during its reload", "");
  }
  s.ready_mode = ReadyMode::kNone;
  s.ready = false;
  s.reload = Service::Reload::kNone;
  s.status_text.clear();
}

} // namespace vemod
