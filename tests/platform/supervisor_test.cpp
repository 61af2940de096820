// The supervisor's rules as plain functions (back-off, exit codes, rotation), runs that end on
// their own, the dispatcher's record, and the front checks.
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ops/supervisor.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// The sleeps before each relaunch when every child ends after run_ms.
std::vector<std::int64_t> sleeps(int throttle_ms, std::int64_t run_ms, int launches) {
  // The base stays apart from the growing delay because next_restart needs both: the delay to
  // sleep now, and the base to return to after a long run.
  const std::int64_t base = base_delay_ms(throttle_ms);
  std::int64_t delay = base;
  std::vector<std::int64_t> out;
  for (int i = 0; i < launches; ++i) {
    const RestartStep step = next_restart(delay, base, run_ms);
    out.push_back(step.sleep_ms);
    // Each step's result feeds the next call, so the list shows the back-off as a chain rather
    // than as single steps. With base 100 and short runs, the sleeps go 100, 200, 400.
    delay = step.next_delay_ms;
  }
  return out;
}

// From base 100 the tenth sleep is 51200; doubling it gives 102400, which is cut to 60000 and
// stays there. Zero and negative throttles take the default of 1500.
TEST(Backoff, DelayDoublesUpToTheCapAndDefaultsApply) {
  using V = std::vector<std::int64_t>;
  // The length of the expected list also sets how many launches are simulated, so a row can be
  // made longer without changing the loop.
  const struct {
    int throttle_ms;
    std::int64_t run_ms;
    V sleeps;
  } cases[] = {
      {100, 0, {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 60000, 60000}},
      {1500, 9999, {1500, 3000, 6000, 12000, 24000, 48000, 60000, 60000}},
      {0, 50, {1500, 3000}},
      {-7, 50, {1500, 3000}},
      {40000, 0, {40000, 60000, 60000}},
      {100000, 0, {100000, 60000, 60000}}, // the cap applies only after a doubling
      {2147483647, 0, {2147483647, 60000}},
      {250, 10000, {0, 0, 0}}, // ten seconds or more: at once
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.sleeps, sleeps(c.throttle_ms, c.run_ms, static_cast<int>(c.sleeps.size())))
        << "throttle " << c.throttle_ms << ", run " << c.run_ms;

  // A long run puts the grown delay back to the base.
  const RestartStep reset = next_restart(12800, 100, 10000);
  // A run of exactly 10000 ms already counts as long: no sleep at all, and the next delay is the
  // base of 100 instead of 25600.
  EXPECT_EQ(0, reset.sleep_ms);
  EXPECT_EQ(100, reset.next_delay_ms);
  // One millisecond less is still a short run, so the grown delay is slept in full.
  EXPECT_EQ(12800, next_restart(12800, 100, 9999).sleep_ms);

  // Zero and negative timeouts mean the default of 5000 ms, while the smallest positive value is
  // taken as given and not raised to some minimum.
  EXPECT_EQ(5000, grace_period_ms(0));
  EXPECT_EQ(5000, grace_period_ms(-1));
  EXPECT_EQ(1, grace_period_ms(1));
  EXPECT_EQ(1, base_delay_ms(1));
}

TEST(Backoff, ExitCodeFromWaitStatus) {
  // These build raw wait statuses as Linux lays them out: the exit code sits in the second byte,
  // so exited(3) is 0x300, and a bare signal number means death by that signal.
  const auto exited = [](int code) { return code << 8; };
  // A stopped child has 0x7f in the low byte and the stop signal above it. Such a child has not
  // ended, so it has no exit code of its own.
  const auto stopped = [](int sig) { return (sig << 8) | 0x7f; };
  const struct {
    int wait_status;
    int previous;
    int code;
  } cases[] = {
      {exited(0), 9, 0},        {exited(3), 0, 3}, {exited(255), 0, 255},
      {SIGTERM, 0, 143},        {SIGKILL, 0, 137}, {SIGSEGV, 3, 128 + SIGSEGV},
      {stopped(SIGSTOP), 7, 7}, {0xffff, 4, 4}, // continued
  };
  // A real end replaces the previous code, even with 0 where 9 stood before. Death by a signal
  // gives 128 plus its number, so SIGTERM (15) gives 143. Stopped and continued children leave the
  // previous code as it was.
  for (const auto& c : cases)
    EXPECT_EQ(c.code, exit_code_of(c.wait_status, c.previous)) << "status " << c.wait_status;
}

