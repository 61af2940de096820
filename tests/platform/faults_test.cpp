// Faults from outside: a process out of descriptors, signals that interrupt every wait, and
// writers killed mid-write. Nothing already stored is lost, and every failure says why.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

using Clock = std::chrono::steady_clock;

class Faults : public StoreTest {};

// Start and both reports run out of descriptors at every point in turn, in a child process:
// each call either succeeds whole or fails with a message, never returns a document that
// leaves something out, and a failed start leaves the service stopped with no process.
TEST_F(Faults, OutOfDescriptorsEveryCallFailsWholeWithAReason) {
  const std::string marker = at("program");
  ASSERT_VEMO_OK(vemo_service_install("svc", child_path(), ("--sleep 30000 " + marker).c_str(),
                                      "Display", "Described", 3));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "Extra", "value"));
  const std::string whole_config = vemo_service_get_config_json("svc");
  const std::string whole_list = vemo_service_list_json();
  const pid_t child = ::fork();
  if (child == 0) {
    const DescriptorLimit limit;
    for (rlim_t spare = 0; spare < 12; ++spare) {
      const std::string config =
          limit.with_spare(spare, [] { return std::string(vemo_service_get_config_json("svc")); });
      if (config != whole_config && (config != "{}" || vemo_last_error()[0] == '\0')) ::_exit(10);
      const std::string list =
          limit.with_spare(spare, [] { return std::string(vemo_service_list_json()); });
      if (list != whole_list && (list != "[]" || vemo_last_error()[0] == '\0')) ::_exit(11);
    }
    for (rlim_t spare = 0; spare < 12; ++spare) {
      const int r = limit.with_spare(spare, [] { return vemo_service_start("svc"); });
      // Under the sanitizers the child is forked, and may not have run its program yet.
      if (r == 0)
        ::_exit(wait_until([&] { return live_processes_with(marker).size() == 1; }) ? 0 : 20);
      if (vemo_last_error()[0] == '\0') ::_exit(21);
      if (vemo_service_status("svc") != VEMO_SERVICE_STOPPED) ::_exit(22);
      if (!wait_until([&] { return live_processes_with(marker).empty(); })) ::_exit(23);
    }
    ::_exit(30);
  }
  EXPECT_EQ(0, wait_exit_code(child, std::chrono::seconds(60)));
  ASSERT_VEMO_OK(vemo_service_stop("svc", 2000));
  for (const int pid : live_processes_with(marker))
    ::kill(pid, SIGKILL);
}

void on_alarm(int) {}

// A host whose interval timer fires every millisecond, with a handler installed without
// SA_RESTART, interrupts every wait of the library: each one goes on to its end.
TEST_F(Faults, EveryWaitOutlastsSignalsThatInterruptIt) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  struct sigaction old_sa {};
  ASSERT_EQ(0, ::sigaction(SIGALRM, &sa, &old_sa));
  const itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &every_ms, nullptr));

  ASSERT_VEMO_OK(vemo_service_install(
      "svc", child_path(), ("--record " + at("rec") + " --ignore-term --sleep 30000").c_str(),
      nullptr, nullptr, 3));
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  const int pid = read_record(at("rec")).pid;
  ASSERT_TRUE(wait_until([&] { return vemo_service_status("svc") == VEMO_SERVICE_RUNNING; }));
  EXPECT_NE(nullptr, vemo_service_list_json());
  const auto t0 = Clock::now();
  ASSERT_VEMO_OK(vemo_service_stop("svc", 500)); // ignores SIGTERM: the whole grace, then KILL
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(450));
  EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)); // reaped by stop
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "P", "v"));
  ASSERT_VEMO_OK(vemo_service_remove("svc", 0));

  const itimerval off{};
  ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &off, nullptr));
  ASSERT_EQ(0, ::sigaction(SIGALRM, &old_sa, nullptr));
}

// A writer killed with SIGKILL at any point of a write leaves each file whole, old or new,
// and whatever temporary it leaves behind never shows in a report or reads as a parameter.
TEST_F(Faults, WritersKilledMidWriteNeverTearAFileOrShowATemporary) {
  install("svc");
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "P", a.c_str()));
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      for (int i = 0;; ++i) {
        (void)vemo_service_set_param("svc", "P", i % 2 == 0 ? b.c_str() : a.c_str());
        (void)vemo_service_set_identity("svc", i % 2 == 0 ? "B" : "A", nullptr);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(writer, ::waitpid(writer, nullptr, 0));
    const std::string value = read_text(at("svc/params/P"));
    ASSERT_TRUE(value == a || value == b) << "torn after round " << round;
    const std::string display = read_text(at("svc/display_name"));
    ASSERT_TRUE(display == "A" || display == "B" || display == "svc") << display;
  }
  const std::string config = vemo_service_get_config_json("svc");
  EXPECT_EQ(std::string::npos, config.find("vemo-tmp")) << config;
  char buf[64];
  for (const auto& name : list_dir(at("svc/params")))
    if (name.rfind(".vemo-tmp", 0) == 0) {
      EXPECT_EQ(-1, vemo_plat_get_param("svc", name.c_str(), buf, sizeof buf)) << name;
    }
}

// A start that cannot fork (a process limit, here of a second user with none left) fails with
// the system's reason and records nothing: the service stays stopped, without a pid file.
TEST_F(Faults, AStartThatCannotForkFailsAndRecordsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const std::string store = at("theirs");
  ASSERT_EQ(0, ::mkdir(store.c_str(), 0700));
  ASSERT_EQ(0, ::chown(store.c_str(), 65534, 65534));
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755)); // mkdtemp's 0700 would lock the other user out
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::setenv("VALDORIN_VEMO_MOCK_DIR", store.c_str(), 1);
    if (vemo_plat_init() != 0) ::_exit(91);
    if (vemo_service_install("svc", "/bin/true", nullptr, nullptr, nullptr, 3) != 0) ::_exit(92);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(93);
    if (vemo_service_start("svc") != -1 ||
        std::string(vemo_last_error()) != "fork failed: Resource temporarily unavailable")
      ::_exit(10);
    if (vemo_service_status("svc") != VEMO_SERVICE_STOPPED ||
        ::access((store + "/svc/pid").c_str(), F_OK) == 0)
      ::_exit(11);
    ::_exit(0);
  }
  EXPECT_EQ(0, wait_exit_code(child));
}

} // namespace
} // namespace vemo::test
