// The record a start leaves before the program runs, and the start that hands back the process.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// True when a child of ours has ended and waits to be reaped.
bool has_zombie_child() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

class Start : public StoreTest {
protected:
  void install_helper(const char* name, const std::string& args) {
    ASSERT_VEMO_OK(vemo_service_install(name, child_path(), args.c_str(), nullptr, nullptr, 3));
  }
  static vemo_start_result fresh_result() {
    vemo_start_result r{};
    r.size = sizeof r;
    return r;
  }
};

// The program finds its own pid in the store as it begins: the child recorded itself before
// its exec, so the record never comes after the program.
TEST_F(Start, TheProgramFindsItsOwnPidRecordedAsItBegins) {
  for (const bool with_result : {false, true}) {
    SCOPED_TRACE(with_result);
    const std::string seen = at(with_result ? "seen-with" : "seen");
    install_helper("svc", "--copy " + at("svc/pid") + " " + seen + " --sleep 30000");
    vemo_start_result r = fresh_result();
    if (with_result) {
      ASSERT_VEMO_OK(vemo_service_start_with("svc", nullptr, &r));
    } else {
      ASSERT_VEMO_OK(vemo_service_start("svc"));
    }
    const int pid = read_pid("svc");
    ASSERT_TRUE(wait_until([&] { return !read_text(seen).empty(); }));
    EXPECT_EQ(std::to_string(pid) + "\n", read_text(seen));
    if (with_result) {
      EXPECT_EQ(pid, r.pid);
      ::close(r.pidfd);
    }
    EXPECT_FALSE(read_text(at("svc/.pid-identity")).empty());
    EXPECT_EQ(VEMO_SERVICE_RUNNING, vemo_service_status("svc"));
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
    ASSERT_VEMO_OK(vemo_service_remove("svc", 0));
  }
}

// A controller killed at any moment of its start leaves no process that the store does not
// record: the child writes its record before its program runs, whatever became of its parent.
TEST_F(Start, AControllerKilledAtAnyMomentLeavesNoProcessUnrecorded) {
  const std::string marker = at("unrecorded-marker");
  install_helper("svc", "--sleep 30000 " + marker);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const pid_t controller = ::fork();
    if (controller == 0) ::_exit(vemo_service_start("svc") == 0 ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(controller, SIGKILL);
    ::waitpid(controller, nullptr, 0);
    // A copy that runs its program now recorded itself before: the pid file, read after the
    // look at the process table, names every copy seen there.
    const std::vector<int> live = live_processes_with(marker);
    const int recorded = read_pid("svc");
    const std::string state =
        "status " + read_text(at("svc/status")) + "identity " + read_text(at("svc/.pid-identity"));
    for (const int pid : live)
      ASSERT_EQ(recorded, pid) << "a live copy that the store does not record; " << state;
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000)) << state;
    ASSERT_TRUE(wait_until([&] { return live_processes_with(marker).empty(); })) << state;
  }
}

// The start that hands back the process fails for a program that cannot run, with the reason,
// where the old start gives 0 and leaves a process that ends with 127.
TEST_F(Start, AProgramThatCannotRunFailsTheStartWithItsReason) {
  write_text(at("plain"), "not a program\n");
  ASSERT_EQ(0, ::chmod(at("plain").c_str(), 0644));
  const struct {
    const char* what;
    std::string exe;
    std::string directory;
    std::string message;
  } cases[] = {
      {"missing", "/nonexistent/prog", "",
       "cannot run /nonexistent/prog: No such file or directory"},
      {"not in PATH", "no-such-program-here", "",
       "cannot run no-such-program-here: No such file or directory"},
      {"not executable", at("plain"), "", "cannot run " + at("plain") + ": Permission denied"},
      {"no directory", "/bin/true", at("gone"),
       "cannot enter directory " + at("gone") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == std::string("not executable") && ::geteuid() == 0 &&
        ::access(at("plain").c_str(), X_OK) == 0)
      continue;
    ASSERT_VEMO_OK(vemo_service_install("svc", c.exe.c_str(), "", nullptr, nullptr, 3));
    if (!c.directory.empty()) {
      ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppDirectory", c.directory.c_str()));
    }
    vemo_start_result r = fresh_result();
    EXPECT_VEMO_FAIL(vemo_service_start_with("svc", nullptr, &r), c.message.c_str());
    EXPECT_EQ(VEMO_ERR_SYSTEM, vemo_last_error_code());
    EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
    EXPECT_FALSE(file_exists(at("svc/pid")));
    EXPECT_FALSE(has_zombie_child()) << "the child is reaped";
    // The old start is as it was: 0, and a process that ends with 127.
    ASSERT_VEMO_OK(vemo_service_start("svc"));
    const int pid = read_pid("svc");
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_EQ(127, WEXITSTATUS(status));
    EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
    ASSERT_VEMO_OK(vemo_service_remove("svc", 0));
  }
}

