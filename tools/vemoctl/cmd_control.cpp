// vemoctl commands that act on processes: start, stop, restart, pause, continue, reload, wait
// and the foreground run; the control verbs through vemod while one manages the store.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cli.hpp"
#include "fd.hpp"
#include "vemo/vemo.h"
#include "vemod_link.hpp"
#include "service_params.hpp"
// The library is linked in whole: a reload without vemod signals by its own rules.
#include "platform/ops/recorded.hpp"
#include "platform/ops/service_checks.hpp"

namespace vemoctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kDefaultStopTimeoutMs = 10000; // longer than a run's own 5000 ms grace
constexpr long long kDefaultStartWaitMs = 200;
constexpr long long kMaxStartWaitMs = 600000;
constexpr long long kDefaultWaitTimeoutMs = 30000;

// The failure of a start whose program ended within its watch, by how it ended: its exit code,
// or the signal that ended it; neither when that is not known.
int fail_ended_at_once(const std::string& name, std::optional<int> exit_code, int signal) {
  // A daemon that forks into the background and returns looks just like this, and what it left
  // running is nothing that stop could reach.
  if (exit_code && *exit_code == 0)
    return fail_with_message(
        name + ": the program ended at once with exit code 0; if it forked into the "
               "background, run it in the foreground instead (redis-server --daemonize no, "
               "for example), or stop cannot reach it");
  if (exit_code)
    return fail_with_message(name + ": the program ended at once with exit code " +
                             std::to_string(*exit_code));
  if (signal > 0)
    return fail_with_message(name + ": the program was ended at once by signal " +
                             std::to_string(signal));
  return fail_with_message(name + ": the program ended at once");
}

// Watches the one child that start handed back, through its pidfd (or by its pid when the
// kernel gives none), and reaps it if it ends: a program that ends within the window did not
// really start. No other child is ever waited for.
int watch_started_child(const std::string& name, pid_t pid, const Fd& pidfd, long long wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (pidfd.get() >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready == 0) return kExitOk; // it outlived the watch
      if (ready < 0 && errno != EINTR) return kExitOk;
    }
    int st = 0;
    const pid_t ended = ::waitpid(pid, &st, WNOHANG);
    if (ended == pid) {
      (void)vemo_service_status(name.c_str()); // records the ended process as stopped
      if (WIFEXITED(st)) return fail_ended_at_once(name, WEXITSTATUS(st), 0);
      return fail_ended_at_once(name, std::nullopt, WTERMSIG(st));
    }
    if (ended < 0 && errno != EINTR) return kExitOk; // no longer ours to watch
    if (Clock::now() >= deadline) return kExitOk;
    // Without a pidfd, or in the moment between its end and its being waitable.
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// While the service is launched, vemoctl's own standard streams point at /dev/null, so the
// service does not inherit our terminal or the pipe of whoever runs us: a pipe held open by a
// daemon would keep `vemoctl start svc | cat` waiting for as long as the service lives.
// Output goes to the service's AppStdout and AppStderr files, or nowhere.
class DetachedStdio {
public:
  DetachedStdio() {
    std::fflush(nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (saved_[fd] >= 0) (void)::dup2(null_fd, fd);
    }
    ::close(null_fd);
  }
  ~DetachedStdio() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] < 0) continue;
      (void)::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }
  DetachedStdio(const DetachedStdio&) = delete;
  DetachedStdio& operator=(const DetachedStdio&) = delete;

private:
  int saved_[3] = {-1, -1, -1};
};

// A program that cannot be run, or a directory that cannot be entered, fails the start here
// with the system's reason; otherwise started has the process.
int start_with_detached_stdio(const char* name, vemo_start_result& started) {
  DetachedStdio detached;
  started = vemo_start_result{};
  started.size = sizeof started;
  started.pid = -1;
  started.pidfd = -1;
  started.stdout_fd = -1;
  started.stderr_fd = -1;
  return vemo_service_start_with(name, nullptr, &started);
}

// How long start watches its program: wait_ms, or 0 for not at all. --wait MS sets it,
// --wait alone takes the default, as no option does, and --no-wait is 0.
bool read_start_wait(const Args& a, long long& wait_ms, int& exit_code) {
  wait_ms = kDefaultStartWaitMs;
  if (a.has("--no-wait")) {
    if (a.has("--wait")) {
      exit_code = usage_error(a, "--wait and --no-wait do not go together");
      return false;
    }
    wait_ms = 0;
    return true;
  }
  if (a.get("--wait").value_or("").empty()) return true;
  return read_number_option(a, "--wait", 0, kMaxStartWaitMs, wait_ms, exit_code);
}