TEST(RotatedName, IsThePathAndTheLocalSecond) {
  std::tm t{};
  // struct tm counts years from 1900 and months from 0, so these fields mean January 2024 and must
  // come out as 202401 in the name.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  char name[kPathSize];
  ASSERT_TRUE(rotated_name(name, "/var/log/out.log", t));
  EXPECT_STREQ("/var/log/out.log-20240105-070809", name);
  ASSERT_TRUE(rotated_name(name, "/var/log/out.log", t, 12));
  EXPECT_STREQ("/var/log/out.log-20240105-070809.12", name);
  // The stamp "-20240105-070809" takes 16 bytes and ".12" takes 3 more. A path of 1004 bytes gives
  // 1023, which still leaves room for the terminating null; 1005 does not.
  EXPECT_FALSE(rotated_name(name, std::string(1005, 'x').c_str(), t, 12));
  EXPECT_TRUE(rotated_name(name, std::string(1004, 'x').c_str(), t, 12));
  // A name cut at 1023 bytes would be some other file: refused.
  EXPECT_FALSE(rotated_name(name, std::string(1008, 'x').c_str(), t));
  // Without a counter only the 16 bytes of the stamp are added, so the longest path that fits is
  // 1007 bytes.
  EXPECT_TRUE(rotated_name(name, std::string(1007, 'x').c_str(), t));
}

class Rotation : public StoreTest {
protected:
  // The rotated names that rotating now may produce (the second may turn meanwhile).
  static std::vector<std::string> names_now(const std::string& path, std::time_t from,
                                            std::time_t to) {
    // One name is made for each second from the first to the last, both included, so a rotation
    // between two clock readings must have used one of them.
    std::vector<std::string> out;
    for (std::time_t s = from; s <= to; ++s) {
      std::tm t{};
      ::localtime_r(&s, &t);
      char name[kPathSize];
      EXPECT_TRUE(rotated_name(name, path.c_str(), t));
      out.emplace_back(name);
    }
    return out;
  }
  std::vector<std::string> rotated_files(const std::string& dir) {
    // The dash in the prefix keeps the live out.log itself out of the result. The names come back
    // without their directory, so callers put it in front again before they open them.
    std::vector<std::string> out;
    for (const auto& n : list_dir(dir))
      if (n.rfind("out.log-", 0) == 0) out.push_back(n);
    return out;
  }
};

// A file is rotated once its size reaches the threshold, not only when it passes it: 10 bytes at
// threshold 10 go, 9 stay. The switch must be above zero, so -1 counts as off, and a threshold of
// 0 also turns rotation off.
TEST_F(Rotation, FromTheThresholdOnOnlyWhenSwitchedOn) {
  const std::string log = at("out.log");
  const struct {
    std::size_t size;
    int rotate_files;
    std::uint64_t rotate_bytes;
    bool rotated;
  } cases[] = {
      {10, 1, 10, true}, {11, 1, 10, true}, {9, 1, 10, false}, {10, 0, 10, false},
      {10, 1, 0, false}, {0, 1, 1, false},  {10, -1, 1, true}, {0, 5, 0, false},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty root; otherwise a rotated file from an earlier row would be
    // counted again.
    for (const auto& n : list_dir(root_))
      ::unlink(at(n).c_str());
    write_text(log, std::string(c.size, 'x'));
    // The clock is read on both sides of the call because the second may change during it.
    const std::time_t before = std::time(nullptr);
    rotate_if_needed(log.c_str(), c.rotate_files, c.rotate_bytes);
    const std::time_t after = std::time(nullptr);
    const std::vector<std::string> rotated = rotated_files(root_);
    EXPECT_EQ(c.rotated ? 1U : 0U, rotated.size())
        << c.size << " bytes, switch " << c.rotate_files << ", size " << c.rotate_bytes;
    // Rotation moves the log away and puts no new file in its place, so the log exists afterwards
    // exactly when it was not rotated.
    EXPECT_EQ(!c.rotated, file_exists(log));
    if (c.rotated && rotated.size() == 1) {
      const auto names = names_now(log, before, after);
      EXPECT_NE(names.end(), std::find(names.begin(), names.end(), at(rotated[0])));
      EXPECT_EQ(std::string(c.size, 'x'), read_text(at(rotated[0])));
    }
  }
  // No path, an empty path and a missing file must all be passed over quietly, and the missing log
  // must not be created along the way.
  rotate_if_needed(nullptr, 1, 1);
  rotate_if_needed("", 1, 1);
  rotate_if_needed(at("missing.log").c_str(), 1, 1);
  EXPECT_FALSE(file_exists(at("missing.log")));
}

