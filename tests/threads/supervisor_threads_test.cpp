// Supervised runs driven on one thread and stopped from another: relaunch timing, stop
// requests in each state, the dispatcher's store effects.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/ops/launch.hpp"
#include "platform/ops/supervisor.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The numbers of a file of one number per line.
std::vector<long> numbers(const std::string& path) {
  std::istringstream in(read_text(path));
  std::vector<long> out;
  for (long v = 0; in >> v;)
    out.push_back(v);
  return out;
}

std::size_t line_count(const std::string& path) {
  const std::string text = read_text(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A supervised run (vemo_supervisor_run, or a dispatch) on a thread of its own.
class BackgroundRun {
public:
  explicit BackgroundRun(std::function<int()> run)
      : thread_([this, run = std::move(run)] {
          result_ = run();
          message_ = vemo_last_error();
          ended_ = Clock::now();
          done_ = true;
        }) {}
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  ~BackgroundRun() {
    if (thread_.joinable()) {
      vemo_supervisor_request_stop();
      thread_.join();
    }
  }
  int join() {
    thread_.join();
    return result_;
  }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] Clock::time_point ended() const { return ended_; }
  [[nodiscard]] const std::string& message() const { return message_; }

private:
  int result_ = -2;
  std::string message_;
  Clock::time_point ended_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class SupervisorThreads : public StoreTest {
protected:
  vemo_supervisor_config config(const std::string& args, int restart, int throttle_ms = 0) {
    args_ = args;
    vemo_supervisor_config c{};
    c.exe_path = child_path();
    c.args = args_.c_str();
    c.restart_on_exit = restart;
    c.throttle_ms = throttle_ms;
    return c;
  }
  static bool child_published() { return supervised_child() > 0; }
  std::string args_;
};

TEST_F(SupervisorThreads, RelaunchGapsDoubleFromTheThrottle) {
  const std::string stamps = at("stamps");
  vemo_supervisor_config c = config("--stamp " + stamps + " --exit 1", 1, 100);
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  ASSERT_TRUE(wait_until([&] { return numbers(stamps).size() >= 5; }, std::chrono::seconds(30)));
  vemo_supervisor_request_stop();
  const int result = run.join();
  EXPECT_TRUE(result == 1 || result == 0) << result; // in a delay, or watching a child
  const std::vector<long> t = numbers(stamps);
  long delay = 100;
  for (std::size_t i = 1; i < 5; ++i, delay *= 2) {
    EXPECT_GE(t[i] - t[i - 1], delay) << "gap " << i;
    EXPECT_LT(t[i] - t[i - 1], delay + 2000) << "gap " << i;
  }
}

// A launch that fails as fork does under a process limit, from attempt fail_from on for as
// long as failing holds; the moment of every attempt is kept.
struct FlakyLaunch {
  static inline std::atomic<int> fail_from{0};
  static inline std::atomic<bool> failing{true};
  static inline std::mutex mu;
  static inline std::vector<long> attempts_ms;

  static int launch(const vemo_supervisor_config& c, ArgsForm args_form, int* out_pid) noexcept {
    std::size_t n = 0;
    {
      const std::lock_guard<std::mutex> lock(mu);
      attempts_ms.push_back(static_cast<long>(monotonic_ms()));
      n = attempts_ms.size();
    }
    if (failing.load() && static_cast<int>(n) >= fail_from.load()) {
      set_error(VEMO_ERR_SYSTEM, "fork failed: %s", std::strerror(EAGAIN));
      return -1;
    }
    return spawn_child(c.exe_path, c.args, c.work_dir, c.stdout_path, c.stderr_path, c.env_extra,
                       out_pid, args_form);
  }
  static std::vector<long> attempts() {
    const std::lock_guard<std::mutex> lock(mu);
    return attempts_ms;
  }

  explicit FlakyLaunch(int from) {
    fail_from = from;
    failing = true;
    attempts_ms.clear();
    set_launch_for_tests(launch);
  }
  FlakyLaunch(const FlakyLaunch&) = delete;
  FlakyLaunch& operator=(const FlakyLaunch&) = delete;
  ~FlakyLaunch() { set_launch_for_tests(nullptr); }
};

TEST_F(SupervisorThreads, AFailedForkAfterTheFirstLaunchIsRetriedWithTheBackOff) {
  const std::string stamps = at("stamps");
  {
    // The first launch failing ends the run at once: nothing could ever be launched.
    FlakyLaunch flaky(1);
    vemo_supervisor_config c = config("--stamp " + stamps + " --exit 1", 1, 100);
    EXPECT_VEMO_FAIL(vemo_supervisor_run(&c), "fork failed: Resource temporarily unavailable");
    EXPECT_EQ(1U, FlakyLaunch::attempts().size());
  }
  FlakyLaunch flaky(2);
  vemo_supervisor_config c = config("--stamp " + stamps + " --exit 1", 1, 100);
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  ASSERT_TRUE(wait_until([&] { return FlakyLaunch::attempts().size() >= 5 || run.done(); },
                         std::chrono::seconds(30)));
  ASSERT_FALSE(run.done()) << "the run ended: " << run.message();
  EXPECT_EQ(1U, numbers(stamps).size());
  FlakyLaunch::failing = false; // the limit is lifted: the next attempt launches
  EXPECT_TRUE(wait_until([&] { return numbers(stamps).size() >= 2; }, std::chrono::seconds(30)));
  vemo_supervisor_request_stop();
  const int result = run.join();
  EXPECT_TRUE(result == 1 || result == 0) << result << ": " << run.message();
  // The failed attempts waited the growing delay, as after children that ended at once.
  const std::vector<long> t = FlakyLaunch::attempts();
  long delay = 100;
  for (std::size_t i = 1; i < 5; ++i, delay *= 2)
    EXPECT_GE(t[i] - t[i - 1], delay) << "gap " << i;
}

TEST_F(SupervisorThreads, WithoutRestartsASignalFromOutsideGivesItsCode) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    const std::string rec = at("rec" + std::to_string(sig));
    vemo_supervisor_config c = config("--record " + rec + " --sleep 30000", 0);
    BackgroundRun run([&] { return vemo_supervisor_run(&c); });
    const ChildRecord r = read_record(rec);
    ASSERT_EQ(0, ::kill(r.pid, sig));
    EXPECT_EQ(128 + sig, run.join());
    EXPECT_EQ(-1, supervised_child());
  }
}

