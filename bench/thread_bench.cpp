// Thread creation in a program that has libvemo.so loaded: pthread_create and join of a thread
// that does nothing, with the default stack and with small stacks of 16, 32 and 64 KiB. The
// library's thread-local storage is carved out of every new thread's stack, so a stack smaller
// than it cannot be created at all (EINVAL), and a larger one keeps less for the thread itself.
//
// Built twice from this source: linked against the shared library (the program really loads
// it: main asks for its version), and with VEMO_BENCH_WITHOUT_LIBRARY, without it, as the floor.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <pthread.h>

#if !defined(VEMO_BENCH_WITHOUT_LIBRARY)
#include "vemo/vemo.h"
#endif

namespace {

void* nothing(void* /*unused*/) { return nullptr; }

// Arg: the stack size in KiB; 0 leaves the default stack.
void BM_ThreadCreateJoin(benchmark::State& state) {
  const auto kib = static_cast<std::size_t>(state.range(0));
  pthread_attr_t attr;
  (void)::pthread_attr_init(&attr);
  if (kib != 0) {
    const int rc = ::pthread_attr_setstacksize(&attr, kib * 1024);
    if (rc != 0) {
      state.SkipWithError(("pthread_attr_setstacksize: " + std::string(std::strerror(rc))).c_str());
      (void)::pthread_attr_destroy(&attr);
      return;
    }
  }
  for (auto _ : state) {
    pthread_t t{};
    const int rc = ::pthread_create(&t, &attr, nothing, nullptr);
    if (rc != 0) {
      const char* what = rc == EINVAL ? "EINVAL" : std::strerror(rc);
      state.SkipWithError(("pthread_create: " + std::string(what)).c_str());
      break;
    }
    (void)::pthread_join(t, nullptr);
  }
  (void)::pthread_attr_destroy(&attr);
  state.counters["stack_KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_ThreadCreateJoin)
    ->Arg(0)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if defined(VEMO_BENCH_WITHOUT_LIBRARY)
  benchmark::AddCustomContext("libvemo", "not linked");
#else
  benchmark::AddCustomContext("libvemo", vemo_version());
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
