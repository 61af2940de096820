// Start, stop, restart, pause, continue and status of stored services, with real processes.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The state letter of /proc/<pid>/stat ('S', 'T', 'Z', ...), or '?' when there is none.
char process_state(int pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// True once waitpid says the pid is no child of ours (anymore): reaped by the library.
bool reaped(int pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class Control : public StoreTest {
protected:
  // A service that runs the helper program with the given arguments.
  void install_helper(const char* name, const std::string& args) {
    ASSERT_VEMO_OK(vemo_service_install(name, child_path(), args.c_str(), nullptr, nullptr, 3));
  }
  // Starts it and waits until its --record file shows the program runs.
  int start_recorded(const char* name, const std::string& more = "--sleep 30000") {
    install_helper(name, "--record " + at(std::string(name) + ".rec") + " " + more);
    EXPECT_VEMO_OK(vemo_service_start(name));
    read_record(at(std::string(name) + ".rec"));
    return read_pid(name);
  }
  std::string status_text(const char* name) { return read_text(at(std::string(name) + "/status")); }
  bool has_pid_file(const char* name) { return file_exists(at(std::string(name) + "/pid")); }
  // Kills and reaps a helper the test still owns.
  static void finish(int pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(Control, StartRecordsTheChildAndItsLaunchSettings) {
  ASSERT_EQ(0, ::mkdir(at("work").c_str(), 0755));
  install_helper("svc", "ignored --by-parameter");
  const std::string params = "--record " + at("rec") + " --out hi --sleep 30000";
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppParameters", params.c_str()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppDirectory", at("work").c_str()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", at("logs/out.log").c_str()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "VEMO_A=1\nVEMO_B=two"));

  ASSERT_VEMO_OK(vemo_service_start("svc"));
  const ChildRecord r = read_record(at("rec"));
  EXPECT_EQ(std::to_string(r.pid) + "\n", read_text(at("svc/pid")));
  EXPECT_EQ("4\n", status_text("svc"));
  EXPECT_EQ(4, vemo_service_status("svc"));
  EXPECT_EQ(at("work"), r.cwd);
  EXPECT_EQ(r.pid, r.sid);
  EXPECT_EQ((std::vector<std::string>{child_path(), "--record", at("rec"), "--out", "hi", "--sleep",
                                      "30000"}),
            r.args);
  EXPECT_EQ("1", r.getenv("VEMO_A").value_or(""));
  EXPECT_EQ("two", r.getenv("VEMO_B").value_or(""));
  EXPECT_TRUE(wait_until([&] { return read_text(at("logs/out.log")) == "hi\n"; }));
  EXPECT_VEMO_FAIL(vemo_service_start("svc"), "service already running");
  finish(r.pid);
}

TEST_F(Control, StartLeavesTheMessageOfTheLastMissingOptionalParameter) {
  install_helper("svc", "--exit 0");
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  EXPECT_STREQ("parameter not set: AppEnvironmentExtra", vemo_last_error());
  EXPECT_EQ(0, wait_exit_code(read_pid("svc")));
}

TEST_F(Control, LaunchSettingsComeFromFilesAndParametersInOrder) {
  const std::string rec = at("rec");
  const struct {
    const char* what;
    const char* application;
    const char* parameters; // null: reset
    std::vector<std::string> args;
  } cases[] = {
      {"parameters replace the file",
       child_path(),
       "--record REC --exit 0 p",
       {"--record", rec, "--exit", "0", "p"}},
      {"empty parameters mean no arguments", child_path(), "", {}},
      {"no parameters: the file's", child_path(), nullptr, {"--record", rec, "--exit", "0", "f"}},
      {"empty Application: the exe_path file",
       "",
       "--record REC --exit 0 e",
       {"--record", rec, "--exit", "0", "e"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "svc" + std::to_string(n++);
    const char* svc = name.c_str();
    install_helper(svc, "--record " + rec + " --exit 0 f");
    ::unlink(rec.c_str());
    ASSERT_VEMO_OK(vemo_service_set_param(svc, "Application", c.application));
    if (c.parameters == nullptr) {
      ASSERT_VEMO_OK(vemo_service_reset_param(svc, "AppParameters"));
    } else {
      std::string p = c.parameters;
      if (const auto at_rec = p.find("REC"); at_rec != std::string::npos) p.replace(at_rec, 3, rec);
      ASSERT_VEMO_OK(vemo_service_set_param(svc, "AppParameters", p.c_str()));
    }
    ASSERT_VEMO_OK(vemo_service_start(svc));
    const int pid = read_pid(svc);
    if (c.args.empty()) {
      EXPECT_EQ(0, wait_exit_code(pid)); // no --record: the helper just ends
      continue;
    }
    const ChildRecord r = read_record(rec);
    EXPECT_EQ(0, wait_exit_code(pid));
    EXPECT_EQ(c.args, std::vector<std::string>(r.args.begin() + 1, r.args.end()));
    EXPECT_EQ(child_path(), r.args.at(0));
  }
}

TEST_F(Control, AnArgumentVectorReachesTheProgramWholeOrFailsTheStart) {
  const std::string rec = at("rec");
  const std::string head = "--record\n" + rec + "\n"; // two arguments
  std::string sixty = "a1";                           // 60 more make 62
  for (int i = 2; i <= 60; ++i)
    sixty += "\na" + std::to_string(i);
  std::vector<std::string> sixty_args;
  for (int i = 1; i <= 60; ++i)
    sixty_args.push_back("a" + std::to_string(i));
  // 4095 and 4096 bytes in all, the last argument a run of x.
  const std::string fits = std::string(4095 - head.size(), 'x');
  const std::string too_long = fits + "x";
  const char* const kTooLong = "AppArgv is longer than the 4095 bytes a launch takes";
  const struct {
    const char* what;
    std::string text;              // after head
    bool by_hand;                  // written into the file as it is, not through set_param
    std::vector<std::string> args; // after --record REC
    const char* error;             // null: the start succeeds
  } cases[] = {
      {"blanks stay inside an argument", "-g\ndaemon off;", false, {"-g", "daemon off;"}, nullptr},
      {"quotes and backslashes are data",
       "'a b'\n\"c\\ d\"",
       false,
       {"'a b'", "\"c\\ d\""},
       nullptr},
      {"empty lines are empty arguments", "\n\nx\n \t", false, {"", "", "x", " \t"}, nullptr},
      {"a carriage return is data", "cr\r\nend", false, {"cr\r", "end"}, nullptr},
      {"the store drops the file's last line feeds", "x\n\n\r\n", true, {"x"}, nullptr},
      {"62 arguments", sixty, false, sixty_args, nullptr},
      {"63 arguments",
       sixty + "\na61",
       false,
       {},
       "AppArgv holds 63 arguments, more than the 62 a launch takes"},
      {"an empty argument counts too",
       sixty + "\n\ny",
       false,
       {},
       "AppArgv holds 64 arguments, more than the 62 a launch takes"},
      {"4095 bytes", fits, false, {fits}, nullptr},
      {"4095 bytes and a line feed, by hand", fits + "\n", true, {fits}, nullptr},
      {"4096 bytes", too_long, false, {}, kTooLong},
      {"far more than a read takes", std::string(20000, 'y'), false, {}, kTooLong},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "svc" + std::to_string(n++);
    const char* svc = name.c_str();
    // The argument strings are replaced: neither reaches the program.
    install_helper(svc, "--exit 3 from-app-args");
    ASSERT_VEMO_OK(vemo_service_set_param(svc, "AppParameters", "--exit 4 from-parameters"));
    ::unlink(rec.c_str());
    const std::string text = head + c.text;
    if (c.by_hand)
      write_text(at(name + "/params/AppArgv"), text);
    else
      ASSERT_VEMO_OK(vemo_service_set_param(svc, "AppArgv", text.c_str()));
    if (c.error != nullptr) {
      EXPECT_VEMO_FAIL(vemo_service_start(svc), c.error);
      EXPECT_EQ("1\n", status_text(svc)); // refused before anything was written
      EXPECT_FALSE(has_pid_file(svc));
      continue;
    }
    ASSERT_VEMO_OK(vemo_service_start(svc));
    const ChildRecord r = read_record(rec);
    EXPECT_EQ(0, wait_exit_code(read_pid(svc)));
    std::vector<std::string> want = {child_path(), "--record", rec};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(want, r.args);
  }
  // Empty, it is an argument vector of none: the program alone.
  install_helper("bare", "--exit 3");
  ASSERT_VEMO_OK(vemo_service_set_param("bare", "AppArgv", ""));
  ASSERT_VEMO_OK(vemo_service_start("bare"));
  EXPECT_EQ(0, wait_exit_code(read_pid("bare")));
}

TEST_F(Control, StartRefusalsLeaveTheStoreAsItWas) {
  install_helper("svc", "--exit 0");
  // No exe_path file: nothing is written.
  ASSERT_EQ(0, ::unlink(at("svc/exe_path").c_str()));
  ASSERT_EQ(0, write_status("svc", 5));
  EXPECT_VEMO_FAIL(vemo_service_start("svc"), "cannot read exe_path");
  EXPECT_EQ("5\n", status_text("svc"));
  EXPECT_FALSE(has_pid_file("svc"));

  // Running without a pid file is still running; a paused live process is too.
  install_helper("run", "--exit 0");
  ASSERT_EQ(0, write_status("run", 4));
  EXPECT_VEMO_FAIL(vemo_service_start("run"), "service already running");
  const int paused = start_recorded("paused");
  ASSERT_VEMO_OK(vemo_service_pause("paused"));
  EXPECT_VEMO_FAIL(vemo_service_start("paused"), "service already running");
  EXPECT_EQ(std::to_string(paused) + "\n", read_text(at("paused/pid")));
  EXPECT_EQ("7\n", status_text("paused"));
  finish(paused);

  EXPECT_VEMO_FAIL(vemo_service_start("nosuch"), "service not found: nosuch");
  EXPECT_VEMO_FAIL(vemo_plat_start(".."), "invalid service name: \"..\"");
}

TEST_F(Control, StartGoesOnWhenTheRecordedProcessHasGone) {
  install_helper("svc", "--exit 0");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  ASSERT_EQ(0, write_status("svc", 4));
  write_pid("svc", gone);
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  const int pid = read_pid("svc");
  EXPECT_NE(gone, pid);
  EXPECT_EQ("4\n", status_text("svc"));
  EXPECT_EQ(0, wait_exit_code(pid));
}

TEST_F(Control, ProgramThatCannotRunIsStillStartedAndEndsWith127) {
  install_helper("svc", "--exit 0");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppDirectory", "/nonexistent/dir"));
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  EXPECT_EQ("4\n", status_text("svc"));
  EXPECT_EQ(127, wait_exit_code(read_pid("svc")));
  // Reaped now, so the next query reconciles it.
  EXPECT_EQ(1, vemo_service_status("svc"));
  EXPECT_FALSE(has_pid_file("svc"));
}

TEST_F(Control, RelativeLogIsTheCallersAndRelativeProgramIsTheWorkingDirectorys) {
  for (const char* d : {"caller", "work", "work/bin"})
    ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0755));
  ASSERT_EQ(0, ::symlink(child_path(), at("work/bin/prog").c_str()));
  ASSERT_VEMO_OK(vemo_service_install("svc", "bin/prog", "--out rel", nullptr, nullptr, 3));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppDirectory", at("work").c_str()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", "logs/out.log"));
  const ScopedCwd cwd(at("caller"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_VEMO_OK(vemo_service_start("svc"));
    EXPECT_EQ(0, wait_exit_code(read_pid("svc")));
  }
  EXPECT_EQ("rel\nrel\n", read_text(at("caller/logs/out.log"))); // appended
  EXPECT_FALSE(file_exists(at("work/logs")));
}

// A refused log fails start before anything is written: the status stays stopped, there is
// no pid file and no process, and the file that a link points to keeps its bytes. A FIFO in
// the log's place fails at once instead of leaving start blocked with the status pending.
TEST_F(Control, StartWithARefusedLogLaunchesNothingAndLeavesTheStatus) {
  write_text(at("bashrc"), "alias ls=ls\n");
  // The reported trap: another user's directory open to all, with a link in the log's place.
  ASSERT_EQ(0, ::mkdir(at("vlogs").c_str(), 0700));
  ASSERT_EQ(0, ::symlink(at("bashrc").c_str(), at("vlogs/web.log").c_str()));
  ASSERT_EQ(0, ::chmod(at("vlogs").c_str(), 0777));
  const bool as_root = ::geteuid() == 0;
  const uid_t other = as_root ? 65534 : ::geteuid(); // only root can give a directory away
  ASSERT_EQ(0, ::chown(at("vlogs").c_str(), other, other));
  ASSERT_EQ(0, ::mkfifo(at("fifo.log").c_str(), 0644));
  const struct {
    const char* name;
    const char* param;
    std::string log;
    std::string reason;
  } cases[] = {
      {"trap", "AppStdout", at("vlogs/web.log"),
       "directory " + at("vlogs") +
           (as_root ? " is owned by another user" : " is writable by others")},
      {"fifo", "AppStderr", at("fifo.log"), "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_helper(c.name, "--out hello --err hello --sleep 30000");
    ASSERT_VEMO_OK(vemo_service_set_param(c.name, c.param, c.log.c_str()));
    ASSERT_EQ("1\n", status_text(c.name));
    FifoWatchdog watchdog(at("fifo.log"));
    const int rc = vemo_service_start(c.name);
    EXPECT_TRUE(watchdog.finish()) << "start waited for a reader of the FIFO";
    EXPECT_VEMO_FAIL(rc, ("cannot open log " + c.log + ": " + c.reason).c_str());
    EXPECT_EQ("1\n", status_text(c.name));
    EXPECT_FALSE(has_pid_file(c.name));
    if (has_pid_file(c.name)) finish(read_pid(c.name));
  }
  EXPECT_EQ("alias ls=ls\n", read_text(at("bashrc")));
}

// A log that cannot be opened for an ordinary reason is no reason not to start: that stream
// stays the caller's, as it always has.
TEST_F(Control, StartGoesOnWhenALogCannotBeOpened) {
  write_text(at("afile"), "");
  install_helper("svc", "--record " + at("rec") + " --exit 0");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", at("afile/web.log").c_str()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStderr", at("afile/sub/err.log").c_str()));
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  EXPECT_EQ("4\n", status_text("svc"));
  const ChildRecord r = read_record(at("rec"));
  EXPECT_EQ(0, wait_exit_code(r.pid));
  EXPECT_EQ("", read_text(at("afile")));
}

TEST_F(Control, StopOfAChildThatEndsOnSigtermReturnsOnceItIsReaped) {
  const int pid = start_recorded("svc");
  const auto t0 = Clock::now();
  ASSERT_VEMO_OK(vemo_service_stop("svc", 20000));
  EXPECT_LT(elapsed_ms(t0), 10000); // far from the deadline
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ("1\n", status_text("svc"));
  EXPECT_FALSE(has_pid_file("svc"));
}

TEST_F(Control, StopKillsAProcessThatIgnoresSigtermOnceTheGraceIsOver) {
  const int pid = start_recorded("ign", "--ignore-term --sleep 30000");
  // The record is written before --ignore-term acts: wait until the process is in its sleep.
  EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'S'; }));
  const auto t0 = Clock::now();
  ASSERT_VEMO_OK(vemo_service_stop("ign", 300));
  // The grace runs on the library's own millisecond clock, which may round the other way.
  EXPECT_GE(elapsed_ms(t0), 250);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ("1\n", status_text("ign"));
  EXPECT_FALSE(has_pid_file("ign"));
}