TEST_F(SupervisorThreads, StopWhileWatchedSendsSigtermTwiceThenKillsAfterTheGrace) {
  // Two SIGTERMs sent very close together can merge into one delivery; that is rare, so the
  // run is repeated until one shows both.
  bool saw_two = false;
  for (int attempt = 0; attempt < 3 && !saw_two; ++attempt) {
    const std::string terms = at("terms" + std::to_string(attempt));
    const std::string rec = at("rec" + std::to_string(attempt));
    vemo_supervisor_config c =
        config("--count-term " + terms + " --record " + rec + " --sleep 30000", 1, 100);
    c.stop_timeout_ms = 300;
    BackgroundRun run([&] { return vemo_supervisor_run(&c); });
    const ChildRecord r = read_record(rec);
    ASSERT_TRUE(wait_until(child_published));
    const auto t0 = Clock::now();
    vemo_supervisor_request_stop();
    EXPECT_EQ(0, run.join());
    EXPECT_GE(ms_since(t0), 250); // the 300 ms grace, on a clock that may round the other way
    EXPECT_EQ(-1, ::waitpid(r.pid, nullptr, WNOHANG)); // reaped
    EXPECT_EQ(-1, supervised_child());
    const std::size_t n = line_count(terms);
    EXPECT_TRUE(n == 1 || n == 2) << n;
    saw_two = n == 2;
  }
  EXPECT_TRUE(saw_two);
}

