// Figures of vemod as a whole process, each in a scratch store of its own:
//
//   vemod_driver VEMOD HELPER_CHILD [--restarts N] [--idle-seconds S] [--services N]
//                [--only restart|idle|memory|crashloop] [--start-limit N/S] [--throttle MS]
//
// restart  A service that ends 20 ms after each launch, with restart as every recovery action,
//          at AppThrottle 1 and 100 ms: the time from the end of a process (its last stamp,
//          just before it exits) to the start of the next one (its first stamp), less the
//          throttle. N restarts each (default 100); median, 90th percentile and maximum.
// idle     The CPU time vemod uses, all its threads together (schedstat, in nanoseconds),
//          while 100 healthy services run for S seconds (default 60), measured from 12 s after
//          they are all up (its idle worker threads have ended by then); and how often it was
//          woken (context switches).
// crashloop  50 services that exit at once after each launch, each restarted for every
//          failure at AppThrottle 1 (--throttle MS for another) and AppStartLimit as vemod's
//          default has it (--start-limit N/S or none to set it): vemod's CPU time (the
//          process's clock ticks), the restarts it made (as its files record them) and the
//          bytes its log grew by over S seconds (--idle-seconds) from 5 s after the boot, and
//          the same since its start; the CPU per restart and the log's bytes a minute are the
//          figures.
// memory   vemod's resident memory (VmRSS, and its peak VmHWM) once N services (default 1000)
//          are running and watched, again once its idle worker threads have ended, and the
//          time it takes to stop them all at SIGTERM.
//
// The services are the test helper program; vemod's log goes to a file in the scratch
// directory, which is removed afterwards.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vemo/vemo.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_vemod;
std::string g_child;
pid_t g_running = -1; // the vemod under way, stopped on every way out

[[noreturn]] void die(const std::string& what) {
  if (g_running > 0) {
    (void)::kill(g_running, SIGTERM);
    (void)::waitpid(g_running, nullptr, 0);
  }
  // A log may be long: its end tells what went wrong.
  const std::string shown = what.size() > 4000 ? "..." + what.substr(what.size() - 4000) : what;
  std::fprintf(stderr, "vemod_driver: %s\n", shown.c_str());
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<long long> numbers_in(const std::string& path) {
  std::vector<long long> out;
  std::ifstream f(path);
  long long v = 0;
  while (f >> v)
    out.push_back(v);
  return out;
}

bool wait_until(const std::function<bool()>& pred, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A scratch store with the library pointed at it.
class Store {
public:
  Store() {
    char tmpl[] = "/tmp/vemod-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    dir_ = tmpl;
    root_ = dir_ + "/store";
    ::setenv("VALDORIN_VEMO_MOCK_DIR", root_.c_str(), 1);
    vemo_cleanup();
    if (vemo_init() != 0) die(std::string("vemo_init: ") + vemo_last_error());
  }
  ~Store() {
    vemo_cleanup();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void install(const std::string& name, const std::string& args, int start_type) const {
    if (vemo_service_install(name.c_str(), g_child.c_str(), args.c_str(), nullptr, nullptr,
                             start_type) != 0)
      die("install " + name + ": " + vemo_last_error());
  }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] int running_count() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_))
      n += e.is_directory() && fs::exists(e.path() / "pid") ? 1 : 0;
    return n;
  }

private:
  std::string dir_;
  std::string root_;
};