// The process comes back with a pidfd of it and, when asked for, its output on pipes.
TEST_F(Start, TheStartHandsBackThePidAPidfdAndTheOutput) {
  install_helper("svc", "--out to-stdout --err to-stderr --sleep 30000");
  vemo_start_options o{};
  o.size = sizeof o;
  o.flags = VEMO_START_PIPE_STDOUT | VEMO_START_PIPE_STDERR;
  vemo_start_result r = fresh_result();
  ASSERT_VEMO_OK(vemo_service_start_with("svc", &o, &r));
  EXPECT_EQ(read_pid("svc"), r.pid);
  ASSERT_GE(r.stdout_fd, 3);
  ASSERT_GE(r.stderr_fd, 3);
  for (const int fd : {r.stdout_fd, r.stderr_fd, r.pidfd}) {
    if (fd >= 0) {
      EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
  }
  const auto line_of = [](int fd) {
    std::string text;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
      text += c;
    return text;
  };
  EXPECT_EQ("to-stdout", line_of(r.stdout_fd));
  EXPECT_EQ("to-stderr", line_of(r.stderr_fd));
  if (r.pidfd >= 0) {
    pollfd p{r.pidfd, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)); // it runs
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
    EXPECT_EQ(1, ::poll(&p, 1, 5000)); // and the pidfd tells its end
  } else {
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  }
  for (const int fd : {r.stdout_fd, r.stderr_fd, r.pidfd})
    if (fd >= 0) ::close(fd);

  vemo_start_options small{};
  small.size = sizeof(std::size_t);
  EXPECT_VEMO_FAIL(vemo_service_start_with("svc", &small, nullptr), "options.size is too small");
  vemo_start_result tiny{};
  tiny.size = 1;
  EXPECT_VEMO_FAIL(vemo_service_start_with("svc", nullptr, &tiny), "result.size is too small");
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
  ASSERT_VEMO_OK(vemo_service_start_with("svc", nullptr, nullptr)); // nothing wanted back
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
}

// The caller's environment lines come after the service's and win; the descriptor it hands
// over is the program's under the number asked for, and nothing else of the caller's is.
TEST_F(Start, TheProgramGetsTheCallersEnvironmentAndDescriptor) {
  const std::string rec = at("rec");
  install_helper("svc", "--record " + rec + " --ready-fd 7 --sleep 30000");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "A=service\nB=service"));
  int ends[2] = {-1, -1};
  ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
  vemo_start_options o{};
  o.size = sizeof o;
  o.environment = "B=caller\nC=caller";
  o.ready_fd = ends[1];
  o.ready_fd_number = 7;
  ASSERT_VEMO_OK(vemo_service_start_with("svc", &o, nullptr));
  ::close(ends[1]);
  char c = 0;
  EXPECT_EQ(1, ::read(ends[0], &c, 1)); // the program's line
  EXPECT_EQ('\n', c);
  EXPECT_EQ(0, ::read(ends[0], &c, 1)) << "only the program held the write end";
  ::close(ends[0]);
  const std::string text = read_text(rec);
  for (const char* line : {"env=A=service\n", "env=B=caller\n", "env=C=caller\n", "fd=7\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << " in " << text;
  EXPECT_EQ(std::string::npos, text.find("env=B=service"));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));

  // Numbers that cannot be the program's, and a descriptor that is not open.
  struct Case {
    int fd;
    int number;
    const char* message;
  };
  for (const Case& k : {Case{1, 2, "options.ready_fd_number must be 0, or from 3 to"},
                        Case{1, -1, "options.ready_fd_number must be 0, or from 3 to"},
                        Case{-1, 5, "options.ready_fd is no open descriptor"},
                        Case{999, 5, "options.ready_fd is no open descriptor"}}) {
    vemo_start_options bad{};
    bad.size = sizeof bad;
    bad.ready_fd = k.fd;
    bad.ready_fd_number = k.number;
    EXPECT_EQ(-1, vemo_service_start_with("svc", &bad, nullptr));
    EXPECT_NE(nullptr, std::strstr(vemo_last_error(), k.message)) << vemo_last_error();
  }
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
}

