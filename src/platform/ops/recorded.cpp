// The process that a service's pid file records, and the only ways control signals it.
#include "platform/ops/recorded.hpp"

#include <csignal>

#include <unistd.h>

#include "core/limits.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/ops/dispatcher.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/supervisor.hpp"

namespace vemo {
namespace {

constexpr int kDispatchEndMarginMs = 1000; // the run's last store writes, after its child

bool is_own_process(int pid) noexcept { return pid == static_cast<int>(::getpid()); }

// Whether pid may be signalled as the recorded process, with a pidfd of it in pidfd when the
// kernel gives one. The pidfd is opened before the identity is checked, so a pid handed to
// another process after the check is never signalled.
bool open_if_recorded(const ServiceDir& dir, int pid, UniqueFd& pidfd) noexcept {
  if (!may_signal(pid)) return false;
  pidfd.reset(open_pidfd(pid));
  return dir.is_recorded_process(pid);
}

} // namespace

void end_recorded_process(const ServiceDir& dir, int pid, int grace_ms) noexcept {
  if (is_own_process(pid)) {
    // The dispatcher's child ends within the run's own grace, then the run writes the store.
    if (dispatched_here(dir.name())) (void)stop_dispatch_here(grace_ms + kDefaultGraceMs +
                                                              kDispatchEndMarginMs);
    return;
  }
  // Without a pidfd (an old kernel) the pid alone is used, as it always was.
  UniqueFd pidfd;
  if (open_if_recorded(dir, pid, pidfd)) terminate_and_reap(pid, pidfd.get(), grace_ms);
}

void signal_recorded_process(const ServiceDir& dir, int pid, int sig) noexcept {
  if (is_own_process(pid)) {
    const int child = dispatched_here(dir.name()) ? supervised_child() : -1;
    if (child > 0) (void)::kill(child, sig);
    return;
  }
  UniqueFd pidfd;
  if (open_if_recorded(dir, pid, pidfd)) (void)send_signal(pid, pidfd.get(), sig);
}

} // namespace vemo
