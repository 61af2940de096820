// vemoctl commands that act on processes: start, stop, status, wait and the foreground run.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.hpp"
#include "vemo/vemo.h"

namespace vemoctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kDefaultStopTimeoutMs = 10000; // longer than a run's own 5000 ms grace
constexpr long long kTerminalStartWaitMs = 300;
constexpr long long kDefaultWaitTimeoutMs = 30000;

// The exit codes of status besides 0 and 1.
constexpr int kExitNotRunning = 3;
constexpr int kExitNoSuchService = 4;

// Watches the one child that start gave us; a program that ends within the window did not
// really start.
int watch_started_child(const std::string& name, long long wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid > 0) {
      (void)vemo_service_status(name.c_str()); // records the ended process as stopped
      if (WIFEXITED(st) && WEXITSTATUS(st) == 127)
        return fail_with_message(
            name + ": the program could not be run, or its directory entered (exit code 127)");
      if (WIFEXITED(st))
        return fail_with_message(name + ": the program ended at once with exit code " +
                                 std::to_string(WEXITSTATUS(st)));
      return fail_with_message(name + ": the program was ended at once by signal " +
                               std::to_string(WTERMSIG(st)));
    }
    if (pid < 0 && errno != EINTR) return kExitOk; // no child to watch
    if (Clock::now() >= deadline) return kExitOk;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

int start_with_detached_stdio(const char* name) {
  DetachedStdio detached;
  return vemo_service_start(name);
}

// --timeout into out when it is given, as read_number_option reads it.
bool read_timeout_option(const Args& a, long long& out, int& exit_code) {
  return read_number_option(a, "--timeout", 1, 2147483647, out, exit_code);
}

} // namespace

int cmd_start(const Args& a) {
  long long wait_ms = stdout_is_terminal() ? kTerminalStartWaitMs : 0;
  int rc = kExitOk;
  if (!read_number_option(a, "--wait", 0, 600000, wait_ms, rc)) return rc;
  if (start_with_detached_stdio(a.positional[0].c_str()) != 0) return fail_with_library_message();
  return wait_ms > 0 ? watch_started_child(a.positional[0], wait_ms) : kExitOk;
}

namespace {

// A stopped (paused) process cannot act on SIGTERM, so stop would wait out its whole grace and
// end in SIGKILL: let a paused service continue first, so that it can end cleanly.
int stop_after_continuing_if_paused(const char* name, long long timeout) {
  if (vemo_service_status(name) == VEMO_SERVICE_PAUSED) (void)vemo_service_continue(name);
  return vemo_service_stop(name, static_cast<int>(timeout));
}

} // namespace

int cmd_stop(const Args& a) {
  long long timeout = kDefaultStopTimeoutMs;
  if (int rc = kExitOk; !read_timeout_option(a, timeout, rc)) return rc;
  return stop_after_continuing_if_paused(a.positional[0].c_str(), timeout) == 0
             ? kExitOk
             : fail_with_library_message();
}

int cmd_restart(const Args& a) {
  long long timeout = kDefaultStopTimeoutMs;
  if (int rc = kExitOk; !read_timeout_option(a, timeout, rc)) return rc;
  if (stop_after_continuing_if_paused(a.positional[0].c_str(), timeout) != 0)
    return fail_with_library_message();
  return start_with_detached_stdio(a.positional[0].c_str()) == 0 ? kExitOk
                                                                 : fail_with_library_message();
}

int cmd_pause(const Args& a) {
  return vemo_service_pause(a.positional[0].c_str()) == 0 ? kExitOk : fail_with_library_message();
}

int cmd_continue(const Args& a) {
  return vemo_service_continue(a.positional[0].c_str()) == 0 ? kExitOk
                                                             : fail_with_library_message();
}

int cmd_status(const Args& a) {
  size_t width = 0;
  for (const auto& n : a.positional)
    width = std::max(width, columns_of(shown(n)));
  int result = kExitOk;
  for (const auto& n : a.positional) {
    const int status = vemo_service_status(n.c_str());
    int code = kExitOk;
    if (status < 0) {
      // A missing or unreadable status file fails without a message.
      const int error = vemo_last_error_code();
      if (error == VEMO_ERR_NOT_FOUND) {
        fail_with_library_message();
        code = kExitNoSuchService;
      } else {
        fail_with_message(n + ": " +
                          (error != VEMO_ERR_NONE ? vemo_last_error() : "status file unreadable"));
        code = kExitFail;
      }
    } else {
      std::printf("%s  %s\n", padded(shown(n), width).c_str(),
                  paint(vemo_status_to_string(status), status_color(status)).c_str());
      code = status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED ? kExitOk
                                                                             : kExitNotRunning;
    }
    if (result == kExitOk) result = code;
  }
  return result;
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

// The body of cmd_run's signal thread, which never returns. The first SIGINT or SIGTERM asks
// the supervised run to stop; a SIGINT as the second signal says why that can take a while, and
// any SIGINT after that ends vemoctl at once with exit code 130.
void answer_stop_signals(sigset_t set, const std::string& name) {
  int requests = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    ++requests;
    if (requests == 1) {
      std::fprintf(stderr, "vemoctl: stopping %s\n", shown(name).c_str());
      vemo_supervisor_request_stop();
    } else if (sig == SIGINT && requests == 2) {
      std::fprintf(stderr,
                   "vemoctl: %s stops when its restart delay is over; Ctrl-C again quits now\n",
                   shown(name).c_str());
    } else if (sig == SIGINT) {
      std::_Exit(130);
    }
  }
}

} // namespace

int cmd_run(const Args& a) {
  // The library installs no handler: a thread of ours takes SIGINT and SIGTERM and turns them
  // into a stop request. They are blocked before the thread starts, so every thread inherits
  // the mask and only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    return fail_with_message("cannot block signals");

  const std::string name = a.positional[0];
  std::thread(answer_stop_signals, set, name).detach();

  const std::string name_shown = shown(name);
  std::fprintf(stderr, "vemoctl: running %s in the foreground; Ctrl-C stops it\n",
               name_shown.c_str());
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
