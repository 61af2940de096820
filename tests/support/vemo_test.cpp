// Test support: a temporary store per test, file and process helpers.
#include "support/vemo_test.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vemo::test {

// Gives tests a temporary store and the means to watch child processes, files and descriptors from
// outside. Waiting rests on one polling loop, wait_until, which both the record reader and the
// exit helpers use, so a stuck child ends in a failure value instead of a hang. The fixture
// creates the store directory before initialising the library and removes it only after cleanup.
const char* child_path() { return VEMO_TEST_CHILD; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Looks at the entry itself, so a dangling symbolic link counts as existing; a failed lookup gives
// false.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::string> ChildRecord::getenv(const std::string& name) const {
  for (const auto& e : env) {
    // The '=' must come right after the name, so asking for PATH does not match PATHX=1.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

ChildRecord read_record(const std::string& path) {
  ChildRecord r;
  if (!wait_until([&] { return file_exists(path); })) {
    ADD_FAILURE() << "no record at " << path;
    return r;
  }
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line: env=HOME=/tmp gives the key env and the value HOME=/tmp.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "arg")
      r.args.push_back(value);
    else if (key == "env")
      r.env.push_back(value);
    else if (key == "cwd")
      r.cwd = value;
    else if (key == "pid")
      r.pid = std::stoi(value);
    else if (key == "sid")
      r.sid = std::stoi(value);
    else if (key == "pgid")
      r.pgid = std::stoi(value);
    else if (key == "fd")
      r.fds.push_back(std::stoi(value));
  }
  std::sort(r.fds.begin(), r.fds.end());
  return r;
}

int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  const bool ended = wait_until(
      [&] {
        int st = 0;
        // Success reaps the child, so its status can be collected only once.
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        status = st;
        return true;
      },
      timeout);
  return ended ? status : -1;
}

int wait_exit_code(pid_t pid, std::chrono::milliseconds timeout) {
  const int st = wait_exit(pid, timeout);
  // An exit with code 3 gives 3, while death by a signal gives -1.
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

FifoWatchdog::FifoWatchdog(std::string fifo, std::chrono::milliseconds timeout)
    : thread_([this, fifo = std::move(fifo), timeout] {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate covers a finish() that comes before this wait starts, as well as spurious
        // wake-ups.
        if (cv_.wait_for(lock, timeout, [this] { return done_; })) return;
        fired_ = true;
        // O_NONBLOCK lets this open return without a writer. The descriptor stays open until the
        // destructor, so the released writer keeps a reader.
        reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }) {}

FifoWatchdog::~FifoWatchdog() {
  (void)finish();
  if (reader_ >= 0) ::close(reader_);
}

// May be called again, as the destructor does. The lock is released before the join because the
// thread needs it to leave its wait; after the join, fired_ can be read without it.
bool FifoWatchdog::finish() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return !fired_;
}

// Holds the old directory as a descriptor, so the way back does not depend on its path.
ScopedCwd::ScopedCwd(const std::string& dir)
    : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  EXPECT_EQ(0, ::chdir(dir.c_str())) << dir;
}

ScopedCwd::~ScopedCwd() {
  EXPECT_EQ(0, ::fchdir(saved_));
  ::close(saved_);
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  for (const auto& name : list_dir("/proc/self/fd"))
    fds.push_back(std::stoi(name));
  // list_dir sorts names as text, which puts 10 before 9, so the numbers are sorted again.
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void chown_tree(const std::string& path, uid_t uid, gid_t gid) {
  (void)::lchown(path.c_str(), uid, gid);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, gid);
}

void StoreTest::SetUp() {
  root_ = make_temp_dir();
  ::setenv("VALDORIN_VEMO_MOCK_DIR", root_.c_str(), 1);
  ASSERT_VEMO_OK(vemo_init());
}

void StoreTest::TearDown() {
  vemo_cleanup();
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(root_);
}

void StoreTest::install(const char* name) {
  ASSERT_VEMO_OK(vemo_service_install(name, "/bin/true", nullptr, nullptr, nullptr, 3));
}

DescriptorLimit::DescriptorLimit() {
  (void)::getrlimit(RLIMIT_NOFILE, &saved_);
  // If the highest open descriptor is 7, taken_ becomes 8, and with_spare(2) sets the limit to 10,
  // leaving 8 and 9 free.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    taken_ = std::max(taken_, std::atoi(entry.path().filename().c_str()) + 1);
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    // open returns the lowest free number, so reaching taken_ proves there is no gap below it. The
    // earlier descriptors stay open on purpose to keep the gaps filled.
    if (fd >= taken_) {
      ::close(fd);
      return;
    }
  }
}

// The live (not ended) processes whose command line holds marker.
std::vector<int> live_processes_with(const std::string& marker) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    // Names that are not numbers, such as self, become 0 here and are skipped.
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string cmdline = read_text(dir + "/cmdline");
    // Arguments are separated by NUL bytes; spaces let a marker span several of them.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(marker) == std::string::npos) continue;
    const std::string stat = read_text(dir + "/stat");
    // The process name stands in parentheses and may itself contain ')', so the last one is used:
    // in 42 (a) b) S the state is S, two characters on. A process that has gone meanwhile reads as
    // empty text and is skipped.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
        stat[paren + 2] == 'X')
      continue;
    pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

} // namespace vemo::test
