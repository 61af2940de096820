// vemod's view of the store: its services as directories appear, change and go.

#include <ctime>

#include "log.hpp"
#include "manager.hpp"
#include "manager_parts.hpp"
#include "platform/foundation/paths.hpp"
#include "recovery.hpp"

namespace vemod {
using namespace parts;

void Manager::initial_scan() {
  initial_scan_ = true;
  full_rescan();
  initial_scan_ = false;
  if (polled_) next_rescan_ = monotonic_ms() + kRescanMs;
  // A restart that an earlier vemod had scheduled when it was killed is still owed.
  const std::int64_t now = wall_seconds();
  timespec up{};
  (void)::clock_gettime(CLOCK_BOOTTIME, &up);
  const std::int64_t booted = now - static_cast<std::int64_t>(up.tv_sec) - 1;
  for (auto& [name, s] : services_) {
    if (s->history.start_limit_hit > 0 && s->history.start_limit_hit < booted) {
      // A start limit hit before the host booted: its cause (a disk not there, a network
      // down) may be gone with that boot, so the service is started as any other.
      s->history.start_limit_hit = 0;
      log_event(name, "its start limit was hit before the host booted: no longer failed");
      save_history(*s);
    }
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
  for (auto& [name, s] : services_) {
    s->settings.reset(); // events may have been lost
    s->page_record.reset();
  }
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
  flush_loop_log(*s);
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
      if (file == "status" || file == "pid") {
        s->page_record.reset();
        mark_dirty(*s);
      }
      if (file == vemo::file::kStartType || file == vemo::file::kDelayed ||
          file == vemo::file::kDependencies || file == vemo::file::kDisplayName ||
          file == vemo::file::kDescription)
        s->settings.reset();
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

} // namespace vemod
