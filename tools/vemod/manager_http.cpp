// The status page's side of the loop: its server's thread asks for a snapshot through an
// eventfd, and the loop takes one, as the control socket's status reply would tell it.
#include <sys/epoll.h>
#include <unistd.h>

#include <vemo/vemo.h>

#include "log.hpp"
#include "manager.hpp"

namespace vemod {

void Manager::open_http() {
  if (!opt_.http) return;
  const HttpAddress& a = *opt_.http;
  const std::string where = (a.v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
  std::string error;
  http_ = HttpServer::start(a, error);
  if (!http_) {
    // The services matter more than their page: vemod goes on without it.
    log_eventf(kSelf, "no status page: cannot listen on %s: %s", where.c_str(), error.c_str());
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kHttpToken;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, http_->wake_fd(), &ev) != 0) {
    log_eventf(kSelf, "no status page: %s", errno_text(errno).c_str());
    http_.reset();
    return;
  }
  log_eventf(kSelf, "status page on http://%s/", where.c_str());
}

void Manager::on_http() {
  HttpServer::Wanted wanted;
  if (!http_ || !http_->take_wanted(wanted)) return;
  // A service's own page shows its settings as they are now: the parameters have no watch.
  for (const std::string& name : wanted.fresh)
    if (Service* s = find(name)) s->settings.reset();
  auto snap = std::make_shared<page::Snapshot>();
  snap->taken = wall_seconds();
  snap->vemod_started = started_wall_;
  snap->vemod_pid = static_cast<int>(::getpid());
  snap->store = opt_.store;
  snap->version = vemo_version();
  auto statuses = every_status(true);
  snap->services.reserve(statuses.size());
  for (auto& [s, st] : statuses) {
    page::ServiceView v;
    // Readiness as the status reply tells it: known while the process runs.
    v.ready = st.ready.value_or(false);
    v.status_text = st.status_text;
    v.status = std::move(st);
    v.settings = settings_of(*s);
    v.recent = s->history.recent;
    v.failures_seen = s->failures_seen;
    v.restart_scheduled = restart_scheduled(*s);
    snap->services.push_back(std::move(v));
  }
  http_->publish(std::move(snap), wanted.ticket);
}

} // namespace vemod