TEST_F(Rotation, RotationsInOneSecondCountOnAndNeverReplaceAFile) {
  const std::string log = at("out.log");
  // The counters appear only when all three rotations fall in the same second, which a test cannot
  // force, so it tries again from an empty root when the clock moves on.
  for (int attempt = 0; attempt < 20; ++attempt) {
    for (const auto& n : list_dir(root_))
      ::unlink(at(n).c_str());
    const std::time_t before = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&before, &local);
    char taken[kPathSize];
    ASSERT_TRUE(rotated_name(taken, log.c_str(), local, 2));
    write_text(taken, "someone's"); // a ".2" already there is passed over, not replaced
    for (const char* text : {"first", "second", "third"}) {
      write_text(log, text);
      rotate_if_needed(log.c_str(), 1, 1);
    }
    if (std::time(nullptr) != before) continue; // the second turned: try again
    const std::string stamp = rotated_files(root_).at(0);
    // The first rotation takes the bare stamp and the second takes ".1". The third finds ".2"
    // occupied and goes on to ".3".
    const std::vector<std::string> expected = {stamp, stamp + ".1", stamp + ".2", stamp + ".3"};
    ASSERT_EQ(expected, rotated_files(root_));
    EXPECT_EQ("first", read_text(at(stamp)));
    EXPECT_EQ("second", read_text(at(stamp + ".1")));
    EXPECT_EQ("someone's", read_text(at(stamp + ".2")));
    EXPECT_EQ("third", read_text(at(stamp + ".3")));
    EXPECT_FALSE(file_exists(log));
    return;
  }
  FAIL() << "never managed three rotations within one second";
}

class Supervisor : public StoreTest {
protected:
  vemo_supervisor_config config(const std::string& args) {
    // The config holds only a pointer to the text, so the fixture keeps the string alive. A
    // further call replaces it, and a config made earlier must not be used after that.
    args_ = args;
    // Zeroing leaves restart_on_exit at 0, so a run returns when its child ends instead of
    // launching it again.
    vemo_supervisor_config c{};
    c.exe_path = child_path();
    c.args = args_.c_str();
    return c;
  }
  std::string args_;
};

TEST_F(Supervisor, RunWithoutRestartsReturnsTheChildsExitCode) {
  vemo_supervisor_config c = config("--exit 3");
  EXPECT_EQ(3, vemo_supervisor_run(&c));
  c.exe_path = "/nonexistent/program";
  // A program that cannot be executed shows up as exit code 127, as in a shell, and not as a
  // failure of the run itself.
  EXPECT_EQ(127, vemo_supervisor_run(&c));
  EXPECT_EQ(-1, supervised_child());
}

TEST_F(Supervisor, AChildThatCannotBeWaitedForCountsAsZero) {
  // With SIGCHLD ignored the system reaps the child itself, and waiting fails with ECHILD.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  // The signal action belongs to the whole process, so the old one is saved here and put back
  // before the result is checked; otherwise later tests could not wait for their children.
  ASSERT_EQ(0, ::sigaction(SIGCHLD, &ign, &old));
  vemo_supervisor_config c = config("--sleep 50 --exit 3");
  const int result = vemo_supervisor_run(&c);
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(0, result);
}

TEST_F(Supervisor, AStopRequestBeforeTheRunIsLost) {
  vemo_supervisor_request_stop();
  vemo_supervisor_config c = config("--exit 4");
  // The child's own code 4 shows that it ran to its end: the earlier request did not carry over
  // into this run.
  EXPECT_EQ(4, vemo_supervisor_run(&c));
}

TEST_F(Supervisor, LogsAreRotatedBeforeTheLaunchAndOneFileForBothStreamsOnce) {
  const std::string log = at("logs/out.log");
  ASSERT_EQ(0, ::mkdir(at("logs").c_str(), 0755));
  write_text(log, "12345");
  vemo_supervisor_config c = config("--out new --err err");
  c.stdout_path = log.c_str();
  c.stderr_path = log.c_str();
  c.rotate_files = 1;
  // The log holds exactly five bytes, so it is just due for rotation. Both streams name the same
  // path, yet only one rotated file may result.
  c.rotate_bytes = 5;
  EXPECT_EQ(0, vemo_supervisor_run(&c));
  const std::vector<std::string> names = list_dir(at("logs"));
  ASSERT_EQ(2U, names.size()); // out.log and one rotated file
  EXPECT_EQ("out.log", names[0]);
  EXPECT_EQ("12345", read_text(at("logs/" + names[1])));
  // Both lines survive in the fresh file, so neither stream overwrites what the other wrote.
  EXPECT_EQ("new\nerr\n", read_text(log));
}

