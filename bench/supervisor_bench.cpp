// Supervisor costs: from vemo_supervisor_request_stop to the return of the run, for a child
// that ends at once on SIGTERM.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "bench_support.hpp"
#include "platform/ops/supervisor.hpp"
#include "vemo/vemo.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_SupervisorStop(benchmark::State& state) {
  const vemo::bench::ScratchStore store;
  // Resolves symbolic links, so the path compared below names the real file even where /bin is a
  // link.
  const std::string program = std::filesystem::canonical("/bin/sleep").string();
  vemo_supervisor_config config{};
  config.exe_path = "/bin/sleep";
  config.args = "30";
  config.restart_on_exit = 1;

  for (auto _ : state) {
    // Written by the run thread without a lock; it may be read only after the join, which orders
    // the two.
    Clock::time_point returned;
    std::atomic<int> result{-2};
    std::thread run([&] {
      result = vemo_supervisor_run(&config);
      returned = Clock::now();
    });
    int pid = -1;
    // A stop requested before the run begins is lost, and a freshly forked child still has this
    // program's image until its exec. Both must be past before the clock starts.
    while ((pid = vemo::supervised_child()) <= 0 ||
           !vemo::bench::runs_program(pid, program.c_str()))
      ::usleep(100);
    const auto requested = Clock::now();
    vemo_supervisor_request_stop();
    run.join();
    if (result != 0) state.SkipWithError("the run did not end through the stop");
    // Only the span from request to return counts; thread creation, launch and polling are left
    // out.
    state.SetIterationTime(std::chrono::duration<double>(returned - requested).count());
  }
}
BENCHMARK(BM_SupervisorStop)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
