// Registry costs: an install and remove cycle, and a parameter set and get, on a scratch store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "vemo/vemo.h"

namespace {

// Each pass removes what it installed, so the next install finds the name free. The remove runs
// only after a successful install, and needs no force because installing starts nothing.
void BM_InstallRemove(benchmark::State& state) {
  vemo::bench::shared_store();
  for (auto _ : state) {
    if (vemo_service_install("bench", "/bin/true", "-x", nullptr, nullptr, 3) != 0 ||
        vemo_service_remove("bench", 0) != 0)
      state.SkipWithError(vemo_last_error());
  }
}
BENCHMARK(BM_InstallRemove);

void BM_SetGetParam(benchmark::State& state) {
  // The first call creates the store and initialises the library. Like the install below, it stays
  // ahead of the loop and so out of the measured time.
  vemo::bench::shared_store();
  (void)vemo_service_install("param-bench", "/bin/true", nullptr, nullptr, nullptr, 3);
  for (auto _ : state) {
    if (vemo_service_set_param("param-bench", "AppThrottle", "250") != 0)
      state.SkipWithError(vemo_last_error());
    benchmark::DoNotOptimize(vemo_service_get_param("param-bench", "AppThrottle"));
  }
  (void)vemo_service_remove("param-bench", 0);
}
BENCHMARK(BM_SetGetParam);

// No set is needed before the loop: installation itself writes AppThrottle as a default parameter,
// so the read finds a value.
void BM_GetParam(benchmark::State& state) {
  vemo::bench::shared_store();
  (void)vemo_service_install("get-bench", "/bin/true", nullptr, nullptr, nullptr, 3);
  for (auto _ : state)
    benchmark::DoNotOptimize(vemo_service_get_param("get-bench", "AppThrottle"));
  (void)vemo_service_remove("get-bench", 0);
}
BENCHMARK(BM_GetParam);

} // namespace

BENCHMARK_MAIN();