// A paused process is continued right after SIGTERM, so it ends on SIGTERM, cleanly, rather
// than be killed once the grace is over.
TEST_F(Control, StopOfAPausedServiceEndsItOnSigterm) {
  const int pid = start_recorded("paused");
  ASSERT_VEMO_OK(vemo_service_pause("paused"));
  ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }));
  const auto t0 = Clock::now();
  ASSERT_VEMO_OK(vemo_service_stop("paused", 20000));
  EXPECT_LT(elapsed_ms(t0), 10000); // well within the grace: SIGTERM ended it
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ("1\n", status_text("paused"));
}

TEST_F(Control, StopOfAStoppedServiceSignalsAndWritesNothing) {
  const int pid = start_recorded("svc");
  ASSERT_EQ(0, write_status("svc", 1));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 100));
  EXPECT_EQ(0, ::kill(pid, 0));
  EXPECT_EQ('S', process_state(pid));
  EXPECT_TRUE(has_pid_file("svc"));
  EXPECT_EQ("1\n", status_text("svc"));
  finish(pid);
}

TEST_F(Control, StopWithoutAProcessBringsAnyStatusToStopped) {
  install("svc");
  const char* const stored_texts[] = {"2\n", "3\n", "4\n", "12\n", "junk", nullptr};
  for (const char* stored : stored_texts) {
    if (stored == nullptr)
      ::unlink(at("svc/status").c_str());
    else
      write_text(at("svc/status"), stored);
    const auto t0 = Clock::now();
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
    EXPECT_LT(elapsed_ms(t0), 2500);
    EXPECT_EQ("1\n", status_text("svc")) << (stored ? stored : "no status file");
  }
}