// Starts the service and watches its program for wait_ms. A service that runs already is
// left as it is: that is a success, with a note, as systemctl and sv treat it.
int start_and_watch(const std::string& name, long long wait_ms) {
  vemo_start_result started{};
  if (start_with_detached_stdio(name.c_str(), started) != 0) {
    const std::string reason = vemo_last_error();
    if (vemo_last_error_code() == VEMO_ERR_WRONG_STATE &&
        vemo_service_status(name.c_str()) == VEMO_SERVICE_RUNNING) {
      std::fprintf(stderr, "vemoctl: %s is already running\n", shown(name).c_str());
      return kExitOk;
    }
    return fail_with_message(reason);
  }
  const Fd pidfd(started.pidfd);
  return wait_ms > 0 && started.pid > 0 ? watch_started_child(name, started.pid, pidfd, wait_ms)
                                        : kExitOk;
}

// --timeout into out when it is given, as read_number_option reads it.
bool read_timeout_option(const Args& a, long long& out, int& exit_code) {
  return read_number_option(a, "--timeout", 1, 2147483647, out, exit_code);
}

// MARK: through vemod

// How long vemod has to answer a start, a pause, a continue or a reload (its workers may wait
// for a service's lock), and a stop or restart beyond its grace.
constexpr long long kVemodAnswerMs = 30000;
// Between two looks at a program that start watches through vemod.
constexpr long long kVemodWatchStepMs = 20;

// The one service of a status reply; null when there is none.
yyjson_val* service_of(const VemodReply& reply) {
  yyjson_val* s = yyjson_arr_get_first(yyjson_obj_get(reply.root, "services"));
  return yyjson_is_obj(s) ? s : nullptr;
}

int status_in(const VemodReply& reply) {
  return static_cast<int>(json_int(service_of(reply), "status", -1));
}

// The signal that a name of vemod's last_exit stands for ("SIGTERM", "SIGRTMIN+3"); 0 when it
// names none.
int signal_named(const std::string& word) {
  for (int sig = 1; sig < SIGRTMIN; ++sig)
    if (const char* abbrev = ::sigabbrev_np(sig);
        abbrev != nullptr && word == std::string("SIG") + abbrev)
      return sig;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    if (word == "SIGRTMIN+" + std::to_string(sig - SIGRTMIN)) return sig;
  return 0;
}

// The failure of a start through vemod whose program ended within the watch, by the last_exit
// of vemod's status: an exit code, a signal's name or "unknown".
int fail_ended_through_vemod(const std::string& name, const std::string& last_exit) {
  long long code = 0;
  if (parse_whole_number(last_exit, 0, 255, code))
    return fail_ended_at_once(name, static_cast<int>(code), 0);
  return fail_ended_at_once(name, std::nullopt, signal_named(last_exit));
}

// Watches, through vemod's status, the process pid that vemod started for the service: it
// ended when the service is stopped or records another process (vemod may have restarted it).
int watch_through_vemod(VemodLink& link, const std::string& name, long long pid,
                        long long wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  const auto status_line = *vemod_request("status", &name);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kVemodWatchStepMs)));
    const auto reply = link.request(status_line, kVemodAnswerMs);
    if (!reply) return kExitFail;
    // Removed meanwhile, or no longer to be read: nothing more to watch.
    if (!reply->ok || service_of(*reply) == nullptr) return kExitOk;
    yyjson_val* svc = service_of(*reply);
    if (json_int(svc, "status", -1) == VEMO_SERVICE_STOPPED || json_int(svc, "pid", 0) != pid)
      return fail_ended_through_vemod(name, json_str(svc, "last_exit"));
    if (Clock::now() >= deadline) return kExitOk;
  }
}

// A request that vemod answers with ok alone, or a refusal: vemoctl's exit code for it.
int ask_vemod(VemodLink& link, const char* op, const std::string& name, long long grace_ms,
              long long timeout_ms) {
  const auto reply = link.request(*vemod_request(op, &name, grace_ms), timeout_ms);
  if (!reply) return kExitFail;
  return reply->ok ? kExitOk : fail_with_message(reply->error);
}