// A stop request repeated while the run ends its child (as vemoctl repeats its request until
// the run returns) sends no further SIGTERM: only the first request and the stop itself do.
TEST_F(SupervisorThreads, RepeatedStopRequestsSignalTheChildOnce) {
  const std::string terms = at("terms");
  const std::string rec = at("rec");
  vemo_supervisor_config c =
      config("--count-term " + terms + " --record " + rec + " --sleep 30000", 1, 100);
  c.stop_timeout_ms = 1000;
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  (void)read_record(rec);
  ASSERT_TRUE(wait_until(child_published));
  for (int i = 0; i < 8; ++i) {
    vemo_supervisor_request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(0, run.join());
  EXPECT_LE(line_count(terms), 2U);
}

TEST_F(SupervisorThreads, StopDuringTheRestartDelayEndsItAtOnceWithTheLastCode) {
  const std::string stamps = at("stamps");
  vemo_supervisor_config c = config("--stamp " + stamps + " --sleep 300 --exit 5", 1, 20000);
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  ASSERT_TRUE(wait_until(child_published));
  ASSERT_TRUE(wait_until([] { return supervised_child() == -1; })); // ended: now in the delay
  std::this_thread::sleep_for(std::chrono::milliseconds(200));      // well inside it
  const auto t0 = Clock::now();
  vemo_supervisor_request_stop();
  EXPECT_EQ(5, run.join());
  EXPECT_LT(ms_since(t0), 10000) << "the stop waited for the 20 s delay";
  EXPECT_EQ(1U, numbers(stamps).size());
}

// Makes SIGALRM arrive every millisecond at a handler installed without SA_RESTART, as a host
// with an interval timer of its own would; puts the timer and the handler back afterwards.
class TimerSignals {
public:
  TimerSignals() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_count.fetch_add(1); };
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    EXPECT_EQ(0, ::sigaction(SIGALRM, &sa, &old_action_));
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    EXPECT_EQ(0, ::setitimer(ITIMER_REAL, &every_ms, &old_timer_));
  }
  TimerSignals(const TimerSignals&) = delete;
  TimerSignals& operator=(const TimerSignals&) = delete;
  ~TimerSignals() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    // A signal still pending is taken here, before the old (perhaps fatal) action is back.
    sigset_t alrm;
    ::sigemptyset(&alrm);
    ::sigaddset(&alrm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
    const timespec zero{};
    while (::sigtimedwait(&alrm, nullptr, &zero) == SIGALRM) {
    }
    ::sigaction(SIGALRM, &old_action_, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    ::setitimer(ITIMER_REAL, &old_timer_, nullptr);
  }
  static int count() { return g_count.load(); }

private:
  static inline std::atomic<int> g_count{0};
  struct sigaction old_action_ {};
  itimerval old_timer_{};
};

TEST_F(SupervisorThreads, TimerSignalsOfTheHostDoNotShortenTheRestartDelay) {
  const std::string stamps = at("stamps");
  vemo_supervisor_config c = config("--stamp " + stamps + " --exit 1", 1, 500);
  // The run is on this thread, where the signals land; the stopper blocks them.
  sigset_t alrm;
  ::sigemptyset(&alrm);
  ::sigaddset(&alrm, SIGALRM);
  ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &alrm, nullptr));
  std::thread stopper([&] {
    (void)wait_until([&] { return numbers(stamps).size() >= 3; }, std::chrono::seconds(30));
    vemo_supervisor_request_stop();
  });
  ASSERT_EQ(0, ::pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr));
  int result = -2;
  int signals = 0;
  {
    TimerSignals timer;
    result = vemo_supervisor_run(&c);
    signals = TimerSignals::count();
  }
  stopper.join();
  EXPECT_TRUE(result == 1 || result == 0) << result;
  EXPECT_GT(signals, 100); // the timer did fire through the delays
  const std::vector<long> t = numbers(stamps);
  ASSERT_GE(t.size(), 3U);
  EXPECT_GE(t[1] - t[0], 450);
  EXPECT_GE(t[2] - t[1], 900);
}