TEST_F(Control, StopSignalsTheRecordedProcessAloneNotItsGroup) {
  // The service starts a process of its own, in its process group; stop leaves that one be.
  // As a subreaper we inherit it once the service has gone, and can reap it.
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  const int pid =
      start_recorded("svc", "--fork-sleep " + at("grandchild") + " 30000 --sleep 30000");
  ASSERT_TRUE(wait_until([&] { return !read_text(at("grandchild")).empty(); }));
  const int grandchild = std::stoi(read_text(at("grandchild")));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(0, ::kill(grandchild, 0));
  EXPECT_NE('Z', process_state(grandchild));
  finish(grandchild);
}

TEST_F(Control, StopOfAnEndedProcessOfAnotherParentDoesNotWaitOutTheGrace) {
  // B has ended, but its parent A never reaps it: a zombie that answers the signal-0 probe.
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t b = ::fork();
    if (b == 0) ::_exit(0);
    (void)!::write(fds[1], &b, sizeof b);
    for (;;)
      ::pause();
  }
  pid_t zombie = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof zombie), ::read(fds[0], &zombie, sizeof zombie));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(wait_until([&] { return process_state(zombie) == 'Z'; }));

  install("svc");
  // A zombie of another parent has ended for good: status finds the service stopped.
  ASSERT_EQ(0, write_status("svc", 4));
  write_pid("svc", zombie);
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
  EXPECT_FALSE(has_pid_file("svc"));

  ASSERT_EQ(0, write_status("svc", 3)); // stop reads the pid of any state
  write_pid("svc", zombie);
  const auto t0 = Clock::now();
  ASSERT_VEMO_OK(vemo_service_stop("svc", 20000));
  EXPECT_LT(elapsed_ms(t0), 10000);
  EXPECT_EQ("1\n", status_text("svc"));
  EXPECT_FALSE(has_pid_file("svc"));

  finish(parent);
  EXPECT_NE(-1, wait_exit(zombie)); // ours now, as its subreaper
}

