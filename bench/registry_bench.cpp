// Registry costs: an install and remove cycle, and a parameter set and get, on a scratch store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vemo/vemo.h"

namespace {

// A scratch store for the whole run, removed at exit.
struct ScratchStore {
  std::string root;
  ScratchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
    if (vemo_init() != 0) std::abort();
  }
  ~ScratchStore() {
    vemo_cleanup();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

ScratchStore& store() {
  static ScratchStore s;
  return s;
}

void BM_InstallRemove(benchmark::State& state) {
  store();
  for (auto _ : state) {
    if (vemo_service_install("bench", "/bin/true", "-x", nullptr, nullptr, 3) != 0 ||
        vemo_service_remove("bench", 0) != 0)
      state.SkipWithError(vemo_last_error());
  }
}
BENCHMARK(BM_InstallRemove);

void BM_SetGetParam(benchmark::State& state) {
  store();
  (void)vemo_service_install("param-bench", "/bin/true", nullptr, nullptr, nullptr, 3);
  for (auto _ : state) {
    if (vemo_service_set_param("param-bench", "AppThrottle", "250") != 0)
      state.SkipWithError(vemo_last_error());
    benchmark::DoNotOptimize(vemo_service_get_param("param-bench", "AppThrottle"));
  }
  (void)vemo_service_remove("param-bench", 0);
}
BENCHMARK(BM_SetGetParam);

void BM_GetParam(benchmark::State& state) {
  store();
  (void)vemo_service_install("get-bench", "/bin/true", nullptr, nullptr, nullptr, 3);
  for (auto _ : state)
    benchmark::DoNotOptimize(vemo_service_get_param("get-bench", "AppThrottle"));
  (void)vemo_service_remove("get-bench", 0);
}
BENCHMARK(BM_GetParam);

} // namespace

BENCHMARK_MAIN();
