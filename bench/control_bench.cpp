// Process costs: start against posix_spawn of the same program (also from a host that has
// touched 1 GiB), stop of a child that ends at once on SIGTERM, the status query, and the
// service lock that start and stop take.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "platform/foundation/store.hpp"
#include "platform/ops/launch.hpp"
#include "vemo/vemo.h"

// The benchmarks that need a service install it into one scratch store that lasts as long as the
// program, and leave only the call being measured inside the timed part of the loop. After a start
// or a spawn, the child is reaped with the clock paused; for stop it is the other way round, with
// the start and the wait for exec untimed. The touched memory is also shared by the whole process,
// so a size set by one benchmark stays in force until another sets its own.
extern char** environ;

namespace {

// Memory the host has touched, so that fork has that many page-table entries to copy.
struct Ballast {
  void* p = MAP_FAILED;
  std::size_t size = 0;
  void set(std::size_t mib) {
    // An unchanged size keeps the mapping, so repeated calls of a benchmark with the same argument
    // do not touch the memory again.
    if (mib * 1024 * 1024 == size) return;
    if (p != MAP_FAILED) ::munmap(p, size);
    p = MAP_FAILED;
    size = mib * 1024 * 1024;
    // Zero only releases the old block; mmap rejects a length of 0, which would end in the abort
    // below.
    if (size == 0) return;
    p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    // Private anonymous memory gets its pages only when written. With 4 KiB pages, 1024 MiB comes
    // to 262144 of them.
    std::memset(p, 1, size);
  }
};

Ballast& ballast() {
  static Ballast b;
  return b;
}

void reap(int pid, benchmark::State& state) {
  int st = 0;
  // The status in st means something only once waitpid has returned this pid, so that test comes
  // first.
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    state.SkipWithError("child did not run");
}

// The pid that the store records for a service.
int recorded_pid(const char* name) {
  const std::string path = vemo::bench::shared_store().root() + "/" + name + "/pid";
  FILE* f = std::fopen(path.c_str(), "r");
  int pid = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &pid) != 1) pid = -1;
    std::fclose(f);
  }
  return pid;
}

void install(const char* name, const char* exe, const char* args) {
  // The first call creates the store and initialises the library on it, which must happen before
  // the remove and install below. The remove clears a service left by an earlier call of the same
  // benchmark.
  vemo::bench::shared_store();
  (void)vemo_service_remove(name, 1);
  if (vemo_service_install(name, exe, args, nullptr, nullptr, 3) != 0) std::abort();
}

void BM_ServiceStart(benchmark::State& state) {
  ballast().set(static_cast<std::size_t>(state.range(0)));
  install("start-bench", "/bin/true", "");
  for (auto _ : state) {
    if (vemo_service_start("start-bench") != 0) state.SkipWithError(vemo_last_error());
    state.PauseTiming();
    reap(recorded_pid("start-bench"), state);
    state.ResumeTiming();
  }
  state.counters["host_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ServiceStart)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpawnChild(benchmark::State& state) {
  ballast().set(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    int pid = -1;
    // Launches the program directly with no service installed, so comparing it with
    // BM_ServiceStart shows what the service handling adds.
    if (vemo::spawn_child("/bin/true", "", nullptr, nullptr, nullptr, nullptr, &pid) != 0)
      state.SkipWithError(vemo_last_error());
    state.PauseTiming();
    reap(pid, state);
    state.ResumeTiming();
  }
  state.counters["host_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SpawnChild)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawn(benchmark::State& state) {
  ballast().set(static_cast<std::size_t>(state.range(0)));
  char exe[] = "/bin/true";
  char* argv[] = {exe, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0)
      state.SkipWithError("posix_spawn failed");
    state.PauseTiming();
    reap(pid, state);
    state.ResumeTiming();
  }
  state.counters["host_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PosixSpawn)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServiceStop(benchmark::State& state) {
  ballast().set(0);
  install("stop-bench", "/bin/sleep", "30");
  // /proc/PID/exe shows the path with symbolic links resolved, so the comparison below needs the
  // canonical name.
  const std::string program = std::filesystem::canonical("/bin/sleep").string();
  for (auto _ : state) {
    state.PauseTiming();
    if (vemo_service_start("stop-bench") != 0) state.SkipWithError(vemo_last_error());
    const int pid = recorded_pid("stop-bench");
    // Until exec, the child is still a copy of this process, and a stop would time the end of that
    // copy instead of sleep.
    while (!vemo::bench::runs_program(pid, program.c_str()))
      ::usleep(100);
    state.ResumeTiming();
    if (vemo_service_stop("stop-bench", 5000) != 0) state.SkipWithError(vemo_last_error());
  }
}
BENCHMARK(BM_ServiceStop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceStatus(benchmark::State& state) {
  ballast().set(0);
  install("status-bench", "/bin/sleep", "3600");
  if (vemo_service_start("status-bench") != 0) std::abort();
  for (auto _ : state) {
    if (vemo_service_status("status-bench") != VEMO_SERVICE_RUNNING)
      state.SkipWithError("not running");
  }
  (void)vemo_service_stop("status-bench", 1000);
}
BENCHMARK(BM_ServiceStatus)->Unit(benchmark::kMicrosecond);

// What the service lock adds to every control call: opening the lock file, flock and close.
void BM_ServiceLock(benchmark::State& state) {
  install("lock-bench", "/bin/true", "");
  vemo::ServiceDir dir;
  // Opened once before the loop, so opening the service directory is not part of the figure.
  if (!dir.open("lock-bench")) std::abort();
  for (auto _ : state) {
    if (dir.lock() != 0) state.SkipWithError(vemo_last_error());
    dir.unlock();
  }
}
BENCHMARK(BM_ServiceLock)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