TEST_F(Control, PauseAndContinueSignalAndRecord) {
  const int pid = start_recorded("svc");
  ASSERT_VEMO_OK(vemo_service_pause("svc"));
  EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }));
  EXPECT_EQ("7\n", status_text("svc"));
  EXPECT_EQ(7, vemo_service_status("svc"));
  EXPECT_STREQ("SERVICE_PAUSED", vemo_service_status_string("svc"));
  EXPECT_VEMO_FAIL(vemo_service_pause("svc"), "service is not running");

  ASSERT_VEMO_OK(vemo_service_continue("svc"));
  EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'S'; }));
  EXPECT_EQ("4\n", status_text("svc"));
  EXPECT_VEMO_FAIL(vemo_service_continue("svc"), "service is not paused");
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_VEMO_FAIL(vemo_service_pause("svc"), "service is not running");
}

TEST_F(Control, PauseAndContinueWithoutALiveProcess) {
  install("svc");
  ASSERT_EQ(0, write_status("svc", 4)); // no pid: nothing to signal
  ASSERT_VEMO_OK(vemo_service_pause("svc"));
  EXPECT_EQ("7\n", status_text("svc"));

  // Continue reads the status without reconciling: the vanished process is found only later.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  write_pid("svc", gone);
  ASSERT_VEMO_OK(vemo_service_continue("svc"));
  EXPECT_EQ("4\n", status_text("svc"));
  EXPECT_EQ(1, vemo_service_status("svc"));
  EXPECT_FALSE(has_pid_file("svc"));
}

