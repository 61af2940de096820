// Report costs: the service list of 10, 100 and 1000 services through the back end with a
// large buffer (time per service shows whether the cost grows linearly), and the
// configuration of one service with its parameters.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vemo/vemo.h"

namespace {

using vemo::bench::ScratchStore;

// A service as a caller would leave it: identity, dependencies, an account and a parameter.
void install_typical(const std::string& name) {
  if (vemo_service_install(name.c_str(), "/usr/bin/python3", "-m http.server 8080",
                           ("Service " + name).c_str(), "Serves the files of one site", 2) != 0 ||
      vemo_service_set_dependencies(name.c_str(), "network\ndatabase") != 0 ||
      vemo_service_set_account(name.c_str(), "NT AUTHORITY\\LocalService", nullptr) != 0 ||
      vemo_service_set_param(name.c_str(), "AppDirectory", "/srv/www") != 0)
    std::abort();
}

void BM_ListJson(benchmark::State& state) {
  const ScratchStore store;
  const auto services = static_cast<int>(state.range(0));
  for (int i = 0; i < services; ++i)
    install_typical("svc" + std::to_string(i));
  std::vector<char> out(16 << 20);
  for (auto _ : state) {
    if (vemo_plat_list_json(out.data(), out.size()) != 0) {
      state.SkipWithError(vemo_last_error());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * services);
  // Seconds per listed service: flat across the three sizes when the cost is linear.
  state.counters["per_service"] = benchmark::Counter(
      services, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListJson)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ConfigJson(benchmark::State& state) {
  const ScratchStore store;
  install_typical("svc");
  const auto extra = static_cast<int>(state.range(0));
  for (int i = 0; i < extra; ++i) {
    const std::string name = "Param" + std::to_string(i);
    if (vemo_service_set_param("svc", name.c_str(), "a value of moderate length") != 0)
      std::abort();
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(vemo_service_get_config_json("svc"));
  state.counters["parameters"] = 6 + extra; // the five defaults, AppDirectory, the extras
}
BENCHMARK(BM_ConfigJson)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

} // namespace
