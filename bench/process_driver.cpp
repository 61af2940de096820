// Whole-process costs of vemoctl: "vemoctl status NAME" on a running service, "vemoctl status"
// of a store of 10 services, "vemoctl list" of 10 and of 1000 services, "vemoctl start" and
// "vemoctl stop" of a service that runs /bin/sleep, and "vemoctl version", against /bin/true as
// the floor of any command and against daemontools' svstat on a supervised service when
// svstat and supervise are found.
//
//   vemo_process_driver VEMOCTL [--reps N] [--svstat PATH] [--supervise PATH]
//
// Each command is spawned, waited for and timed from before the spawn to after the wait; the
// commands take turns, round after round, so that a noisy spell falls on all of them alike, and
// start and stop of the one service alternate. Start is timed with "--wait 0", the launch
// alone: its default watch of 200 ms is a wait by design. Prints one line per command: its
// label, then median, first and third quartile in microseconds, and the number of runs ("- - -
// 0" for a command that the vemoctl under test does not have). The scratch stores are made in
// the temporary directory and removed afterwards; the services are installed by the vemoctl
// under test, so that their files are the ones it writes.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One command line, ready for posix_spawn.
struct Command {
  std::string label;
  std::vector<std::string> words;
  int expect_exit = 0;
  std::vector<double> samples_us;
};