// How much longer than kVemodAnswerMs vemod may take to answer a start or a reload: the time
// the service has to say it is ready, as vemod reads its parameters; 0 when it does not say.
long long readiness_wait_ms(const std::string& name) {
  char value[VEMO_STRING_BUF_SIZE];
  if (vemo_plat_get_param(name.c_str(), "AppReadiness", value, sizeof value) != 0) return 0;
  const auto readiness = vemo_tools::parse_readiness(value);
  if (!readiness || readiness->mode == vemo_tools::ReadyMode::kNone) return 0;
  if (vemo_plat_get_param(name.c_str(), "AppReadyTimeout", value, sizeof value) == 0)
    if (const auto ms = vemo_tools::parse_ready_timeout(value)) return *ms;
  return vemo_tools::kDefaultReadyTimeoutMs;
}

// vemod's start (op "start") or restart, then the watch. A start of a running service is a
// success with a note, as without vemod.
int start_through_vemod(VemodLink& link, const char* op, const std::string& name,
                        long long grace_ms, long long wait_ms) {
  const long long timeout =
      kVemodAnswerMs + (grace_ms > 0 ? 2 * grace_ms : 0) + readiness_wait_ms(name);
  const auto reply = link.request(*vemod_request(op, &name, grace_ms), timeout);
  if (!reply) return kExitFail;
  if (!reply->ok) {
    if (reply->code == VEMO_ERR_WRONG_STATE && std::strcmp(op, "start") == 0) {
      const auto now = link.request(*vemod_request("status", &name), kVemodAnswerMs);
      if (now && now->ok && status_in(*now) == VEMO_SERVICE_RUNNING) {
        std::fprintf(stderr, "vemoctl: %s is already running\n", shown(name).c_str());
        return kExitOk;
      }
    }
    return fail_with_message(reply->error);
  }
  const long long pid = json_int(reply->root, "pid", 0);
  return wait_ms > 0 && pid > 0 ? watch_through_vemod(link, name, pid, wait_ms) : kExitOk;
}

// The grace of a stop as vemod takes it: --timeout, cut to vemod's longest.
long long grace_for_vemod(long long timeout_ms) { return std::min(timeout_ms, kVemodMaxGraceMs); }

// MARK: reload without vemod

// Sends the reload signal to the recorded process under the service's lock, by the rules of a
// pause: never to a pid that no longer names the recorded process, to the program that a
// dispatched service runs, to the group when AppProcessGroup says so.
int reload_directly(const std::string& name) {
  int sig = SIGHUP;
  char value[VEMO_STRING_BUF_SIZE];
  if (vemo_plat_get_param(name.c_str(), "AppReloadSignal", value, sizeof value) == 0) {
    sig = vemo_tools::parse_reload_signal(value);
    if (sig == 0)
      return fail_with_message("its parameter AppReloadSignal names no signal: " +
                               std::string(value));
  }
  vemo::ServiceDir dir;
  if (!vemo::open_service(dir, name.c_str()) || dir.lock() != 0) return fail_with_library_message();
  const vemo::ServiceState state = dir.sync_status();
  if (state.status != VEMO_SERVICE_RUNNING && state.status != VEMO_SERVICE_PAUSED)
    return fail_with_message("service is not running");
  if (const int err = state.pid > 0 ? vemo::signal_recorded_process(dir, state.pid, sig) : 0) {
    (void)vemo::report_unsignalled(state.pid, err);
    return fail_with_library_message();
  }
  return kExitOk;
}

} // namespace

int cmd_start(const Args& a) {
  long long wait_ms = 0;
  if (int rc = kExitOk; !read_start_wait(a, wait_ms, rc)) return rc;
  const std::string& name = a.positional[0];
  VemodReply first;
  if (auto link = VemodLink::connect(&name, first)) {
    if (!first.ok) return fail_with_message(first.error);
    return start_through_vemod(*link, "start", name, -1, wait_ms);
  }
  return start_and_watch(name, wait_ms);
}

int cmd_stop(const Args& a) {
  long long timeout = kDefaultStopTimeoutMs;
  if (int rc = kExitOk; !read_timeout_option(a, timeout, rc)) return rc;
  const std::string& name = a.positional[0];
  VemodReply first;
  if (auto link = VemodLink::connect(&name, first)) {
    if (!first.ok) return fail_with_message(first.error);
    // Stopped, but still sent to vemod: a restart that it has scheduled is cancelled.
    if (status_in(first) == VEMO_SERVICE_STOPPED)
      std::fprintf(stderr, "vemoctl: %s is not running\n", shown(name).c_str());
    const long long grace = grace_for_vemod(timeout);
    return ask_vemod(*link, "stop", name, grace, grace + kVemodAnswerMs);
  }
  // A stopped service is left as it is, a success with a note, as start treats a running one.
  if (vemo_service_status(name.c_str()) == VEMO_SERVICE_STOPPED) {
    std::fprintf(stderr, "vemoctl: %s is not running\n", shown(name).c_str());
    return kExitOk;
  }
  // A paused service ends cleanly too: the library's stop continues it right after SIGTERM.
  return vemo_service_stop(name.c_str(), static_cast<int>(timeout)) == 0
             ? kExitOk
             : fail_with_library_message();
}