TEST_F(SupervisorThreads, ACrashLoopThatRotatesSeveralTimesASecondKeepsEveryLaunchsLines) {
  // A throttle of 1 ms relaunches about ten times within the first second, and every launch
  // finds a log to rotate.
  const std::string stamps = at("stamps");
  const std::string log = at("logs/out.log");
  vemo_supervisor_config c = config("--out line --stamp " + stamps + " --exit 1", 1, 1);
  c.stdout_path = log.c_str();
  c.rotate_files = 1;
  c.rotate_bytes = 1;
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  ASSERT_TRUE(wait_until([&] { return numbers(stamps).size() >= 8; }, std::chrono::seconds(30)));
  vemo_supervisor_request_stop();
  (void)run.join();
  std::size_t lines = 0;
  bool counted = false;
  for (const auto& n : list_dir(at("logs"))) {
    lines += line_count(at("logs/" + n));
    counted = counted || n.find('.', std::string("out.log-").size()) != std::string::npos;
  }
  // Every launch that stamped had written its line first.
  EXPECT_GE(lines, numbers(stamps).size());
  EXPECT_TRUE(counted) << "no two rotations within one second";
}

TEST_F(SupervisorThreads, AProgramThatCannotRunIsRelaunchedUntilItCan) {
  // Each launch of the missing program ends with 127 and is relaunched under the delay; once
  // the program appears, the next launch runs it.
  const std::string prog = at("prog");
  const std::string stamps = at("stamps");
  vemo_supervisor_config c = config("--stamp " + stamps + " --sleep 30000", 1, 100);
  c.exe_path = prog.c_str();
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(run.done());
  ASSERT_EQ(0, ::symlink(child_path(), prog.c_str()));
  ASSERT_TRUE(wait_until([&] { return !numbers(stamps).empty(); }));
  ASSERT_TRUE(wait_until(child_published));
  vemo_supervisor_request_stop();
  EXPECT_EQ(0, run.join());
}

TEST_F(SupervisorThreads, ASecondRunInTheSameProcessIsRefused) {
  install("svc");
  vemo_supervisor_config c = config("--sleep 30000", 1);
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  ASSERT_TRUE(wait_until(child_published));
  const int first_child = supervised_child();
  vemo_supervisor_config other = config("--exit 0", 0);
  EXPECT_VEMO_FAIL(vemo_supervisor_run(&other),
                   "a supervised run is already active in this process");
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher("svc"),
                   "a supervised run is already active in this process");
  EXPECT_EQ("1\n", read_text(at("svc/status"))); // the refused dispatch wrote nothing
  EXPECT_FALSE(file_exists(at("svc/pid")));
  EXPECT_EQ(first_child, supervised_child());
  vemo_supervisor_request_stop();
  EXPECT_EQ(0, run.join());
  EXPECT_EQ(0, vemo_supervisor_run(&other)); // free again
}

TEST_F(SupervisorThreads, DispatchShowsTheServiceRunningUnderThisProcessUntilStopped) {
  const std::string rec = at("rec");
  ASSERT_VEMO_OK(vemo_service_install(
      "svc", child_path(), ("--record " + rec + " --sleep 30000").c_str(), nullptr, nullptr, 3));
  // Already shown as running elsewhere: dispatched all the same, both files overwritten.
  ASSERT_EQ(0, write_status("svc", 4));
  write_pid("svc", 999999);
  BackgroundRun run([] { return vemo_service_run_dispatcher("svc"); });
  const ChildRecord r = read_record(rec);
  EXPECT_EQ("4\n", read_text(at("svc/status")));
  EXPECT_EQ(std::to_string(::getpid()) + "\n", read_text(at("svc/pid")));
  EXPECT_EQ(4, vemo_service_status("svc"));
  EXPECT_NE(::getpid(), r.pid);
  ASSERT_TRUE(wait_until(child_published));
  vemo_supervisor_request_stop();
  EXPECT_EQ(0, run.join());
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  EXPECT_FALSE(file_exists(at("svc/pid")));
  EXPECT_EQ(-1, ::waitpid(r.pid, nullptr, WNOHANG));
}