// Only a plain positive decimal names a process: anything else in the pid file leaves the
// live process alone, while the plain number of the same process is honoured.
TEST_F(Control, PidFilesThatAreNoPlainNumberSignalNothing) {
  const int pid = start_recorded("svc");
  const std::string n = std::to_string(pid);
  for (const std::string& text : {" " + n + "\n", "+" + n + "\n", n + "abc\n", n + ".9\n",
                                  "-" + n + "\n", n + " " + n + "\n", std::string("\n")}) {
    // Such a file names no process, and status, pause and stop all read it so.
    write_text(at("svc/pid"), text);
    ASSERT_EQ(0, write_status("svc", 4));
    EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc")) << text;
    EXPECT_FALSE(file_exists(at("svc/pid"))) << text;
    write_text(at("svc/pid"), text);
    ASSERT_EQ(0, write_status("svc", 4));
    EXPECT_VEMO_FAIL(vemo_service_pause("svc"), "service is not running");
    write_text(at("svc/pid"), text);
    ASSERT_EQ(0, write_status("svc", 4));
    ASSERT_VEMO_OK(vemo_service_stop("svc", 200));
    EXPECT_EQ("1\n", status_text("svc")) << text;
    EXPECT_EQ(0, ::waitpid(pid, nullptr, WNOHANG)) << text; // still alive, not reaped
    EXPECT_NE('T', process_state(pid)) << text;             // never stopped by the pause
  }
  write_text(at("svc/pid"), n + "\n");
  ASSERT_EQ(0, write_status("svc", 4));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_TRUE(reaped(pid));
}