int cmd_restart(const Args& a) {
  long long timeout = kDefaultStopTimeoutMs;
  long long wait_ms = 0;
  if (int rc = kExitOk; !read_timeout_option(a, timeout, rc) || !read_start_wait(a, wait_ms, rc))
    return rc;
  const std::string& name = a.positional[0];
  VemodReply first;
  if (auto link = VemodLink::connect(&name, first)) {
    if (!first.ok) return fail_with_message(first.error);
    return start_through_vemod(*link, "restart", name, grace_for_vemod(timeout), wait_ms);
  }
  // A service that is not running is started, as systemctl restarts one.
  if (vemo_service_stop(name.c_str(), static_cast<int>(timeout)) != 0)
    return fail_with_library_message();
  return start_and_watch(name, wait_ms);
}

// A verb that vemod carries out when it manages the store, and direct() otherwise.
template <typename Direct>
int verb_of(const char* op, const std::string& name, Direct direct,
            long long timeout_ms = kVemodAnswerMs) {
  VemodReply first;
  if (auto link = VemodLink::connect(&name, first))
    return first.ok ? ask_vemod(*link, op, name, -1, timeout_ms) : fail_with_message(first.error);
  return direct();
}

int cmd_pause(const Args& a) {
  const std::string& name = a.positional[0];
  return verb_of("pause", name, [&] {
    return vemo_service_pause(name.c_str()) == 0 ? kExitOk : fail_with_library_message();
  });
}

int cmd_continue(const Args& a) {
  const std::string& name = a.positional[0];
  return verb_of("continue", name, [&] {
    return vemo_service_continue(name.c_str()) == 0 ? kExitOk : fail_with_library_message();
  });
}

int cmd_reload(const Args& a) {
  const std::string& name = a.positional[0];
  // A service that says when it is ready is answered once it is ready again.
  return verb_of(
      "reload", name, [&] { return reload_directly(name); },
      kVemodAnswerMs + readiness_wait_ms(name));
}

int cmd_reset_failed(const Args& a) {
  // The failed state is vemod's own, kept in its file that only it writes.
  const std::string& name = a.positional[0];
  return verb_of("reset-failed", name, [&] {
    return fail_with_message("no vemod manages the store: only vemod keeps a failed state (a "
                             "start clears it as well)");
  });
}

