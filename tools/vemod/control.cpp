// vemod's control socket, <root>/.vemod.sock: requests of root, the store's owner and vemod's
// own user, one JSON line each, answered in order on each connection. Whatever blocks (a start,
// a stop's grace, a service's lock) runs on the workers, and its reply is written when the
// result comes back; nothing a client sends or fails to read holds up the loop, and what vemod
// keeps of a connection is bounded.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vemo/vemo.h>

#include "log.hpp"
#include "manager.hpp"
#include "service_params.hpp"

namespace vemod {
namespace {

constexpr const char* kSocketFile = ".vemod.sock";
constexpr std::size_t kMaxClients = 64;         // connections open at once; more are closed
constexpr std::int64_t kLineTimeoutMs = 10000;  // a line begun must be whole within this
constexpr std::int64_t kWriteStallMs = 10000;   // queued output that does not move is given up
constexpr std::size_t kOutputHigh = 256 * 1024; // no further request is read above this
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::int64_t kAcceptPauseMs = 1000;  // after the descriptors ran out
constexpr std::size_t kRequestThreads = 16;    // pause, continue and reload: each is short
constexpr std::size_t kDrainMax = 1024 * 1024; // read and dropped before a refused client goes

using protocol::Op;

// How a client's requests show in the log.
std::string peer_text(unsigned uid, int pid) {
  return "uid " + std::to_string(uid) + ", pid " + std::to_string(pid);
}

} // namespace

// MARK: the socket

void Manager::open_control_socket() {
  struct stat root {};
  if (::fstat(root_fd_, &root) != 0) {
    log_eventf(kSelf, "no control socket: cannot look at the store root: %s",
               errno_text(errno).c_str());
    return;
  }
  owner_uid_ = root.st_uid;
  // Only a socket is taken for one that an earlier vemod left behind (vemod holds the manager
  // lock, so none serves it); a link or any other file in its place is left alone.
  struct stat old {};
  if (::fstatat(root_fd_, kSocketFile, &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      log_eventf(kSelf, "no control socket: %s/%s is no socket, and is left as it is",
                 opt_.store.c_str(), kSocketFile);
      return;
    }
    if (::unlinkat(root_fd_, kSocketFile, 0) != 0 && errno != ENOENT) {
      log_eventf(kSelf, "no control socket: cannot remove the old %s/%s: %s", opt_.store.c_str(),
                 kSocketFile, errno_text(errno).c_str());
      return;
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    log_eventf(kSelf, "no control socket: %s", errno_text(errno).c_str());
    return;
  }
  // Bound through the root's own descriptor: the root's path may be longer than sun_path holds
  // (108 bytes), and the name resolves to the very directory whose lock vemod holds, whatever
  // has been renamed since. fchdir would do as well, but the working directory is the whole
  // process's, and the workers' threads may be in a library call that builds paths from it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(root_fd_) + "/" + kSocketFile;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1); // 40 bytes at most
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    log_eventf(kSelf, "no control socket: cannot bind %s/%s: %s", opt_.store.c_str(), kSocketFile,
               errno_text(errno).c_str());
    return;
  }
  // Private before it listens: until then no connection can be made.
  struct stat made {};
  if (::fchmodat(root_fd_, kSocketFile, 0600, 0) != 0 ||
      ::fstatat(root_fd_, kSocketFile, &made, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(made.st_mode) || ::listen(fd.get(), 128) != 0) {
    log_eventf(kSelf, "no control socket: cannot set up %s/%s: %s", opt_.store.c_str(), kSocketFile,
               errno_text(errno).c_str());
    (void)::unlinkat(root_fd_, kSocketFile, 0);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenToken;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    log_eventf(kSelf, "no control socket: %s", errno_text(errno).c_str());
    (void)::unlinkat(root_fd_, kSocketFile, 0);
    return;
  }
  socket_ino_ = made.st_ino;
  listen_ = std::move(fd);
}

void Manager::close_control_socket() {
  clients_.clear();
  if (!listen_) return;
  listen_.reset();
  // Removed only while it is still the one vemod made.
  struct stat st {};
  if (::fstatat(root_fd_, kSocketFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_ino == socket_ino_)
    (void)::unlinkat(root_fd_, kSocketFile, 0);
}

void Manager::on_accept() {
  for (;;) {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection would wake the loop at once again: accepting pauses.
        log_eventf(kSelf, "cannot accept a control connection: %s", errno_text(errno).c_str());
        epoll_event ev{};
        ev.data.u64 = kListenToken;
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
        accept_due_ = monotonic_ms() + kAcceptPauseMs;
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    if (cred.uid != 0 && cred.uid != owner_uid_ && cred.uid != ::geteuid()) {
      log_eventf(kSelf,
                 "refused a control connection of %s: only root, the store's owner and vemod's "
                 "own user may use it",
                 peer_text(cred.uid, cred.pid).c_str());
      continue;
    }
    if (clients_.size() >= kMaxClients) {
      if (!too_many_logged_)
        log_eventf(kSelf, "%zu control connections are open: new ones are closed at once",
                   kMaxClients);
      too_many_logged_ = true;
      continue;
    }
    auto c = std::make_unique<Client>();
    c->id = next_client_++;
    c->uid = cred.uid;
    c->pid = cred.pid;
    c->fd = std::move(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kClientTokenBit | c->id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) continue;
    c->events = EPOLLIN;
    Client& added = *c;
    clients_.emplace(added.id, std::move(c));
    // A client sends its first line as soon as it has connected: it is usually there already,
    // and is served now rather than a round of the loop later.
    serve(added);
  }
}

// MARK: connections

bool Manager::may_read(const Client& c) const {
  return !c.eof && !c.closing && !c.dead && !c.waiting && c.out.size() < kOutputHigh &&
         c.in.find('\n') == std::string::npos && c.in.size() <= protocol::kMaxLine;
}

void Manager::on_client(std::uint64_t id, std::uint32_t events) {
  const auto it = clients_.find(id);
  if (it == clients_.end() || it->second->dead) return;
  Client& c = *it->second;
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 && !c.hup) {
    // Gone: what it sent is still served, and read without epoll, which would report the
    // hang-up at every round.
    c.hup = true;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.events = 0;
  }
  if ((events & EPOLLOUT) != 0) flush(c);
  serve(c);
}

void Manager::pull(Client& c) {
  char buf[kReadChunk];
  for (int round = 0; round < 4 && may_read(c); ++round) {
    const ssize_t n = retry_eintr([&] { return ::read(c.fd.get(), buf, sizeof buf); });
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A peer that hung up has nothing more to come, whatever the read says.
    if (n == 0 || c.hup || (errno != EAGAIN && errno != EWOULDBLOCK)) c.eof = true;
    return;
  }
}

void Manager::serve(Client& c) {
  for (;;) {
    if (c.hup) c.out.clear(); // nobody reads it
    pull(c);
    std::size_t pos = 0;
    while (!c.dead && !c.closing && !c.waiting && c.out.size() < kOutputHigh) {
      const std::size_t nl = c.in.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? c.in.size() : nl;
      if (end - pos > protocol::kMaxLine) {
        c.out +=
            protocol::error_reply(protocol::kErrLineTooLong,
                                  "request line longer than " + std::to_string(protocol::kMaxLine) +
                                      " bytes: the connection is closed");
        c.closing = true;
        pos = c.in.size();
        break;
      }
      // The last line of a client that has finished sending counts without its line feed.
      if (nl == std::string::npos && !(c.eof && pos < c.in.size())) break;
      const std::string_view line(c.in.data() + pos, end - pos);
      pos = nl == std::string::npos ? c.in.size() : nl + 1;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue; // blank
      handle_line(c, line);
    }
    c.in.erase(0, pos);
    // A peer that hung up sends no more events: what it left is read here until it is served.
    if (!c.hup || c.waiting || c.closing || c.dead || (c.eof && c.in.empty())) break;
  }
  if (c.closing) c.in.clear();
  if (c.eof && !c.waiting && c.in.empty()) c.closing = true;
  const bool partial = !c.in.empty() && !c.waiting && c.in.find('\n') == std::string::npos;
  if (!partial)
    c.line_due = -1;
  else if (c.line_due < 0)
    c.line_due = monotonic_ms() + kLineTimeoutMs;
  flush(c);
  update_client(c);
}

void Manager::flush(Client& c) {
  if (c.dead) return;
  if (c.hup) c.out.clear(); // nobody reads it
  const std::size_t before = c.out.size();
  std::size_t done = 0;
  while (done < c.out.size()) {
    const ssize_t n = retry_eintr([&] {
      return ::send(c.fd.get(), c.out.data() + done, c.out.size() - done,
                    MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Reset by the peer: its output goes, its requests under way still finish.
      c.hup = true;
      c.out.clear();
      done = 0;
    }
    break;
  }
  c.out.erase(0, done);
  if (c.out.empty())
    c.write_due = -1;
  else if (c.write_due < 0 || c.out.size() < before)
    c.write_due = monotonic_ms() + kWriteStallMs;
  if (c.out.empty() && c.closing) c.dead = true;
  if (c.hup && c.eof && !c.waiting) c.dead = true;
}

void Manager::update_client(Client& c) {
  if (c.dead || c.hup) return;
  const std::uint32_t want =
      (may_read(c) ? std::uint32_t{EPOLLIN} : 0U) | (c.out.empty() ? 0U : std::uint32_t{EPOLLOUT});
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = kClientTokenBit | c.id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) == 0) c.events = want;
}

void Manager::sweep_clients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = *it->second;
    if (!c.dead) {
      ++it;
      continue;
    }
    // What it sent and vemod did not read would have its side of the connection reset, and
    // a last reply (a line too long) lost in the reset: that much is read and dropped first.
    if (c.closing && !c.hup) {
      char buf[kReadChunk];
      for (std::size_t drained = 0; drained < kDrainMax;) {
        const ssize_t n = retry_eintr([&] { return ::read(c.fd.get(), buf, sizeof buf); });
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    }
    it = clients_.erase(it); // closing the descriptor takes it out of epoll too
  }
  if (clients_.size() < kMaxClients) too_many_logged_ = false;
}

void Manager::client_timers(std::int64_t now) {
  if (accept_due_ >= 0 && accept_due_ <= now && listen_) {
    accept_due_ = -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenToken;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
  }
  for (auto& [id, c] : clients_) {
    if (c->dead) continue;
    if (c->line_due >= 0 && c->line_due <= now) {
      log_eventf(kSelf, "a control connection of %s sent half a request and stalled: closed",
                 peer_text(c->uid, c->pid).c_str());
      c->dead = true;
    } else if (c->write_due >= 0 && c->write_due <= now) {
      log_eventf(kSelf, "a control connection of %s does not read its replies: closed",
                 peer_text(c->uid, c->pid).c_str());
      c->dead = true;
    }
  }
}

void Manager::send_reply(std::uint64_t client, const std::string& text) {
  const auto it = clients_.find(client);
  if (it == clients_.end() || it->second->dead) return; // gone: the job's effect stands
  Client& c = *it->second;
  c.waiting = false;
  c.out += text;
  serve(c); // the lines that waited for this reply
}

// MARK: requests

void Manager::handle_line(Client& c, std::string_view line) {
  protocol::Request req;
  protocol::Error err;
  if (!protocol::parse_request(line, req, err)) {
    c.out += protocol::error_reply(err.code, err.message);
    return;
  }
  handle_request(c, req);
}

Manager::Service* Manager::request_target(Client& c, const std::string& name) {
  if (Service* s = find(name)) return s;
  // New in the store, and its event not read yet; or no service vemod may run.
  if (!root_gone_ && is_service_dir(root_fd_, name))
    if (Service* s = add_service(name)) {
      rescan(*s);
      return s;
    }
  std::string message;
  int code = VEMO_ERR_NOT_FOUND;
  if (vemo_service_status(name.c_str()) < 0 && vemo_last_error_code() != VEMO_ERR_NONE) {
    code = vemo_last_error_code();
    message = vemo_last_error();
  }
  if (code == VEMO_ERR_NOT_FOUND || message.empty()) {
    code = VEMO_ERR_NOT_FOUND;
    message = "service not found: " + name;
  }
  c.out += protocol::error_reply(code, message);
  return nullptr;
}

void Manager::handle_request(Client& c, const protocol::Request& req) {
  if (req.op == Op::kStatus) {
    status_request(c, req);
    return;
  }
  const std::string& name = *req.name;
  if (phase_ != Phase::kRunning) {
    c.out += protocol::error_reply(protocol::kErrShuttingDown,
                                   "vemod is shutting down: nothing is started or stopped now");
    return;
  }
  Service* s = request_target(c, name);
  if (s == nullptr) return;
  flush_loop_log(*s); // a request is an event of its own, after what a crash loop counted
  if (req.op == Op::kResetFailed) {
    reset_failed(c, *s);
    return;
  }
  s->held_by_dependency = false; // a request decides for it now
  // An end that the loop has not dealt with yet is dealt with first: the request acts on what
  // is so now.
  if (s->pid > 0 && has_ended(s->pidfd.get())) on_process_end(*s);
  if (req.op == Op::kStart && s->life == Life::kUp) {
    // Refused as the library refuses it, with no job for it.
    c.out += protocol::error_reply(VEMO_ERR_WRONG_STATE, "service already running");
    return;
  }
  const auto step = wave_.find(name);
  const bool in_wave = step != wave_.end() && (step->second.state == Step::State::kWaiting ||
                                               step->second.state == Step::State::kStarting);
  if (s->life == Life::kStarting || s->life == Life::kStopping || s->request != 0 || in_wave) {
    const char* who = s->request != 0 ? "another request" : in_wave ? "the boot" : "vemod";
    c.out +=
        protocol::error_reply(protocol::kErrBusy, "busy: " + std::string(who) + " is working on " +
                                                      name + ": try again when it is done");
    return;
  }
  Job job;
  job.name = name;
  job.request = c.id;
  job.tag = static_cast<std::uint64_t>(Purpose::kRequest);
  switch (req.op) {
  case Op::kStart:
  case Op::kStop:
  case Op::kRestart:
    // vemod's own start or stop: a restart it had scheduled is no longer wanted.
    if (restart_scheduled(*s))
      cancel_restart(*s, "restart cancelled: a control request acts on it");
    break;
  case Op::kPause: job.kind = JobKind::kPause; break;
  case Op::kContinue: job.kind = JobKind::kContinue; break;
  case Op::kReload: {
    job.kind = JobKind::kReload;
    s->reload = Service::Reload::kSignalled;
    job.sig = SIGHUP;
    std::string value;
    if (read_param(name, "AppReloadSignal", value)) {
      job.sig = vemo_tools::parse_reload_signal(value);
      if (job.sig == 0) {
        c.out += protocol::error_reply(VEMO_ERR_BAD_DATA,
                                       "its parameter AppReloadSignal names no signal: " + value);
        return;
      }
    }
    break;
  }
  case Op::kStatus:
  case Op::kResetFailed: break; // answered before
  }
  log_eventf(name, "%s requested (%s)", std::string(protocol::op_name(req.op)).c_str(),
             peer_text(c.uid, c.pid).c_str());
  s->request = c.id;
  c.waiting = true;
  if (req.op == Op::kStart) {
    submit_start(*s, Purpose::kRequest, c.id);
    return;
  }
  ++requests_in_flight_;
  if (req.op == Op::kStop || req.op == Op::kRestart) {
    submit_stop(*s, req.op == Op::kStop ? Purpose::kRequest : Purpose::kRequestRestart,
                req.grace_ms, c.id);
    return;
  }
  workers_->submit(std::move(job), kRequestThreads);
}

void Manager::reset_failed(Client& c, Service& s) {
  // Answered at once: nothing is started or stopped, and the history is written later.
  const bool failed = s.history.start_limit_hit > 0;
  const long long failures = s.history.failures;
  clear_start_limit(s);
  s.history.failures = 0;
  s.last_failure_ms = -1;
  deadlines_.clear(Due::kReset, s.name);
  save_history(s);
  log_eventf(s.name, "reset-failed requested (%s): %s%s", peer_text(c.uid, c.pid).c_str(),
             failed ? "no longer failed by its start limit, " : "",
             failures > 0 ? "the failure count is back to 0" : "its failure count was 0");
  c.out += protocol::ok_reply();
}

void Manager::finish_request(Service* s, std::uint64_t request, int rc, int code,
                             const std::string& error, const std::string& ok_text) {
  if (s != nullptr && s->request == request) s->request = 0;
  if (request == 0) return;
  send_reply(request, rc == 0 ? ok_text : protocol::error_reply(code, error));
}

void Manager::on_control_result(const JobResult& r) {
  --requests_in_flight_;
  Service* s = find(r.job.name);
  if (s != nullptr) {
    mark_dirty(*s);
    if (r.rc == 0 && r.job.kind == JobKind::kPause) log_event(s->name, "paused");
    if (r.rc == 0 && r.job.kind == JobKind::kContinue) log_event(s->name, "continued");
    if (r.rc == 0 && r.job.kind == JobKind::kReload)
      log_eventf(s->name, "sent %s to reload", signal_name(r.job.sig).c_str());
    if (r.rc == 0 && r.job.kind == JobKind::kReload && s->ready_mode == ReadyMode::kNotify &&
        s->pid > 0 && r.job.request != 0) {
      // The reply waits for READY=1 after RELOADING=1, as systemd's notify-reload has it.
      s->reload_request = r.job.request;
      if (s->reload == Service::Reload::kReady) {
        reload_done(*s); // it said so before the signal's result came back
      } else {
        deadlines_.set(Due::kReload, s->name, monotonic_ms() + s->ready_timeout_ms);
      }
      return;
    }
    if (r.rc != 0)
      log_eventf(s->name, "%s failed: %s",
                 r.job.kind == JobKind::kPause      ? "pause"
                 : r.job.kind == JobKind::kContinue ? "continue"
                                                    : "reload",
                 r.error.c_str());
  }
  finish_request(s, r.job.request, r.rc, r.error_code, r.error, protocol::ok_reply());
}

// MARK: status

protocol::ServiceStatus Manager::status_of(Service& s, int status) {
  return status_of(s, status,
                   status == VEMO_SERVICE_STOPPED || status < 0 ? Recorded{}
                                                                : read_recorded(root_fd_, s.name));
}

protocol::ServiceStatus Manager::status_of(Service& s, int status, const Recorded& raw) {
  protocol::ServiceStatus st;
  st.name = s.name;
  st.status = status;
  st.status_string = vemo_status_to_string(status);
  const History& h = s.history;
  st.restarts = h.restarts;
  st.failures = h.failures;
  if (h.last_exit != "none") st.last_exit = h.last_exit;
  st.core_dumped = h.core_dumped;
  if (h.last_failure > 0) st.last_failure = h.last_failure;
  if (h.next_restart > 0) st.next_restart = h.next_restart;
  if (h.start_limit_hit > 0) st.start_limit_hit = h.start_limit_hit;
  if (status == VEMO_SERVICE_STOPPED || status < 0 || raw.pid <= 0) return st;
  st.pid = raw.pid;
  if (s.pid == raw.pid) {
    st.ready = s.ready;
    if (!s.status_text.empty()) st.status_text = s.status_text;
  }
  // As vemoctl tells it: the pid file's time, or vemod's own record when that is later.
  std::int64_t started = raw.stamp / 1000000000;
  if (s.pid == raw.pid && h.started > started) started = h.started;
  if (started > 0) {
    st.started = started;
    st.uptime_seconds = std::max<std::int64_t>(0, wall_seconds() - started);
  }
  return st;
}

void Manager::status_request(Client& c, const protocol::Request& req) {
  // An end that the loop has not dealt with yet is dealt with first: the library's status
  // would record it as a stop, and vemod would no longer see the failure. Only the services
  // whose status is read are looked at: every vemoctl verb asks the status of its one service
  // first, and a look at every pidfd would cost it a system call for each service.
  const auto see_to_end = [&](Service& s) {
    if (s.pid > 0 && has_ended(s.pidfd.get())) on_process_end(s);
  };
  std::vector<protocol::ServiceStatus> out;
  if (req.name) {
    Service* s = request_target(c, *req.name);
    if (s == nullptr) return;
    see_to_end(*s);
    const int status = vemo_service_status(s->name.c_str());
    if (status < 0) {
      const int code = vemo_last_error_code();
      c.out += protocol::error_reply(code != VEMO_ERR_NONE ? code : VEMO_ERR_BAD_DATA,
                                     code != VEMO_ERR_NONE ? std::string(vemo_last_error())
                                                           : "status file unreadable");
      return;
    }
    out.push_back(status_of(*s, status));
  } else {
    for (auto& [s, st] : every_status())
      out.push_back(std::move(st));
  }
  c.out += protocol::status_reply(out);
}

std::vector<std::pair<Manager::Service*, protocol::ServiceStatus>>
Manager::every_status(bool for_page) {
  if (!for_page)
    for (auto& [name, s] : services_)
      if (s->pid > 0 && has_ended(s->pidfd.get())) on_process_end(*s);
  std::vector<std::pair<Service*, protocol::ServiceStatus>> out;
  out.reserve(services_.size());
  for (auto& [name, s] : services_) {
    // A name that is no UTF-8 has no JSON string: it is left out, as in the library's lists.
    if (!protocol::is_utf8(name)) continue;
    // The record of a process that vemod watches, and that has not ended, stands as it is:
    // the library's look at it (its directory, its files again and the process's /proc entry)
    // would find the same, and costs a store of a thousand services tens of milliseconds.
    const bool keep = for_page && s->wd >= 0;
    if (!keep || !s->page_record) {
      s->page_record = read_recorded(root_fd_, name);
    }
    const Recorded raw = *s->page_record;
    if (!keep) s->page_record.reset();
    const bool settled =
        (raw.live() && s->pid > 0 && raw.pid == s->pid) || raw.status == VEMO_SERVICE_STOPPED;
    out.emplace_back(s.get(),
                     status_of(*s, settled ? raw.status : vemo_service_status(name.c_str()), raw));
  }
  return out;
}

} // namespace vemod