// The supervisor refuses the logs that start refuses, before it launches anything: the run
// ends with the reason rather than run the child with its output going astray.
TEST_F(Supervisor, ARefusedLogEndsTheRunBeforeAnyLaunch) {
  write_text(at("victim"), "secret\n");
  ASSERT_EQ(0, ::symlink(at("victim").c_str(), at("link.log").c_str()));
  ASSERT_EQ(0, ::mkfifo(at("fifo.log").c_str(), 0644));
  // The table below keeps bare pointers into these two strings, so they must outlive it.
  const std::string link = at("link.log");
  const std::string fifo = at("fifo.log");
  const struct {
    const char* stdout_path;
    const char* stderr_path;
    std::string message;
  } cases[] = {
      {link.c_str(), nullptr, "cannot open log " + link + ": Too many levels of symbolic links"},
      {nullptr, fifo.c_str(), "cannot open log " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The child would leave the stamps file behind if it ever ran, which is how the test can tell
    // that nothing was launched.
    vemo_supervisor_config cfg = config("--stamp " + at("stamps") + " --out hello --err hello");
    cfg.stdout_path = c.stdout_path;
    cfg.stderr_path = c.stderr_path;
    // Opening a FIFO for writing can block until a reader appears, so the watchdog must be in
    // place before the run starts.
    FifoWatchdog watchdog(fifo);
    const int result = vemo_supervisor_run(&cfg);
    EXPECT_TRUE(watchdog.finish()) << "the run waited for a reader of the FIFO";
    EXPECT_VEMO_FAIL(result, c.message.c_str());
    EXPECT_FALSE(file_exists(at("stamps"))); // nothing was launched
    EXPECT_EQ(-1, supervised_child());
  }
  // The link's target keeps its text, so the refused log was neither truncated nor written through
  // the link.
  EXPECT_EQ("secret\n", read_text(at("victim")));
}

TEST_F(Supervisor, FrontAndBackEndChecks) {
  vemo_supervisor_config c{};
  // A null config, a null path and an empty path all give the same message. The vemo_plat_ calls
  // below go straight to the back end, which has to make its own checks.
  EXPECT_VEMO_FAIL(vemo_supervisor_run(nullptr), "config.exe_path is required");
  EXPECT_VEMO_FAIL(vemo_supervisor_run(&c), "config.exe_path is required");
  c.exe_path = "";
  EXPECT_VEMO_FAIL(vemo_supervisor_run(&c), "config.exe_path is required");
  EXPECT_VEMO_FAIL(vemo_plat_supervisor_run(nullptr), "config.exe_path is required");
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher(nullptr), "service_name is required");
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher(""), "service_name is required");
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher("nosuch"), "service not found: nosuch");
  EXPECT_VEMO_FAIL(vemo_plat_run_dispatcher(".."), "invalid service name: \"..\"");

  vemo_cleanup();
  // With a valid path in place, the missing initialisation is the only thing left to refuse.
  c.exe_path = "/bin/true";
  EXPECT_VEMO_FAIL(vemo_supervisor_run(&c), "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher("svc"), "library not initialized");
  // The stop request works uninitialised and leaves the message alone.
  vemo_set_error("kept");
  vemo_supervisor_request_stop();
  EXPECT_STREQ("kept", vemo_last_error());
}

class Dispatcher : public StoreTest {};

