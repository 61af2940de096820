// In-process costs through the public interface alone, each beside the least a caller could pay
// for the same work: status of a running service against its file reads done by hand, the list
// of a store of 1000 services against the reads each entry needs, start against posix_spawn of
// the same program, and stop of a child that ends at once on SIGTERM.
//
// Only vemo/vemo.h is used, so that this program builds against any version of the library
// that carries the same interface and its figures can be set side by side.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "vemo/vemo.h"

extern char** environ;

namespace {

constexpr int kListSize = 1000;
constexpr std::size_t kListBufSize = std::size_t{8} << 20;

// The store, the running service and the list's store belong to main and are gone before it
// returns: the library is not called from exit handlers, after the thread's own teardown.
const vemo::bench::ScratchStore* g_store = nullptr;

const std::string& root() { return g_store->root(); }

const std::string& sleep_program() {
  static const std::string p = std::filesystem::canonical("/bin/sleep").string();
  return p;
}

void install(const char* name, const char* exe, const char* args) {
  (void)vemo_service_remove(name, 1);
  if (vemo_service_install(name, exe, args, nullptr, nullptr, VEMO_START_MANUAL) != 0) {
    std::fprintf(stderr, "install %s: %s\n", name, vemo_last_error());
    std::abort();
  }
}

// Waits until the service's process has become the program, so that a signal reaches the
// program itself and not the child between fork and exec.
int wait_for_program(const char* name, const std::string& program) {
  const int pid = vemo::bench::service_pid(root(), name);
  if (pid <= 0) return -1;
  for (int i = 0; i < 50000 && !vemo::bench::runs_program(pid, program.c_str()); ++i)
    ::usleep(100);
  return pid;
}

bool reap(int pid) {
  int st = 0;
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One running service for the status figures, stopped and removed at exit.
struct RunningService {
  static constexpr const char* kName = "status-run";
  RunningService() {
    install(kName, "/bin/sleep", "3600");
    if (vemo_service_start(kName) != 0) std::abort();
    if (wait_for_program(kName, sleep_program()) <= 0) std::abort();
  }
  ~RunningService() {
    (void)vemo_service_stop(kName, 1000);
    (void)vemo_service_remove(kName, 1);
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
};

std::optional<RunningService>& running_slot() {
  static std::optional<RunningService> s;
  return s;
}

const char* running_service() {
  if (!running_slot()) running_slot().emplace();
  return RunningService::kName;
}

// MARK: status of a running service

void BM_StatusRunning(benchmark::State& state) {
  const char* name = running_service();
  for (auto _ : state) {
    if (vemo_service_status(name) != VEMO_SERVICE_RUNNING) {
      state.SkipWithError("not running");
      break;
    }
  }
}
BENCHMARK(BM_StatusRunning)->Unit(benchmark::kMicrosecond);

int parse_decimal(const char* s) {
  int v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    v = v * 10 + (*s - '0');
  return v;
}

// Reads one file below dfd with one read; the length read, or -1 when it cannot be opened.
long read_at(int dfd, const char* file, char* buf, std::size_t size) {
  const int fd = ::openat(dfd, file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, size - 1);
  (void)::close(fd);
  buf[n > 0 ? n : 0] = '\0';
  return n;
}

// The status of the service in dfd in the fewest system calls: one read each of status and
// pid, and kill(pid, 0). With identity, also the check that the pid is still the process that
// was started: the recorded identity and one read of /proc/PID/stat, which also tells that the
// process exists (it stands for the kill).
int floor_status(int dfd, bool identity) {
  char status[32];
  char pid[32];
  int result = -1;
  if (read_at(dfd, "status", status, sizeof status) > 0) result = parse_decimal(status);
  if (read_at(dfd, "pid", pid, sizeof pid) <= 0) return result;
  const int p = parse_decimal(pid);
  if (!identity)
    return p > 0 && ::kill(p, 0) != 0 && errno == ESRCH ? VEMO_SERVICE_STOPPED : result;
  char recorded[96];
  char stat[1024];
  char proc[64];
  (void)std::snprintf(proc, sizeof proc, "/proc/%d/stat", p);
  if (read_at(AT_FDCWD, proc, stat, sizeof stat) <= 0) result = VEMO_SERVICE_STOPPED;
  (void)read_at(dfd, ".pid-identity", recorded, sizeof recorded);
  benchmark::DoNotOptimize(stat);
  benchmark::DoNotOptimize(recorded);
  return result;
}

// The floors open the directory relative to an open root (standing for the existence check).
void run_status_floor(benchmark::State& state, bool identity) {
  const char* name = running_service();
  const int rootfd = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) std::abort();
  for (auto _ : state) {
    const int dfd = ::openat(rootfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      state.SkipWithError("no service directory");
      break;
    }
    const int result = floor_status(dfd, identity);
    (void)::close(dfd);
    if (result != VEMO_SERVICE_RUNNING) {
      state.SkipWithError("not running");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  (void)::close(rootfd);
}

void BM_StatusFloor(benchmark::State& state) { run_status_floor(state, false); }
BENCHMARK(BM_StatusFloor)->Unit(benchmark::kMicrosecond);

void BM_StatusIdentityFloor(benchmark::State& state) { run_status_floor(state, true); }
BENCHMARK(BM_StatusIdentityFloor)->Unit(benchmark::kMicrosecond);

// MARK: list of a store of 1000 stopped services

// The 1000 services live in a store of their own, so that no other benchmark's service is
// listed with them; the list benchmarks switch the library to it and back.
void use_root(const std::string& dir) {
  vemo_cleanup();
  ::setenv("VALDORIN_VEMO_MOCK_DIR", dir.c_str(), 1);
  if (vemo_init() != 0) std::abort();
}

class ListStore {
public:
  ListStore() {
    std::string tmpl = root() + "-list-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    use_root(dir_);
    char name[32];
    for (int i = 0; i < kListSize; ++i) {
      std::snprintf(name, sizeof name, "list-%04d", i);
      if (vemo_service_install(name, "/bin/true", "", nullptr, nullptr, VEMO_START_MANUAL) != 0)
        std::abort();
    }
    use_root(root());
  }
  ~ListStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ListStore(const ListStore&) = delete;
  ListStore& operator=(const ListStore&) = delete;

  [[nodiscard]] const std::string& dir() const { return dir_; }

private:
  std::string dir_;
};

std::optional<ListStore>& list_slot() {
  static std::optional<ListStore> s;
  return s;
}

const std::string& list_root() {
  if (!list_slot()) list_slot().emplace();
  return list_slot()->dir();
}

// Points the library at the list's store for the life of a benchmark.
struct InListStore {
  InListStore() { use_root(list_root()); }
  ~InListStore() { use_root(root()); }
  InListStore(const InListStore&) = delete;
  InListStore& operator=(const InListStore&) = delete;
};

std::vector<char>& list_buffer() {
  static std::vector<char> buf(kListBufSize);
  return buf;
}

int services_in_list_store() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(list_root()))
    if (e.is_directory() && e.path().filename().string()[0] != '.') ++n;
  return n;
}

void BM_ListJson(benchmark::State& state) {
  const InListStore in_list;
  std::vector<char>& buf = list_buffer();
  for (auto _ : state) {
    if (vemo_plat_list_json(buf.data(), buf.size()) != 0) {
      state.SkipWithError(vemo_last_error());
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["services"] = services_in_list_store();
}
BENCHMARK(BM_ListJson)->Arg(kListSize)->Unit(benchmark::kMillisecond);

// The reads a list entry needs and nothing more: one pass over the root, and per entry its
// directory opened (standing for the directory test) and one openat, read and close of each
// file the entry shows; a missing file costs its one failed openat.
void BM_ListFloor(benchmark::State& state) {
  const std::string& dir_path = list_root();
  static constexpr const char* kFiles[] = {"display_name", "description",  "start_type", "account",
                                           "delayed",      "dependencies", "status"};
  std::vector<char> text(4096);
  for (auto _ : state) {
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
      state.SkipWithError("cannot open the root");
      break;
    }
    const int rootfd = ::dirfd(dir);
    long entries = 0;
    while (const dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
      if (e->d_name[0] == '.') continue;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      const int dfd = ::openat(rootfd, e->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) continue;
      for (const char* f : kFiles)
        (void)read_at(dfd, f, text.data(), text.size());
      (void)::close(dfd);
      ++entries;
    }
    (void)::closedir(dir);
    benchmark::DoNotOptimize(entries);
  }
  state.counters["services"] = services_in_list_store();
}
BENCHMARK(BM_ListFloor)->Arg(kListSize)->Unit(benchmark::kMillisecond);

// MARK: start, the call

void BM_ServiceStart(benchmark::State& state) {
  static constexpr const char* kName = "start-true";
  install(kName, "/bin/true", "");
  for (auto _ : state) {
    if (vemo_service_start(kName) != 0) {
      state.SkipWithError(vemo_last_error());
      break;
    }
    state.PauseTiming();
    const bool ok = reap(vemo::bench::service_pid(root(), kName));
    // The status query records the ended process as stopped, so that the next start finds
    // the service as a start normally does.
    const int status = vemo_service_status(kName);
    state.ResumeTiming();
    if (!ok || status != VEMO_SERVICE_STOPPED) {
      state.SkipWithError("the child did not run, or was not recorded as ended");
      break;
    }
  }
  (void)vemo_service_remove(kName, 1);
}
BENCHMARK(BM_ServiceStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

// posix_spawn of /bin/true with attr (null: none), each child reaped outside the timing.
void run_posix_spawn(benchmark::State& state, const posix_spawnattr_t* attr) {
  char exe[] = "/bin/true";
  char* argv[] = {exe, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe, nullptr, attr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    state.PauseTiming();
    const bool ok = reap(pid);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the child did not run");
      break;
    }
  }
}

void BM_PosixSpawn(benchmark::State& state) { run_posix_spawn(state, nullptr); }
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

// posix_spawn doing what start asks of every child: a session of its own, every signal at its
// default action and none blocked.
void BM_PosixSpawnSession(benchmark::State& state) {
  posix_spawnattr_t attr;
  (void)::posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  (void)::sigfillset(&all);
  (void)::sigemptyset(&none);
  (void)::posix_spawnattr_setsigdefault(&attr, &all);
  (void)::posix_spawnattr_setsigmask(&attr, &none);
  (void)::posix_spawnattr_setflags(
      &attr,
      static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  run_posix_spawn(state, &attr);
  (void)::posix_spawnattr_destroy(&attr);
}
BENCHMARK(BM_PosixSpawnSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

// MARK: stop, the call

void BM_ServiceStop(benchmark::State& state) {
  static constexpr const char* kName = "stop-sleep";
  install(kName, "/bin/sleep", "30");
  for (auto _ : state) {
    state.PauseTiming();
    if (vemo_service_start(kName) != 0 || wait_for_program(kName, sleep_program()) <= 0) {
      state.SkipWithError("start failed");
      break;
    }
    state.ResumeTiming();
    if (vemo_service_stop(kName, 5000) != 0) {
      state.SkipWithError(vemo_last_error());
      break;
    }
  }
  (void)vemo_service_remove(kName, 1);
}
BENCHMARK(BM_ServiceStop)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("libvemo", vemo_version());
  {
    const vemo::bench::ScratchStore store;
    g_store = &store;
    benchmark::RunSpecifiedBenchmarks();
    running_slot().reset();
    list_slot().reset();
    g_store = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