// vemod on a store, its log in the scratch directory.
class Vemod {
public:
  explicit Vemod(const Store& store) : log_(store.dir() + "/vemod.log") {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    (void)posix_spawn_file_actions_init(&fa);
    (void)posix_spawn_file_actions_adddup2(&fa, fd, STDERR_FILENO);
    std::vector<std::string> words{g_vemod, "--store", store.root()};
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, g_vemod.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      die("cannot run " + g_vemod);
    g_running = pid_;
    posix_spawn_file_actions_destroy(&fa);
    (void)::close(fd);
  }
  ~Vemod() {
    if (pid_ > 0) stop();
  }
  Vemod(const Vemod&) = delete;
  Vemod& operator=(const Vemod&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const { return slurp(log_); }
  void wait_ready() const {
    if (!wait_until([&] { return log().find("vemod: ready") != std::string::npos; }, 120))
      die("vemod did not get ready:\n" + log());
  }
  // SIGTERM, and the seconds until it has exited.
  double stop() {
    const auto t0 = Clock::now();
    (void)::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    g_running = -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

private:
  std::string log_;
  pid_t pid_ = -1;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The floor of the figure: from before a posix_spawn of the helper to its first stamp, the part
// that is the new process's own (exec, loading, reaching main).
void exec_floor(int runs) {
  Store store;
  const std::string up = store.dir() + "/floor";
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> words{g_child, "--stamp-us", up};
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = -1;
    if (posix_spawn(&pid, g_child.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      die("cannot run " + g_child);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    const long long before = static_cast<long long>(t0.tv_sec) * 1000000 + t0.tv_nsec / 1000;
    ms.push_back(static_cast<double>(numbers_in(up).back() - before) / 1000.0);
  }
  std::printf("floor: posix_spawn of the helper to its first stamp: median %.2f ms, p90 %.2f ms\n",
              percentile(ms, 0.5), percentile(ms, 0.9));
}

void restart_latency(int restarts) {
  exec_floor(restarts);
  for (const int throttle : {1, 100}) {
    Store store;
    const std::string up = store.dir() + "/up";
    const std::string down = store.dir() + "/down";
    store.install("flap", "--stamp-us " + up + " --sleep 20 --stamp-us " + down + " --exit 1",
                  VEMO_START_AUTO);
    (void)vemo_service_set_recovery("flap", 1, 1, 1, 0);
    (void)vemo_service_set_param("flap", "AppThrottle", std::to_string(throttle).c_str());
    (void)vemo_service_set_param("flap", "AppStartLimit", "none"); // a loop on purpose
    Vemod vemod(store);
    vemod.wait_ready();
    const double budget = 30 + restarts * (throttle + 100) / 1000.0;
    if (!wait_until([&] { return numbers_in(up).size() > static_cast<std::size_t>(restarts); },
                    budget))
      die("too few restarts:\n" + vemod.log());
    (void)vemod.stop();
    const std::vector<long long> ups = numbers_in(up);
    const std::vector<long long> downs = numbers_in(down);
    std::vector<double> beyond_ms;
    for (int i = 0; i < restarts && static_cast<std::size_t>(i + 1) < ups.size() &&
                    static_cast<std::size_t>(i) < downs.size();
         ++i)
      beyond_ms.push_back(static_cast<double>(ups[static_cast<std::size_t>(i) + 1] -
                                              downs[static_cast<std::size_t>(i)]) /
                              1000.0 -
                          throttle);
    std::printf("restart beyond AppThrottle %3d ms: median %.2f ms, p90 %.2f ms, max %.2f ms "
                "(%zu restarts)\n",
                throttle, percentile(beyond_ms, 0.5), percentile(beyond_ms, 0.9),
                percentile(beyond_ms, 1.0), beyond_ms.size());
  }
}

// CPU time of every thread of pid, in nanoseconds, and its context switches.
void cpu_of(pid_t pid, long long& ns, long long& switches) {
  ns = 0;
  switches = 0;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : fs::directory_iterator(task)) {
    std::ifstream sched(e.path() / "schedstat");
    long long run = 0;
    sched >> run;
    ns += run;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      long long n = 0;
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &n) == 1 ||
          std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lld", &n) == 1)
        switches += n;
    }
  }
}

// utime plus stime of the whole process (fields 14 and 15 of /proc/PID/stat).
long long cpu_ticks(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

void idle_cpu(int seconds) {
  constexpr int kServices = 100;
  Store store;
  for (int i = 0; i < kServices; ++i)
    store.install("idle" + std::to_string(i), "--sleep 36000000", VEMO_START_AUTO);
  Vemod vemod(store);
  vemod.wait_ready();
  if (!wait_until([&] { return store.running_count() == kServices; }, 60))
    die("services did not all start");
  // The boot's worker threads end 10 s after their last job; the figure is of the manager at
  // rest, and the process-wide clock ticks (which count ended threads too) check it.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  long long ns0 = 0;
  long long sw0 = 0;
  long long ns1 = 0;
  long long sw1 = 0;
  const long long ticks0 = cpu_ticks(vemod.pid());
  cpu_of(vemod.pid(), ns0, sw0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  cpu_of(vemod.pid(), ns1, sw1);
  const long long ticks1 = cpu_ticks(vemod.pid());
  std::printf("idle: %d healthy services for %d s: vemod used %.3f ms of CPU (%lld clock ticks "
              "of %ld Hz), woken %lld times\n",
              kServices, seconds, static_cast<double>(ns1 - ns0) / 1e6, ticks1 - ticks0,
              ::sysconf(_SC_CLK_TCK), sw1 - sw0);
  const double stop_s = vemod.stop();
  std::printf("idle: shutdown of %d services took %.2f s\n", kServices, stop_s);
}

// The restarts that vemod's files record, over every service of the store: a figure that
// vemods which log each restart and vemods which count a loop's in one line keep alike.
long long recorded_restarts(const Store& store) {
  long long n = 0;
  for (const auto& e : fs::directory_iterator(store.root())) {
    std::ifstream f(e.path() / ".vemod-state");
    std::string key;
    long long value = 0;
    while (f >> key >> value)
      if (key == "restarts") n += value;
  }
  return n;
}

long long count_lines_with(const std::string& text, const std::string& what) {
  long long n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

void crash_loop(int seconds, const std::string& limit, int throttle) {
  constexpr int kServices = 50;
  Store store;
  for (int i = 0; i < kServices; ++i) {
    const std::string name = "loop" + std::to_string(i);
    store.install(name, "--exit 1", VEMO_START_AUTO);
    (void)vemo_service_set_recovery(name.c_str(), 1, 1, 1, 0);
    (void)vemo_service_set_param(name.c_str(), "AppThrottle", std::to_string(throttle).c_str());
    if (!limit.empty()) (void)vemo_service_set_param(name.c_str(), "AppStartLimit", limit.c_str());
  }
  Vemod vemod(store);
  vemod.wait_ready();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // The process's own count of CPU time (clock ticks): it keeps what threads that have ended
  // since used, which a sum over the threads still there (schedstat) would lose.
  const double ms_a_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long long ticks0 = cpu_ticks(vemod.pid());
  const long long restarts0 = recorded_restarts(store);
  const std::size_t log0 = vemod.log().size();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long ticks1 = cpu_ticks(vemod.pid());
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string log = vemod.log();
  const long long made = recorded_restarts(store) - restarts0;
  const double cpu_ms = static_cast<double>(ticks1 - ticks0) * ms_a_tick;
  const double log_bytes = static_cast<double>(log.size() - log0);
  std::printf("crash loop: %d services, AppThrottle %d, AppStartLimit %s, for %.0f s from 5 s "
              "after the boot: %lld restarts (%.0f a second), vemod used %.0f ms of CPU "
              "(%.1f %% of a CPU, %.3f ms a restart); its log grew by %.0f bytes "
              "(%.0f bytes a minute)\n",
              kServices, throttle, limit.empty() ? "unset" : limit.c_str(), span, made,
              static_cast<double>(made) / span, cpu_ms, cpu_ms / (10.0 * span),
              made > 0 ? cpu_ms / static_cast<double>(made) : 0.0, log_bytes,
              log_bytes * 60.0 / span);
  std::printf("crash loop: from its start, vemod made %lld restarts and used %.0f ms of CPU; "
              "%lld of %d services were left failed at their start limit; the whole log is %zu "
              "bytes\n",
              recorded_restarts(store), static_cast<double>(ticks1) * ms_a_tick,
              count_lines_with(log, ": start limit hit:"), kServices, log.size());
}

long long status_kib(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

void memory(int services) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  Store store;
  for (int i = 0; i < services; ++i)
    store.install("svc" + std::to_string(i), "--sleep 36000000", VEMO_START_AUTO);
  const auto t0 = Clock::now();
  Vemod vemod(store);
  vemod.wait_ready();
  if (!wait_until([&] { return store.running_count() == services; }, 300))
    die("services did not all start");
  const double boot_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long rss = status_kib(vemod.pid(), "VmRSS:");
  const long long hwm = status_kib(vemod.pid(), "VmHWM:");
  std::printf("memory: %d running services: VmRSS %.2f MiB, peak VmHWM %.2f MiB; all up in "
              "%.2f s\n",
              services, static_cast<double>(rss) / 1024.0, static_cast<double>(hwm) / 1024.0,
              boot_s);
  // Its worker threads end after 10 s without work.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::printf("memory: at rest 14 s later: VmRSS %.2f MiB\n",
              static_cast<double>(status_kib(vemod.pid(), "VmRSS:")) / 1024.0);
  const double stop_s = vemod.stop();
  std::printf("memory: shutdown of %d services took %.2f s\n", services, stop_s);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    die("usage: vemod_driver VEMOD HELPER_CHILD [--restarts N] [--idle-seconds S] "
        "[--services N] [--only restart|idle|memory|crashloop] [--start-limit N/S] "
        "[--throttle MS]");
  // vemod works from "/", so the services' program must be named by an absolute path.
  g_vemod = fs::absolute(argv[1]).string();
  g_child = fs::absolute(argv[2]).string();
  int restarts = 100;
  int idle_seconds = 60;
  int services = 1000;
  std::string only;
  std::string limit;
  int throttle = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--restarts")
      restarts = std::atoi(argv[i + 1]);
    else if (opt == "--idle-seconds")
      idle_seconds = std::atoi(argv[i + 1]);
    else if (opt == "--services")
      services = std::atoi(argv[i + 1]);
    else if (opt == "--only")
      only = argv[i + 1];
    else if (opt == "--start-limit")
      limit = argv[i + 1];
    else if (opt == "--throttle")
      throttle = std::atoi(argv[i + 1]);
    else
      die("unknown option " + opt);
  }
  if (only.empty() || only == "restart") restart_latency(restarts);
  if (only.empty() || only == "idle") idle_cpu(idle_seconds);
  if (only.empty() || only == "memory") memory(services);
  if (only.empty() || only == "crashloop") crash_loop(idle_seconds, limit, throttle);
  return 0;
}