// After the recorded process has gone, the system may hand its pid to a stranger: the
// identity recorded beside the pid file tells them apart, so status finds the service
// stopped and stop leaves the stranger alone. A record from an earlier boot is as stale.
TEST_F(Control, AStrangerWithTheRecordedPidIsNeverTakenForTheService) {
  const int pid = start_recorded("svc");
  const std::string identity = read_text(at("svc/.pid-identity"));
  ASSERT_FALSE(identity.empty());
  finish(pid);
  // Start times count in clock ticks (10 ms): a real reuse of the pid comes far later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"the service's own record", identity},
      {"a record of an earlier boot", "00000000-0000-0000-0000-000000000000 1\n"},
      {"a record that is no identity", "garbage\n"},
  };
  for (const auto& c : cases) {
    write_text(at("svc/.pid-identity"), c.record);
    write_pid("svc", stranger);
    ASSERT_EQ(0, write_status("svc", 4));
    EXPECT_EQ(1, vemo_service_status("svc")) << c.what;
    EXPECT_FALSE(has_pid_file("svc")) << c.what;
    EXPECT_FALSE(file_exists(at("svc/.pid-identity"))) << c.what;

    write_text(at("svc/.pid-identity"), c.record);
    write_pid("svc", stranger);
    ASSERT_EQ(0, write_status("svc", 3)); // stop reads the pid of any state
    ASSERT_VEMO_OK(vemo_service_stop("svc", 200));
    write_text(at("svc/.pid-identity"), c.record);
    write_pid("svc", stranger);
    ASSERT_EQ(0, write_status("svc", 4));
    EXPECT_VEMO_FAIL(vemo_service_pause("svc"), "service is not running");
    EXPECT_EQ(0, ::kill(stranger, 0)) << c.what;
    EXPECT_NE('T', process_state(stranger)) << c.what; // running or asleep, never stopped
  }
  // Without a record, as an older version or a hand wrote it, the pid is taken as it stands.
  ::unlink(at("svc/.pid-identity").c_str());
  write_pid("svc", stranger);
  ASSERT_EQ(0, write_status("svc", 4));
  EXPECT_EQ(4, vemo_service_status("svc"));
  finish(stranger);
}

// A program may call itself anything, also a name that looks like the fields /proc shows after
// it: the recorded process is still recognised as itself, running and then paused.
TEST_F(Control, AProgramNamedLikeProcFieldsIsStillTheRecordedProcess) {
  const int pid = start_recorded("svc", "--name x)+Z+1+2+3+(y --sleep 30000");
  for (int i = 0;
       i < 500 && read_text("/proc/" + std::to_string(pid) + "/comm") != "x) Z 1 2 3 (y\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ("x) Z 1 2 3 (y\n", read_text("/proc/" + std::to_string(pid) + "/comm"));
  EXPECT_EQ(4, vemo_service_status("svc"));
  ASSERT_VEMO_OK(vemo_service_pause("svc"));
  EXPECT_EQ(7, vemo_service_status("svc"));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_TRUE(reaped(pid));
}

// Control never signals pid 1 nor the calling process, whatever the pid file says. Both run
// in children of their own, so that a fault shows as a failed child, not a killed suite; pid
// 1 is that of a PID namespace made for the test.
TEST_F(Control, PidOneAndTheCallersOwnProcessAreNeverSignalled) {
  install("svc");
  const auto control_all = [] {
    (void)write_status("svc", 4);
    if (vemo_service_pause("svc") != 0 || vemo_service_continue("svc") != 0) return 1;
    (void)write_status("svc", 4);
    return vemo_service_stop("svc", 200) == 0 && vemo_service_remove("svc", 1) == 0 ? 0 : 1;
  };
  const pid_t self = ::fork();
  if (self == 0) {
    write_pid("svc", static_cast<int>(::getpid()));
    ::_exit(control_all());
  }
  int st = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(self, &st, WNOHANG | WUNTRACED) == self; }));
  if (WIFSTOPPED(st)) ::kill(self, SIGKILL), ::waitpid(self, nullptr, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the caller signalled itself: " << st;

  install("svc");
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t init = ::fork(); // pid 1 of the new namespace
    if (init == 0) {
      static volatile sig_atomic_t signalled = 0;
      ::signal(SIGTERM, [](int) { signalled = 1; });
      const pid_t caller = ::fork();
      if (caller == 0) {
        write_pid("svc", 1);
        ::_exit(control_all());
      }
      int cst = 0;
      while (::waitpid(caller, &cst, 0) != caller) {
      }
      ::_exit(signalled == 0 && WIFEXITED(cst) && WEXITSTATUS(cst) == 0 ? 0 : 1);
    }
    int ist = 0;
    while (::waitpid(init, &ist, 0) != init) {
    }
    ::_exit(WIFEXITED(ist) ? WEXITSTATUS(ist) : 1);
  }
  const int code = wait_exit_code(outer);
  if (code == 77) GTEST_SKIP() << "no PID namespace here";
  EXPECT_EQ(0, code) << "pid 1 was signalled";
}

