// Launches and stops from a host with several threads running.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/ops/launch.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Checks launches and stops by exit codes, elapsed time and the store's status files while several
// threads are at work. One test alternates a direct spawn_child with a service start under lock
// contention; the other stops two services side by side, each through a different entry point.
class LaunchThreads : public StoreTest {};

TEST_F(LaunchThreads, ChildrenDoNotHangWhileOtherThreadsHoldLibraryLocks) {
  // The other threads keep malloc's, stdio's and a mutex's locks busy; a child that touched
  // any of them between fork and exec would sometimes wait forever.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      char line[256];
      std::size_t n = 0;
      while (!done.load()) {
        // The sizes differ per thread and round, from 16 bytes up to 16 + 4095 * 4 = 16396 for the
        // last thread.
        void* p = std::malloc(16 + (n++ % 4096) * static_cast<std::size_t>(t + 1));
        std::snprintf(line, sizeof line, "%zu %p", n, p);
        std::free(p);
        const std::lock_guard<std::mutex> lock(mu);
        std::string s(line);
      }
    });
  }
  install("svc");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "Application", child_path()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppParameters", "--exit 7"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "A=1\nB=2"));
  for (int i = 0; i < 40; ++i) {
    int pid = -1;
    ASSERT_VEMO_OK(
        spawn_child(child_path(), "--exit 3", nullptr, nullptr, nullptr, "X=1\nY=2", &pid));
    EXPECT_EQ(3, wait_exit_code(pid)) << "launch " << i;
    ASSERT_VEMO_OK(vemo_service_start("svc"));
    // The started program is a child of this process, so the pid from the store can be waited for
    // here. Code 7, unlike the 3 above, shows that AppParameters was used.
    EXPECT_EQ(7, wait_exit_code(read_pid("svc"))) << "start " << i;
  }
  done = true;
  for (auto& t : threads)
    t.join();
}

TEST_F(LaunchThreads, StopWithoutATimeoutGivesTheDefaultGrace) {
  // Both layers apply the 5000 ms default; the two stops run side by side.
  for (const char* name : {"front", "back"}) {
    const std::string rec = at(std::string(name) + ".rec");
    const std::string args = "--ignore-term --record " + rec + " --sleep 60000";
    ASSERT_VEMO_OK(vemo_service_install(name, child_path(), args.c_str(), nullptr, nullptr, 3));
    ASSERT_VEMO_OK(vemo_service_start(name));
    read_record(rec);
  }
  long front_ms = 0;
  long back_ms = 0;
  const auto timed = [](long& out, auto&& stop) {
    const auto t0 = Clock::now();
    EXPECT_EQ(0, stop());
    out = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  };
  const int front_pid = read_pid("front");
  const int back_pid = read_pid("back");
  std::thread a([&] { timed(front_ms, [] { return vemo_service_stop("front", 0); }); });
  std::thread b([&] { timed(back_ms, [] { return vemo_plat_stop("back", -5); }); });
  a.join();
  b.join();
  // The default grace of 5000 ms, on the library's clock, which may round the other way.
  EXPECT_GE(front_ms, 4900);
  EXPECT_GE(back_ms, 4900);
  for (int pid : {front_pid, back_pid})
    EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)); // reaped
  EXPECT_EQ("1\n", read_text(at("front/status")));
  EXPECT_EQ("1\n", read_text(at("back/status")));
}

} // namespace
} // namespace vemo::test