TEST_F(Dispatcher, RecordOfAFreshServiceAndOfItsParameters) {
  install("svc");
  // The same record is loaded again and again below, so every load has to replace what the one
  // before it left there.
  DispatchRecord rec;
  ASSERT_VEMO_OK(load_dispatch_record("svc", rec));
  const vemo_supervisor_config& c = rec.config;
  EXPECT_STREQ("/bin/true", c.exe_path);
  EXPECT_STREQ("", c.args); // never null
  EXPECT_EQ(nullptr, c.work_dir);
  EXPECT_EQ(nullptr, c.stdout_path);
  EXPECT_EQ(nullptr, c.stderr_path);
  EXPECT_EQ(nullptr, c.env_extra);
  EXPECT_EQ(1, c.restart_on_exit);
  EXPECT_EQ(1500, c.throttle_ms);
  EXPECT_EQ(0, c.rotate_files);
  EXPECT_EQ(10485760U, c.rotate_bytes);
  EXPECT_EQ(5000, c.stop_timeout_ms);

  // Numbers are read as far as they go: " 7x" gives 7 and "x" gives 0. A throttle too large for an
  // int is held at 2147483647, while rotate_bytes takes the full 64-bit range.
  const struct {
    const char* param;
    const char* value; // null: reset
    int throttle_ms;
    int rotate_files;
    std::uint64_t rotate_bytes;
  } cases[] = {
      {"AppThrottle", "250", 250, 0, 10485760},
      {"AppThrottle", "abc", 1500, 0, 10485760}, // below 1: the default
      {"AppThrottle", "-40", 1500, 0, 10485760},
      {"AppThrottle", "99999999999", 2147483647, 0, 10485760},
      {"AppThrottle", nullptr, 1500, 0, 10485760},
      {"AppRotateFiles", "1", 1500, 1, 10485760},
      {"AppRotateFiles", " 7x", 1500, 7, 10485760},
      {"AppRotateBytes", "0", 1500, 0, 0},
      {"AppRotateBytes", "123", 1500, 0, 123},
      {"AppRotateBytes", "18446744073709551615", 1500, 0, 18446744073709551615ULL},
      {"AppRotateBytes", "x", 1500, 0, 0},
      {"AppRotateBytes", nullptr, 1500, 0, 10485760},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(std::string(p.param) + "=" + (p.value ? p.value : "<reset>"));
    // All three are reset first, so each row sees only its own change and the order of the rows
    // does not matter.
    for (const char* n : {"AppThrottle", "AppRotateFiles", "AppRotateBytes"})
      ASSERT_VEMO_OK(vemo_service_reset_param("svc", n));
    if (p.value != nullptr) {
      ASSERT_VEMO_OK(vemo_service_set_param("svc", p.param, p.value));
    }
    ASSERT_VEMO_OK(load_dispatch_record("svc", rec));
    EXPECT_EQ(p.throttle_ms, rec.config.throttle_ms);
    EXPECT_EQ(p.rotate_files, rec.config.rotate_files);
    EXPECT_EQ(p.rotate_bytes, rec.config.rotate_bytes);
  }

  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", ""));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStderr", "/tmp/err.log"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppDirectory", "/srv"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "A=1"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppParameters", "-v x"));
  ASSERT_VEMO_OK(load_dispatch_record("svc", rec));
  EXPECT_EQ(nullptr, rec.config.stdout_path); // empty: unredirected
  EXPECT_STREQ("/tmp/err.log", rec.config.stderr_path);
  EXPECT_STREQ("/srv", rec.config.work_dir);
  EXPECT_STREQ("A=1", rec.config.env_extra);
  EXPECT_STREQ("-v x", rec.config.args);
  EXPECT_EQ(ArgsForm::kSplit, rec.launch.args_form);
  // AppArgv takes the place of the argument string, as its lines.
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppArgv", "-g\ndaemon off;"));
  ASSERT_VEMO_OK(load_dispatch_record("svc", rec));
  // AppParameters is still set to "-v x" here, so this shows which one wins. The line break
  // separates the arguments, so "daemon off;" stays a single argument with its space.
  EXPECT_STREQ("-g\ndaemon off;", rec.config.args);
  EXPECT_EQ(ArgsForm::kLines, rec.launch.args_form);
}

TEST_F(Dispatcher, RefusalsLeaveTheStoreUntouched) {
  install("svc");
  ASSERT_EQ(0, ::unlink(at("svc/exe_path").c_str()));
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher("svc"), "cannot read exe_path");
  // The refusal comes before the dispatcher records anything, so the status is unchanged and no
  // pid file appears.
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  EXPECT_FALSE(file_exists(at("svc/pid")));

  // An argument vector that a launch cannot take whole is refused, not cut.
  install("long");
  // This is one byte over the limit of 4095. Setting the parameter still succeeds; the refusal
  // comes only when the record is loaded for a launch.
  ASSERT_VEMO_OK(vemo_service_set_param("long", "AppArgv", std::string(4096, 'x').c_str()));
  DispatchRecord rec;
  // Restarting on exit is on by default, so a dispatcher that accepted this record would keep
  // relaunching /bin/true.
  ASSERT_EQ(-1, load_dispatch_record("long", rec)); // else the run below would never end
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher("long"),
                   "AppArgv is longer than the 4095 bytes a launch takes");
  EXPECT_EQ("1\n", read_text(at("long/status")));
  EXPECT_FALSE(file_exists(at("long/pid")));
}

} // namespace
} // namespace vemo::test