// A process that the caller may not signal (another user's) is no process that stop could
// end: stop and forced removal fail at once with the reason, and the record stays.
TEST_F(Control, StopOfAProcessItMayNotSignalFailsAtOnceAndKeepsTheRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const pid_t theirs = ::fork();
  if (theirs == 0) {
    ::pause();
    ::_exit(0);
  }
  install("svc");
  ASSERT_EQ(0, write_status("svc", 4));
  write_pid("svc", theirs);
  // The store is the other user's; the process that root recorded in it is root's.
  chown_tree(root_, 65534, 65534);
  const std::string expected =
      "cannot signal process " + std::to_string(theirs) + ": Operation not permitted";
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    vemo_cleanup();
    if (vemo_init() != 0) ::_exit(94);
    const auto t0 = Clock::now();
    if (vemo_service_stop("svc", 20000) != -1 || expected != vemo_last_error()) ::_exit(91);
    if (vemo_last_error_code() != VEMO_ERR_ACCESS || elapsed_ms(t0) > 10000) ::_exit(92);
    if (vemo_service_remove("svc", 1) != -1 || expected != vemo_last_error()) ::_exit(93);
    ::_exit(0);
  }
  EXPECT_EQ(0, wait_exit_code(other, std::chrono::seconds(30)));
  EXPECT_EQ("4\n", status_text("svc"));
  EXPECT_EQ(std::to_string(theirs) + "\n", read_text(at("svc/pid")));
  EXPECT_EQ(0, ::waitpid(theirs, nullptr, WNOHANG));
  finish(theirs);
}

// With "AppProcessGroup" at "1", stop, pause and continue reach what the service started in
// its group too; without it, the service's own process alone (tested above).
TEST_F(Control, AProcessGroupServiceIsSignalledAsAWholeGroup) {
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1)); // the grandchild comes to us once orphaned
  install_helper("svc", "--record " + at("svc.rec") + " --fork-sleep " + at("grandchild") +
                            " 30000 --sleep 30000");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppProcessGroup", "1"));
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  const int pid = read_record(at("svc.rec")).pid;
  ASSERT_TRUE(wait_until([&] { return !read_text(at("grandchild")).empty(); }));
  const int grandchild = std::stoi(read_text(at("grandchild")));
  ASSERT_VEMO_OK(vemo_service_pause("svc"));
  EXPECT_TRUE(wait_until([&] { return process_state(grandchild) == 'T'; }));
  ASSERT_VEMO_OK(vemo_service_continue("svc"));
  EXPECT_TRUE(wait_until([&] { return process_state(grandchild) == 'S'; }));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
  EXPECT_TRUE(reaped(pid));
  EXPECT_NE(-1, wait_exit(grandchild)); // ended by the group's SIGTERM
}

// Two controllers never launch two processes: the service's lock lets one start at a time,
// and the second then finds the service running.
TEST_F(Control, SimultaneousStartsLaunchOneProcess) {
  install_helper("svc", "--sleep 30000");
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t starters[2];
    for (pid_t& starter : starters) {
      starter = ::fork();
      if (starter == 0) {
        ::close(ready[1]);
        char go = 0;
        (void)!::read(ready[0], &go, 1);
        ::_exit(vemo_service_start("svc") == 0 ? 0 : 1);
      }
    }
    ::close(ready[0]);
    ::close(ready[1]); // both wake at once
    const int a = wait_exit_code(starters[0]);
    const int b = wait_exit_code(starters[1]);
    EXPECT_EQ(1, (a == 0) + (b == 0)) << "round " << round;
    ASSERT_EQ(4, vemo_service_status("svc"));
    ASSERT_VEMO_OK(vemo_service_stop("svc", 2000));
  }
}

// A start issued while a stop waits out its grace waits for the lock, then finds the service
// stopped and starts it again: the new process is the recorded one.
TEST_F(Control, AStartDuringAStopsGraceWaitsAndIsRecorded) {
  const int first = start_recorded("svc", "--ignore-term --sleep 30000");
  ASSERT_TRUE(wait_until([&] { return process_state(first) == 'S'; }));
  const pid_t stopper = ::fork();
  if (stopper == 0) ::_exit(vemo_service_stop("svc", 1000) == 0 ? 0 : 1);
  ASSERT_TRUE(wait_until([&] { return status_text("svc") == "3\n"; }));
  const auto t0 = Clock::now();
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  EXPECT_GE(elapsed_ms(t0), 300); // it waited for the stop
  EXPECT_EQ(0, wait_exit_code(stopper));
  const int second = read_pid("svc");
  EXPECT_NE(first, second);
  EXPECT_EQ(0, ::kill(second, 0));
  EXPECT_EQ(4, vemo_service_status("svc"));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 2000));
  EXPECT_TRUE(reaped(second));
  (void)::waitpid(first, nullptr, 0);
}