int cmd_wait(const Args& a) {
  const auto target = a.get("--for");
  if (!target || (*target != "running" && *target != "stopped"))
    return usage_error(a, "wait needs --for running or --for stopped");
  const int want = *target == "running" ? VEMO_SERVICE_RUNNING : VEMO_SERVICE_STOPPED;
  long long timeout = kDefaultWaitTimeoutMs;
  if (int rc = kExitOk; !read_timeout_option(a, timeout, rc)) return rc;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  const char* name = a.positional[0].c_str();
  for (;;) {
    const int status = vemo_service_status(name);
    if (status == want) return kExitOk;
    if (status < 0 && vemo_last_error_code() == VEMO_ERR_NOT_FOUND)
      return fail_with_library_message();
    if (Clock::now() >= deadline)
      return fail_with_message("timed out after " + std::to_string(timeout) + " ms waiting for " +
                               a.positional[0] + " to be " + *target + " (it is " +
                               vemo_status_to_string(status) + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// The signals that ask a foreground run to stop: Ctrl-C, a stop from elsewhere (`vemoctl stop`
// signals us) and the hangup of our terminal.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A stop request made before the run has begun is lost (the run clears the flag as it starts),
// so once a stop is asked for it is asked again at this interval until the run returns.
constexpr int kStopRepeatMs = 100;

// The stack of the thread that answers the stop signals: it only polls, reads and prints.
constexpr std::size_t kStopperStackBytes = 64 * 1024;

// How a foreground run is stopped. The library installs no handler: a thread of ours reads the
// stop signals from a signalfd, and from the first one on asks the run to stop until it
// returns. vemoctl never ends while its program may still run, however often it is signalled,
// since nothing else would track or stop the program then. The thread is made with
// pthread_create on a small stack of its own, and neither it nor its making can throw: its
// messages are made before it starts, so it allocates nothing.
class RunStopper {
public:
  explicit RunStopper(const std::string& name)
      : stopping_("vemoctl: stopping " + shown(name) + "\n"),
        still_stopping_("vemoctl: still stopping " + shown(name) +
                        ": its program is killed if it has not ended 5 s after the stop\n") {}
  RunStopper(const RunStopper&) = delete;
  RunStopper& operator=(const RunStopper&) = delete;
  ~RunStopper() {
    if (started_) {
      const std::uint64_t one = 1;
      (void)!::write(done_fd_, &one, sizeof one);
      (void)::pthread_join(thread_, nullptr);
    }
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (done_fd_ >= 0) ::close(done_fd_);
  }

  // Blocks the stop signals in every thread, this one first, so that only the signalfd sees
  // them, and starts the thread that reads it. SIGPIPE is blocked too: a message to a pipe
  // whose reader has gone (a pager ended by the same hangup) must fail, not end vemoctl. The
  // program gets none of this: a launch empties the signal mask. False with a message, and
  // the mask as it was. Once the run has begun the mask stays, so that no stop signal that
  // comes at its end can end vemoctl otherwise than the run.
  bool start() {
    const bool started = start_thread();
    if (!started && masked_) (void)::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    return started;
  }

private:
  bool start_thread() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kStopSignals)
      sigaddset(&set, sig);
    sigset_t blocked = set;
    sigaddset(&blocked, SIGPIPE);
    if (const int e = ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_); e != 0) {
      fail_with_message(std::string("cannot block signals: ") + std::strerror(e));
      return false;
    }
    masked_ = true;
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    done_fd_ = signal_fd_ < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || done_fd_ < 0) {
      fail_with_message(std::string("cannot take signals: ") + std::strerror(errno));
      return false;
    }
    pthread_attr_t attr;
    int e = ::pthread_attr_init(&attr);
    if (e == 0) {
      (void)::pthread_attr_setstacksize(&attr, kStopperStackBytes);
      e = ::pthread_create(&thread_, &attr, &RunStopper::thread_main, this);
      (void)::pthread_attr_destroy(&attr);
    }
    if (e != 0) {
      fail_with_message(std::string("cannot start the signal thread: ") + std::strerror(e));
      return false;
    }
    started_ = true;
    return true;
  }

  static void* thread_main(void* self) noexcept {
    static_cast<RunStopper*>(self)->answer_stop_signals();
    return nullptr;
  }

  // Until the run has returned: the first stop signal asks it to stop, a later one says what it
  // waits for, and the request is made again every kStopRepeatMs.
  void answer_stop_signals() noexcept {
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {done_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, stopping ? kStopRepeatMs : -1);
      if (ready < 0 && errno != EINTR) {
        const timespec pause{0, kStopRepeatMs * 1000000L};
        (void)::nanosleep(&pause, nullptr);
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      if ((fds[0].revents & POLLIN) != 0 &&
          ::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const std::string& said = stopping ? still_stopping_ : stopping_;
        (void)!::write(STDERR_FILENO, said.data(), said.size());
        stopping = true;
      }
      if (stopping) vemo_supervisor_request_stop();
    }
  }

  const std::string stopping_;
  const std::string still_stopping_;
  int signal_fd_ = -1;
  int done_fd_ = -1;
  pthread_t thread_{};
  bool started_ = false;
  sigset_t previous_mask_{};
  bool masked_ = false;
};

} // namespace

int cmd_run(const Args& a) {
  const std::string name = a.positional[0];
  RunStopper stopper(name);
  if (!stopper.start()) return kExitFail;

  const std::string name_shown = shown(name);
  std::fprintf(stderr, "vemoctl: running %s in the foreground; Ctrl-C stops it\n",
               name_shown.c_str());
  note_output_nowhere(name, "is shown here and kept nowhere");
  const int rc = vemo_service_run_dispatcher(name.c_str());
  if (rc < 0) return fail_with_library_message();
  if (rc == 0)
    std::fprintf(stderr, "vemoctl: %s stopped\n", name_shown.c_str());
  else
    std::fprintf(stderr, "vemoctl: %s stopped; its last run ended with exit code %d\n",
                 name_shown.c_str(), rc);
  return kExitOk;
}

} // namespace vemoctl
