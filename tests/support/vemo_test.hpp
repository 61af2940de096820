// Test support: a temporary store per test, assertions that print the library's reason, and
// small file and process helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "vemo/vemo.h"

#define EXPECT_VEMO_OK(call) EXPECT_EQ(0, (call)) << "vemo_last_error: " << vemo_last_error()
#define ASSERT_VEMO_OK(call) ASSERT_EQ(0, (call)) << "vemo_last_error: " << vemo_last_error()
#define EXPECT_VEMO_FAIL(call, message)                                                            \
  do {                                                                                             \
    EXPECT_EQ(-1, (call));                                                                         \
    EXPECT_STREQ((message), vemo_last_error());                                                    \
  } while (0)

namespace vemo::test {

// Path of the helper program built with the tests.
const char* child_path();

std::string read_text(const std::string& path); // "" when missing
bool file_exists(const std::string& path);
void write_text(const std::string& path, const std::string& text);
std::vector<std::string> list_dir(const std::string& path); // sorted, "." and ".." left out

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What the helper program's --record wrote.
struct ChildRecord {
  std::vector<std::string> args;
  std::vector<std::string> env; // NAME=VALUE, in the child's order
  std::string cwd;
  int pid = -1;
  int sid = -1;
  int pgid = -1;
  std::vector<int> fds; // open descriptors above 2
  [[nodiscard]] std::optional<std::string> getenv(const std::string& name) const;
};
// Waits until the record exists (it appears whole) and parses it; fails the test otherwise.
ChildRecord read_record(const std::string& path);

// Polls waitpid until the child ends; its wait status, or -1 when the timeout passed.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// For a child process that runs calls out of descriptors: takes every free descriptor below
// the highest open one, so that with_spare(n, call) runs call under a descriptor limit that
// leaves exactly n free, and puts the limit back afterwards.
class DescriptorLimit {
public:
  DescriptorLimit();
  template <typename Call> auto with_spare(rlim_t spare, const Call& call) const {
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(taken_) + spare;
    (void)::setrlimit(RLIMIT_NOFILE, &tight);
    const auto result = call();
    (void)::setrlimit(RLIMIT_NOFILE, &saved_);
    return result;
  }

private:
  rlimit saved_{};
  int taken_ = 0; // every descriptor below this is open
};

// The live (not ended) processes whose command line holds marker.
std::vector<int> live_processes_with(const std::string& marker);
// The child's exit code (WEXITSTATUS), or -1 when it did not exit normally within the timeout.
int wait_exit_code(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Changes the working directory for one scope and goes back afterwards.
class ScopedCwd {
public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
  int saved_;
};

// Watches a call that could block in opening a FIFO for writing: when the call has not
// finished (finish()) within the timeout, the FIFO is opened for reading, which lets that open
// go on, so a call that blocks fails its test instead of hanging it.
class FifoWatchdog {
public:
  explicit FifoWatchdog(std::string fifo,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~FifoWatchdog();
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;
  // Ends the watch; true when the call finished before the timeout.
  bool finish();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  int reader_ = -1;
  std::thread thread_;
};

// The open descriptors of this process.
std::vector<int> open_fds();

// Makes a temporary directory and returns its path.
std::string make_temp_dir();
void remove_tree(const std::string& path);
// Gives path and everything below it (links themselves, not their targets) to uid and gid.
void chown_tree(const std::string& path, uid_t uid, gid_t gid);

// A fresh store root for each test, with the library initialised on it.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // <root>/<rel>
  [[nodiscard]] std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // Installs a service running /bin/true with the given name, or fails the test.
  void install(const char* name);

  std::string root_;
};

} // namespace vemo::test