// Start is all or nothing on a store that cannot take its writes: on a read-only store
// nothing is launched, and on a full one (no space, no inodes) the launched child, whose pid
// cannot be recorded, is ended again. Both fail with the write error. The store is a small
// tmpfs in a mount namespace of a child process.
TEST_F(Control, StartOnAStoreThatCannotRecordItLeavesNoProcess) {
  const std::string fs = at("fs");
  const std::string marker = at("program");
  ASSERT_EQ(0, ::mkdir(fs.c_str(), 0700));
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr const char* kOptions = "size=256k,nr_inodes=64,mode=0700";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", fs.c_str(), "tmpfs", 0, kOptions) != 0)
      ::_exit(77);
    ::setenv("VALDORIN_VEMO_MOCK_DIR", (fs + "/store").c_str(), 1);
    if (vemo_plat_init() != 0) ::_exit(10);
    const std::string args = "--sleep 30000 " + marker;
    if (vemo_service_install("svc", child_path(), args.c_str(), nullptr, nullptr, 3) != 0)
      ::_exit(11);
    const std::string status = fs + "/store/svc/status";
    const auto failed_with = [](const std::string& message) {
      return std::string(vemo_last_error()) == message;
    };

    if (::mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, kOptions) != 0) ::_exit(78);
    if (vemo_service_start("svc") != -1 ||
        !failed_with("cannot write " + status + ": Read-only file system"))
      ::_exit(20);
    if (!live_processes_with(marker).empty() || read_text(status) != "1\n") ::_exit(21);

    if (::mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT, kOptions) != 0) ::_exit(78);
    const int fill = ::open((fs + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (::write(fill, block.data(), block.size()) > 0) {
    }
    ::close(fill);
    for (int i = 0; ::close(::open((fs + "/i" + std::to_string(i)).c_str(),
                                   O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) == 0;
         ++i) {
    }
    if (vemo_service_start("svc") != -1 ||
        !failed_with("cannot write " + fs + "/store/svc/pid: No space left on device"))
      ::_exit(30);
    if (!live_processes_with(marker).empty() || read_text(status) != "1\n") ::_exit(31);
    ::_exit(0);
  }
  const int code = wait_exit_code(child, std::chrono::seconds(30));
  if (code == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(0, code);
  for (const int pid : live_processes_with(marker))
    finish(pid);
}

TEST_F(Control, StatusReconcilesAndPassesOtherValuesOn) {
  install("svc");
  write_text(at("svc/status"), "12\n");
  EXPECT_EQ(12, vemo_service_status("svc"));
  EXPECT_STREQ("UNKNOWN", vemo_service_status_string("svc"));

  ASSERT_EQ(0, ::unlink(at("svc/status").c_str()));
  EXPECT_EQ(-1, vemo_service_status("svc"));
  EXPECT_STREQ("", vemo_last_error());
  EXPECT_STREQ("ERROR", vemo_service_status_string("svc"));
  EXPECT_STREQ("", vemo_last_error());

  const int pid = start_recorded("live", "--exit 0");
  EXPECT_EQ(4, vemo_service_status("live")); // ended but not reaped: it still answers
  EXPECT_NE(-1, wait_exit(pid));
  EXPECT_EQ(1, vemo_service_status("live"));
  EXPECT_EQ("1\n", status_text("live"));
  EXPECT_FALSE(has_pid_file("live"));
}

TEST_F(Control, RestartIsStopThenStart) {
  const int first = start_recorded("svc");
  ::unlink(at("svc.rec").c_str());
  ASSERT_VEMO_OK(vemo_service_restart("svc", 5000));
  const ChildRecord r = read_record(at("svc.rec"));
  EXPECT_TRUE(reaped(first));
  EXPECT_NE(first, r.pid);
  EXPECT_EQ(r.pid, read_pid("svc"));
  EXPECT_EQ("4\n", status_text("svc"));

  // A start that fails after the stop leaves the service stopped.
  ASSERT_EQ(0, ::unlink(at("svc/exe_path").c_str()));
  EXPECT_VEMO_FAIL(vemo_service_restart("svc", 5000), "cannot read exe_path");
  EXPECT_TRUE(reaped(r.pid));
  EXPECT_EQ("1\n", status_text("svc"));
  EXPECT_FALSE(has_pid_file("svc"));

  EXPECT_VEMO_FAIL(vemo_service_restart("nosuch", 0), "service not found: nosuch");
  EXPECT_FALSE(file_exists(at("nosuch")));
}

} // namespace
} // namespace vemo::test
