// The process that a service's pid file records, and the only ways control signals it.
#include "platform/ops/recorded.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "core/errors.hpp"
#include "core/limits.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/dispatcher.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/supervisor.hpp"

namespace vemo {
namespace {

constexpr int kDispatchEndMarginMs = 1000; // the run's last store writes, after its child
constexpr std::size_t kNumberBufSize = 32;

bool is_own_process(int pid) noexcept { return pid == static_cast<int>(::getpid()); }

// The group when the service asks for it and pid leads its group, as every process that start
// launches does; the process alone otherwise. pid must not be a dispatcher: the group a
// dispatcher leads is the shell's job, which may hold other commands of a pipeline, so a
// dispatcher is always signalled alone. Only a process whose recorded identity confirmed it
// has its group signalled: a bare pid may lead some other group by now.
SignalScope scope_of(const ServiceDir& dir, int pid, Recorded recorded) noexcept {
  if (recorded != Recorded::kConfirmed) return SignalScope::kProcess;
  char value[kNumberBufSize];
  const bool wanted =
      dir.read_param(param::kAppProcessGroup, value) && value[0] == '1' && value[1] == '\0';
  return wanted && ::getpgid(pid) == pid ? SignalScope::kGroup : SignalScope::kProcess;
}

// Whether pid may be signalled as the recorded process, with a pidfd of it in pidfd when the
// kernel gives one. The pidfd is opened before the identity is checked, so a pid handed to
// another process after the check is never signalled.
Recorded open_if_recorded(const ServiceDir& dir, int pid, UniqueFd& pidfd) noexcept {
  if (!may_signal(pid)) return Recorded::kOther;
  pidfd.reset(open_pidfd(pid));
  return dir.recorded_as(pid);
}

bool may_be_signalled(Recorded r) noexcept {
  return r == Recorded::kConfirmed || r == Recorded::kAssumed;
}

// The program that the dispatcher dispatcher runs for dir, or -1: only a child of it counts,
// whatever the file says.
int dispatched_program(const ServiceDir& dir, int dispatcher) noexcept {
  char text[kNumberBufSize];
  const int program = dir.read(file::kProgramPid, text) ? parse_pid(text) : -1;
  return program > 0 && may_signal(program) && parent_of(program) == dispatcher ? program : -1;
}

// A dispatched program is no dispatcher itself: its parent is the dispatcher, whose identity
// was confirmed.
void signal_program(const ServiceDir& dir, int program, int sig, Recorded dispatcher) noexcept {
  UniqueFd pidfd(open_pidfd(program));
  (void)signal_scope(program, pidfd.get(), sig, scope_of(dir, program, dispatcher));
}

} // namespace

int end_recorded_process(const ServiceDir& dir, int pid, int grace_ms) noexcept {
  if (is_own_process(pid)) {
    // The dispatcher's child ends within the run's own grace, then the run writes the store.
    if (dispatched_here(dir.name()))
      (void)stop_dispatch_here(grace_ms + kDefaultGraceMs + kDispatchEndMarginMs);
    return 0;
  }
  // Without a pidfd (an old kernel) the pid alone is used, as it always was.
  UniqueFd pidfd;
  const Recorded recorded = open_if_recorded(dir, pid, pidfd);
  if (recorded == Recorded::kForeign) return kRecordedElsewhere;
  if (!may_be_signalled(recorded)) return 0;
  const SignalScope scope =
      dispatched_program(dir, pid) < 0 ? scope_of(dir, pid, recorded) : SignalScope::kProcess;
  return terminate_and_reap(pid, pidfd.get(), grace_ms, scope);
}

int begin_end_of_recorded_process(const ServiceDir& dir, int pid, UniqueFd& pidfd,
                                  SignalScope& scope) noexcept {
  scope = SignalScope::kProcess;
  if (is_own_process(pid)) return dispatched_here(dir.name()) ? kDispatchedHere : 0;
  const Recorded recorded = open_if_recorded(dir, pid, pidfd);
  if (recorded == Recorded::kForeign) return kRecordedElsewhere;
  if (!may_be_signalled(recorded)) {
    pidfd.reset();
    return 0;
  }
  scope = dispatched_program(dir, pid) < 0 ? scope_of(dir, pid, recorded) : SignalScope::kProcess;
  if (signal_scope(pid, pidfd.get(), SIGTERM, scope) != 0) {
    if (errno == EPERM) return EPERM;
    return 0; // gone already: the pidfd tells it at once
  }
  (void)signal_scope(pid, pidfd.get(), SIGCONT, scope); // a paused process acts on it only then
  return 0;
}

void kill_recorded_process(const ServiceDir& dir, int pid, int pidfd) noexcept {
  if (!may_signal(pid)) return;
  const Recorded recorded = dir.recorded_as(pid);
  if (!may_be_signalled(recorded)) return;
  const SignalScope scope =
      dispatched_program(dir, pid) < 0 ? scope_of(dir, pid, recorded) : SignalScope::kProcess;
  // An ended leader (a zombie not yet reaped) still holds its group for the rest to be killed.
  if (scope == SignalScope::kProcess && wait_process_end(pidfd, 0)) return;
  (void)signal_scope(pid, pidfd, SIGKILL, scope);
}

int report_unsignalled(int pid, int err) noexcept {
  if (err == kRecordedElsewhere) {
    set_error(VEMO_ERR_ACCESS, "cannot signal process %d: it was recorded in another PID namespace",
              pid);
    return -1;
  }
  const ErrnoText t(err);
  set_error(VEMO_ERR_ACCESS, "cannot signal process %d: %s", pid, t.text);
  return -1;
}

int signal_recorded_process(const ServiceDir& dir, int pid, int sig) noexcept {
  if (is_own_process(pid)) {
    const int child = dispatched_here(dir.name()) ? supervised_child() : -1;
    if (child > 0) signal_program(dir, child, sig, Recorded::kConfirmed);
    return 0;
  }
  UniqueFd pidfd;
  const Recorded recorded = open_if_recorded(dir, pid, pidfd);
  if (recorded == Recorded::kForeign) return kRecordedElsewhere;
  if (!may_be_signalled(recorded)) return 0;
  const int program = dispatched_program(dir, pid);
  if (program > 0)
    signal_program(dir, program, sig, recorded);
  else // pid dispatches nothing
    (void)signal_scope(pid, pidfd.get(), sig, scope_of(dir, pid, recorded));
  return 0;
}

void record_dispatched_program(const ServiceDir& dir, int pid) noexcept {
  if (pid <= 0) {
    (void)::unlinkat(dir.fd(), file::kProgramPid, 0);
    return;
  }
  char text[kNumberBufSize];
  (void)format_truncated(text, "%d\n", pid);
  (void)dir.write(file::kProgramPid, text);
}

} // namespace vemo