// Runs words with standard output and error sent to /dev/null (or to out_fd when it is not
// negative), returns the exit code (128 plus the signal when killed, -1 when it could not run).
int run(const std::vector<std::string>& words, int out_fd = -1, pid_t* child = nullptr) {
  static const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& w : words)
    argv.push_back(const_cast<char*>(w.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  (void)::posix_spawn_file_actions_init(&fa);
  (void)::posix_spawn_file_actions_adddup2(&fa, devnull, STDIN_FILENO);
  (void)::posix_spawn_file_actions_adddup2(&fa, out_fd >= 0 ? out_fd : devnull, STDOUT_FILENO);
  (void)::posix_spawn_file_actions_adddup2(&fa, devnull, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  (void)::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (child != nullptr) {
    *child = pid;
    return 0;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// Runs words and returns what they printed on standard output.
std::string output_of(const std::vector<std::string>& words) {
  char path[] = "/tmp/vemo-driver-out-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  (void)::unlink(path);
  (void)run(words, fd);
  std::string text;
  char buf[512];
  (void)::lseek(fd, 0, SEEK_SET);
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  (void)::close(fd);
  return text;
}

double time_once(Command& c) {
  const auto t0 = Clock::now();
  const int code = run(c.words);
  const auto t1 = Clock::now();
  if (code != c.expect_exit) {
    std::fprintf(stderr, "driver: %s exited with %d, not %d\n", c.label.c_str(), code,
                 c.expect_exit);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  const double frac = pos - static_cast<double>(lo);
  return v[lo] + (v[hi] - v[lo]) * frac;
}

// The path of a program found in PATH, or "" when there is none.
std::string find_in_path(const char* program) {
  const char* path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t colon = rest.find(':', start);
    const std::string dir =
        rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A daemontools service directory under supervise, running /bin/sleep; taken down at the end.
class Supervised {
public:
  Supervised(const std::string& supervise, const std::string& svstat, const std::string& dir)
      : svstat_(svstat), dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string script = dir_ + "/run";
    std::ofstream(script) << "#!/bin/sh\nexec /bin/sleep 3600\n";
    ::chmod(script.c_str(), 0755);
    if (run({supervise, dir_}, -1, &pid_) != 0) {
      pid_ = -1;
      return;
    }
    up_ = wait_until(
        [&] {
          return output_of({svstat_, dir_}).find(": up") != std::string::npos;
        },
        5000);
  }
  ~Supervised() {
    if (pid_ <= 0) return;
    const std::string svc = (std::filesystem::path(svstat_).parent_path() / "svc").string();
    (void)run({svc, "-dx", dir_});
    int st = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 3000)) {
      (void)::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &st, 0);
    }
  }
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  [[nodiscard]] bool up() const { return up_; }

private:
  std::string svstat_;
  std::string dir_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// Runs words while reaping every other child that ends meanwhile: the service's process, which
// the driver inherits once the vemoctl that started it has gone, must be reaped for its stop
// to see it end.
int run_reaping(const std::vector<std::string>& words) {
  pid_t pid = -1;
  if (run(words, -1, &pid) != 0) return -1;
  for (;;) {
    int st = 0;
    const pid_t done = ::waitpid(-1, &st, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return -1;
    if (done == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
}

// Reaps every child that has ended: the processes of stopped services come to the driver,
// their subreaper, once the vemoctl that started them has gone.
void reap_ended() {
  int st = 0;
  while (::waitpid(-1, &st, WNOHANG) > 0) {
  }
}

// Installs count services named PREFIX0000... in store with the vemoctl under test; false when
// one of them could not be installed.
bool install_services(const std::string& vemoctl, const std::string& store,
                      const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d", prefix.c_str(), i);
    if (run({vemoctl, "--store", store, "install", name, "/bin/sleep", "--args", "3600"}) != 0)
      return false;
  }
  return true;
}

int usage() {
  std::fprintf(
      stderr, "usage: vemo_process_driver VEMOCTL [--reps N] [--svstat PATH] [--supervise PATH]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string vemoctl = std::filesystem::absolute(argv[1]).string();
  int reps = 300;
  std::string svstat = find_in_path("svstat");
  std::string supervise = find_in_path("supervise");
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--svstat" && i + 1 < argc) {
      svstat = argv[++i];
    } else if (a == "--supervise" && i + 1 < argc) {
      supervise = argv[++i];
    } else {
      return usage();
    }
  }
  if (::access(vemoctl.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "driver: cannot run %s\n", vemoctl.c_str());
    return 1;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-driver-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string scratch = tmpl;
  const std::string store = scratch + "/store";
  const char* name = "driver-sleep";

  // The service is installed and started by the vemoctl under test itself; its process comes
  // to the driver when that vemoctl ends, and is reaped at the stop.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  int rc = run({vemoctl, "--store", store, "install", name, "/bin/sleep", "--args", "3600"});
  if (rc == 0) rc = run({vemoctl, "--store", store, "start", name, "--wait", "0"});
  if (rc != 0 || run({vemoctl, "--store", store, "status", name}) != 0) {
    std::fprintf(stderr, "driver: could not set up a running service with %s\n", vemoctl.c_str());
    std::filesystem::remove_all(scratch);
    return 1;
  }

  // Ten services, the first of them running, and a thousand stopped ones; and one service
  // that each round starts and stops.
  const std::string store10 = scratch + "/store10";
  const std::string store1000 = scratch + "/store1000";
  const char* toggled = "driver-toggle";
  if (!install_services(vemoctl, store10, "svc", 10) ||
      run({vemoctl, "--store", store10, "start", "svc0000", "--wait", "0"}) != 0 ||
      !install_services(vemoctl, store1000, "svc", 1000) ||
      run({vemoctl, "--store", store, "install", toggled, "/bin/sleep", "--args", "3600"}) != 0) {
    std::fprintf(stderr, "driver: could not set up the stores with %s\n", vemoctl.c_str());
    std::filesystem::remove_all(scratch);
    return 1;
  }
  // "status" without a name, every service, is newer than the driver: an earlier vemoctl
  // refuses it as a usage error.
  const int status_all_exit = run({vemoctl, "--store", store10, "status"});
  const bool has_status_all = status_all_exit != 2 && status_all_exit >= 0;

  std::vector<Command> commands = {
      {"vemoctl_status", {vemoctl, "--store", store, "status", name}, 0, {}},
      {"vemoctl_version", {vemoctl, "version"}, 0, {}},
      {"true", {"/bin/true"}, 0, {}},
      {"vemoctl_list_10", {vemoctl, "--store", store10, "list"}, 0, {}},
      {"vemoctl_list_1000", {vemoctl, "--store", store1000, "list"}, 0, {}},
      {"vemoctl_start", {vemoctl, "--store", store, "start", toggled, "--wait", "0"}, 0, {}},
      {"vemoctl_stop", {vemoctl, "--store", store, "stop", toggled}, 0, {}},
  };
  if (has_status_all)
    commands.push_back(
        {"vemoctl_status_all_10", {vemoctl, "--store", store10, "status"}, status_all_exit, {}});
  std::unique_ptr<Supervised> sv;
  if (!svstat.empty() && !supervise.empty()) {
    sv = std::make_unique<Supervised>(supervise, svstat, scratch + "/sv/sleep");
    if (sv->up())
      commands.push_back({"svstat", {svstat, scratch + "/sv/sleep"}, 0, {}});
    else
      std::fprintf(stderr, "driver: the supervised service did not come up; no svstat figure\n");
  }

  // A few unrecorded rounds first fill the page cache and settle the dynamic loader's caches.
  for (int r = 0; r < 10; ++r) {
    for (auto& c : commands)
      (void)time_once(c);
    reap_ended();
  }
  for (int r = 0; r < reps; ++r) {
    for (auto& c : commands)
      c.samples_us.push_back(time_once(c));
    reap_ended();
  }

  sv.reset();
  (void)run_reaping({vemoctl, "--store", store, "stop", name, "--timeout", "2000"});
  (void)run_reaping({vemoctl, "--store", store10, "stop", "svc0000", "--timeout", "2000"});
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);

  for (const auto& c : commands)
    std::printf("%s %.1f %.1f %.1f %zu\n", c.label.c_str(), quantile(c.samples_us, 0.5),
                quantile(c.samples_us, 0.25), quantile(c.samples_us, 0.75), c.samples_us.size());
  if (svstat.empty() || supervise.empty()) std::printf("svstat - - - 0\n");
  if (!has_status_all) std::printf("vemoctl_status_all_10 - - - 0\n");
  return 0;
}