// The soft limit of open files that the caller asks for is the program's, never above the hard
// limit; options of the first, smaller size keep the caller's limit.
TEST_F(Start, TheProgramGetsTheLimitOfOpenFilesAskedFor) {
  rlimit own{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
  const auto soft_of = [](int pid) {
    // "Max open files            1024                 1048576              files"
    const std::string limits = read_text("/proc/" + std::to_string(pid) + "/limits");
    const std::size_t at = limits.find("Max open files");
    return at == std::string::npos ? std::string() : limits.substr(at + 26, 21);
  };
  const auto trimmed = [](std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  const std::string caller =
      own.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_cur);
  const struct {
    const char* what;
    std::size_t size;
    unsigned long long asked;
    std::string expected;
  } cases[] = {
      {"lowered", sizeof(vemo_start_options), 77, "77"},
      {"not above the hard limit", sizeof(vemo_start_options), ~0ULL, hard},
      {"0 keeps the caller's", sizeof(vemo_start_options), 0, caller},
      {"an older caller's size", offsetof(vemo_start_options, open_files), 77, caller},
  };
  install_helper("svc", "--sleep 30000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vemo_start_options o{};
    o.size = c.size;
    o.open_files = c.asked;
    vemo_start_result r = fresh_result();
    ASSERT_VEMO_OK(vemo_service_start_with("svc", &o, &r));
    EXPECT_EQ(c.expected, trimmed(soft_of(r.pid)));
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
    if (r.pidfd >= 0) ::close(r.pidfd);
  }
}

vemo_stop_ticket fresh_ticket() {
  vemo_stop_ticket t{};
  t.size = sizeof t;
  return t;
}

std::int64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A stop in two halves: the first signals and returns at once, holding the service's lock; the
// caller waits on the pidfd and reaps its child itself, and so learns how it ended.
TEST_F(Start, AStopInTwoHalvesSignalsAtOnceAndLeavesTheEndToTheCaller) {
  const struct {
    const char* what;
    std::string args;
    const char* end; // as vemo_describe_exit tells it
  } cases[] = {
      {"ends on SIGTERM", "--sleep 30000", "killed by signal 15 (SIGTERM)"},
      {"ignores SIGTERM", "--ignore-term --record " + at("rec") + " --sleep 30000",
       "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_helper("svc", c.args);
    vemo_start_result r = fresh_result();
    ASSERT_VEMO_OK(vemo_service_start_with("svc", nullptr, &r));
    if (c.args.find("--record") != std::string::npos) (void)read_record(at("rec"));
    vemo_stop_ticket t = fresh_ticket();
    const std::int64_t t0 = now_ms();
    ASSERT_VEMO_OK(vemo_service_stop_begin("svc", 300, &t));
    EXPECT_LT(now_ms() - t0, 250) << "nothing is waited for";
    EXPECT_EQ(r.pid, t.pid);
    EXPECT_GE(t.lock_fd, 3);
    EXPECT_GE(t.deadline_ms, t0 + 300);
    // Meanwhile the stop is under way: no reconciliation takes it for a killed controller.
    EXPECT_EQ(VEMO_SERVICE_STOP_PENDING, vemo_service_status("svc"));
    if (t.pidfd >= 0) {
      pollfd p{t.pidfd, POLLIN, 0};
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(0, t.deadline_ms - now_ms()));
      (void)::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_VEMO_OK(vemo_service_stop_finish("svc", &t));
    EXPECT_EQ(-1, t.lock_fd);
    int status = 0;
    ASSERT_EQ(r.pid, ::waitpid(r.pid, &status, 0)); // ours to reap
    char text[64];
    ASSERT_EQ(0, vemo_describe_exit(status, text, sizeof text));
    EXPECT_STREQ(c.end, text);
    EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
    EXPECT_FALSE(file_exists(at("svc/pid")));
    for (const int fd : {t.pidfd, r.pidfd}) {
      if (fd >= 0) ::close(fd);
    }
    ASSERT_VEMO_OK(vemo_service_remove("svc", 0));
  }
  // A stopped service has nothing to stop: no lock is handed out, and the finish is nothing.
  install_helper("svc", "--sleep 30000");
  vemo_stop_ticket t = fresh_ticket();
  ASSERT_VEMO_OK(vemo_service_stop_begin("svc", 300, &t));
  EXPECT_EQ(-1, t.pid);
  EXPECT_EQ(-1, t.lock_fd);
  EXPECT_VEMO_OK(vemo_service_stop_finish("svc", &t));
  vemo_stop_ticket small{};
  small.size = 4;
  EXPECT_VEMO_FAIL(vemo_service_stop_begin("svc", 300, &small), "ticket.size is too small");
  EXPECT_VEMO_FAIL(vemo_service_stop_begin("svc", 300, nullptr), "ticket is required");
}

TEST(DescribeExit, EndsInWords) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {0, "exited with code 0"},
      {3 << 8, "exited with code 3"},
      {SIGKILL, "killed by signal 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "killed by signal 11 (SIGSEGV), core dumped"},
      {(SIGSTOP << 8) | 0x7f, "stopped by signal 19 (SIGSTOP)"},
  };
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_EQ(0, vemo_describe_exit(c.status, buf, sizeof buf));
    EXPECT_STREQ(c.text, buf);
  }
  char small[8];
  EXPECT_EQ(-1, vemo_describe_exit(SIGKILL, small, sizeof small));
  EXPECT_STREQ("killed ", small); // cut to fit
  EXPECT_EQ(-1, vemo_describe_exit(0, small, 0));
  EXPECT_EQ(-1, vemo_describe_exit(0, nullptr, 8));
}

} // namespace
} // namespace vemo::test
