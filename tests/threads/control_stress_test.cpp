// Many processes controlling one service at once: the service's lock keeps the store and the
// process table in step, whatever the interleaving.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kControllers = 16;
constexpr int kDefaultSeconds = 30;

int stress_seconds() {
  const char* text = std::getenv("VEMO_STRESS_SECONDS"); // NOLINT(concurrency-mt-unsafe)
  const int seconds = text == nullptr ? 0 : std::atoi(text);
  return seconds > 0 ? seconds : kDefaultSeconds;
}

// One controller: random start, stop, status, pause and continue until the deadline.
[[noreturn]] void control_until(Clock::time_point deadline, unsigned seed) {
  std::mt19937 random(seed);
  while (Clock::now() < deadline) {
    switch (random() % 5) {
    case 0: (void)vemo_service_start("svc"); break;
    case 1: (void)vemo_service_stop("svc", 200); break;
    case 2: (void)vemo_service_status("svc"); break;
    case 3: (void)vemo_service_pause("svc"); break;
    default: (void)vemo_service_continue("svc"); break;
    }
  }
  ::_exit(0);
}

class ControlStress : public StoreTest {};

// Sixteen processes mix control of one service for half a minute: there are never two live
// copies of its program, and at the end the store records exactly what runs.
TEST_F(ControlStress, SlowSixteenControllersNeverDoubleOrLoseTheProcess) {
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1)); // orphaned programs come to us to reap
  const std::string marker = root_ + "/program";
  ASSERT_VEMO_OK(vemo_service_install("svc", child_path(), ("--sleep 600000 " + marker).c_str(),
                                      nullptr, nullptr, 3));
  const auto deadline = Clock::now() + std::chrono::seconds(stress_seconds());
  std::map<pid_t, int> controllers;
  for (int i = 0; i < kControllers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) control_until(deadline, static_cast<unsigned>(i) * 7919U + 1U);
    ASSERT_GT(pid, 0);
    controllers[pid] = -1;
  }

  std::size_t most_at_once = 0;
  std::size_t running = controllers.size();
  while (running > 0) {
    most_at_once = std::max(most_at_once, live_processes_with(marker).size());
    // Reap whatever has ended: controllers, and programs orphaned by their controller's end.
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
      if (controllers.count(pid) != 0 && controllers[pid] == -1) {
        controllers[pid] = 0;
        --running;
      }
    }
    ::usleep(10000);
  }
  EXPECT_LE(most_at_once, 1U) << "two live copies of the program at once";

  const std::vector<int> live = live_processes_with(marker);
  ASSERT_LE(live.size(), 1U);
  const int status = vemo_service_status("svc");
  if (live.empty()) {
    EXPECT_EQ(VEMO_SERVICE_STOPPED, status);
  } else {
    EXPECT_TRUE(status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED) << status;
    EXPECT_EQ(live[0], read_pid("svc")) << "a live program that the store does not record";
  }
  ASSERT_VEMO_OK(vemo_service_stop("svc", 2000));
  for (const int pid : live_processes_with(marker))
    ::kill(pid, SIGKILL);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

} // namespace
} // namespace vemo::test