// A host that dispatches a service and controls it from another of its threads acts on the
// program its supervisor runs: pause and continue signal that program, and stop ends the run
// rather than the host, which the pid file names.
TEST_F(SupervisorThreads, ControlFromAnotherThreadOfTheDispatchingHostActsOnItsProgram) {
  const std::string rec = at("rec");
  ASSERT_VEMO_OK(vemo_service_install(
      "svc", child_path(), ("--record " + rec + " --sleep 30000").c_str(), nullptr, nullptr, 3));
  BackgroundRun run([] { return vemo_service_run_dispatcher("svc"); });
  const ChildRecord r = read_record(rec);
  ASSERT_TRUE(wait_until(child_published));
  const auto state = [&] {
    const std::string text = read_text("/proc/" + std::to_string(r.pid) + "/stat");
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
  };
  ASSERT_VEMO_OK(vemo_service_pause("svc"));
  EXPECT_TRUE(wait_until([&] { return state() == 'T'; }));
  ASSERT_VEMO_OK(vemo_service_continue("svc"));
  EXPECT_TRUE(wait_until([&] { return state() == 'S'; }));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_EQ(0, run.join());
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  EXPECT_FALSE(file_exists(at("svc/pid")));
  EXPECT_EQ(-1, ::waitpid(r.pid, nullptr, WNOHANG)); // reaped by the run
}

TEST_F(SupervisorThreads, DispatchOfAProgramThatCannotRunKeepsRelaunchingUntilStopped) {
  ASSERT_VEMO_OK(vemo_service_install("svc", "/nonexistent/program", nullptr, nullptr, nullptr, 3));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppThrottle", "100"));
  BackgroundRun run([] { return vemo_service_run_dispatcher("svc"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(run.done());
  EXPECT_EQ("4\n", read_text(at("svc/status")));
  vemo_supervisor_request_stop();
  const int result = run.join();
  EXPECT_TRUE(result == 127 || result == 0) << result;
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  EXPECT_FALSE(file_exists(at("svc/pid")));
}

// A link put in the log's place while the service runs is neither rotated nor followed when
// the supervisor relaunches: the reopened log is refused and the run ends with its reason,
// instead of appending to the link's target or relaunching for ever.
TEST_F(SupervisorThreads, DispatchEndsWhenALinkTakesTheLogsPlaceBeforeARelaunch) {
  const std::string log = at("logs/web.log");
  const std::string victim = at("bashrc");
  write_text(victim, "v\n"); // smaller than the rotation size, so only a link would be rotated
  const std::string args = "--out 0123456789 --symlink " + victim + " " + log;
  ASSERT_VEMO_OK(vemo_service_install("svc", child_path(), args.c_str(), nullptr, nullptr, 3));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", log.c_str()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppRotateFiles", "1"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppRotateBytes", "5"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppThrottle", "100"));
  BackgroundRun run([] { return vemo_service_run_dispatcher("svc"); });
  ASSERT_TRUE(wait_until([&] { return run.done(); }, std::chrono::seconds(20)))
      << "the run went on relaunching";
  EXPECT_EQ(-1, run.join());
  EXPECT_EQ("cannot open log " + log + ": Too many levels of symbolic links", run.message());
  EXPECT_EQ("v\n", read_text(victim));
  EXPECT_EQ((std::vector<std::string>{"web.log"}), list_dir(at("logs"))); // the link, unrotated
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  EXPECT_FALSE(file_exists(at("svc/pid")));
}

TEST_F(SupervisorThreads, StopOfADispatchedServiceSignalsTheDispatchingProcess) {
  // The dispatch runs in a process of its own; stop from here ends that process. Its child,
  // in a session of its own, is left alone; as subreaper we inherit it and clean it up.
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  const std::string rec = at("rec");
  ASSERT_VEMO_OK(vemo_service_install(
      "svc", child_path(), ("--record " + rec + " --sleep 30000").c_str(), nullptr, nullptr, 3));
  const pid_t dispatcher = ::fork();
  if (dispatcher == 0) ::_exit(vemo_service_run_dispatcher("svc") == 0 ? 0 : 1);
  const ChildRecord r = read_record(rec);
  EXPECT_EQ(std::to_string(dispatcher) + "\n", read_text(at("svc/pid")));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_EQ(-1, ::waitpid(dispatcher, nullptr, WNOHANG)); // ended by SIGTERM and reaped
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  EXPECT_FALSE(file_exists(at("svc/pid")));
  EXPECT_EQ(0, ::kill(r.pid, 0));
  ::kill(r.pid, SIGKILL);
  EXPECT_NE(-1, wait_exit(r.pid));
}

// A dispatch of a service whose recorded process lives is refused and writes nothing; pause
// and continue from another process act on the program that a dispatcher process runs, and
// leave the dispatcher itself running.
TEST_F(SupervisorThreads, DispatchRespectsARunningServiceAndPausesReachItsProgram) {
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  const std::string rec = at("rec");
  ASSERT_VEMO_OK(vemo_service_install(
      "svc", child_path(), ("--record " + rec + " --sleep 30000").c_str(), nullptr, nullptr, 3));
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  const int started = read_record(rec).pid;
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher("svc"), "service already running");
  EXPECT_EQ(std::to_string(started) + "\n", read_text(at("svc/pid")));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  ::unlink(rec.c_str());

  const pid_t dispatcher = ::fork();
  if (dispatcher == 0) ::_exit(vemo_service_run_dispatcher("svc") == 0 ? 0 : 1);
  const int program = read_record(rec).pid;
  const auto state = [](int pid) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
  };
  ASSERT_TRUE(wait_until([&] { return file_exists(at("svc/.program-pid")); }));
  ASSERT_VEMO_OK(vemo_service_pause("svc"));
  EXPECT_TRUE(wait_until([&] { return state(program) == 'T'; }));
  EXPECT_NE('T', state(dispatcher));
  EXPECT_EQ(7, vemo_service_status("svc"));
  ASSERT_VEMO_OK(vemo_service_continue("svc"));
  EXPECT_TRUE(wait_until([&] { return state(program) == 'S'; }));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  ::kill(program, SIGKILL);
  (void)wait_exit(program);
}

TEST_F(SupervisorThreads, SlowARunOfTenSecondsResetsTheDelay) {
  // Launches 1 and 2 end at once (delays 1000, then 2000); launch 3 runs ten seconds and is
  // relaunched at once; launch 4 ends at once and waits the base 1000 again, not 4000.
  const std::string stamps = at("stamps");
  vemo_supervisor_config c =
      config("--stamp " + stamps + " --sleep-on-line " + stamps + " 3 10100 --exit 0", 1, 1000);
  BackgroundRun run([&] { return vemo_supervisor_run(&c); });
  ASSERT_TRUE(wait_until([&] { return numbers(stamps).size() >= 5; }, std::chrono::seconds(60)));
  vemo_supervisor_request_stop();
  run.join();
  const std::vector<long> t = numbers(stamps);
  EXPECT_GE(t[1] - t[0], 1000);
  EXPECT_GE(t[2] - t[1], 2000);
  EXPECT_GE(t[3] - t[2], 10100);
  EXPECT_LT(t[3] - t[2], 10100 + 2000); // no delay after the long run (it would be 4000)
  EXPECT_GE(t[4] - t[3], 1000);
  EXPECT_LT(t[4] - t[3], 4000); // the base again
}

} // namespace
} // namespace vemo::test
