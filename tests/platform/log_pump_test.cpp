// The log pump: a service's pipes copied into its logs, rotated at line boundaries as they grow.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ops/log_pump.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Where the file must be cut, for a file of size bytes with a rotation size of limit.
TEST(LogPumpCut, TheLineThatReachesTheSizeIsTheLastOneTheFileTakes) {
  const std::string long_line(kLongestLogLine + 10, 'x');
  struct Case {
    const char* what;
    std::string data;
    std::uint64_t size;
    std::uint64_t limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {"room left after the data", "ab\ncd\n", 0, 100, 6},
      {"the limit inside a line: cut at its end", "ab\ncd\nef\n", 0, 4, 6},
      {"the limit on a line's last byte", "ab\ncd\nef\n", 0, 6, 6},
      {"the limit on the first byte of a line", "ab\ncd\nef\n", 0, 7, 9},
      {"full already: the first line end", "ab\ncd\n", 50, 10, 3},
      {"no line end yet: all of it", "abcdef", 0, 3, 6},
      {"a line with no end is cut past its longest", long_line, 5, 5, kLongestLogLine},
      {"a file past that is cut at once", "abc", kLongestLogLine + 20, 10, 0},
      {"no overflow near the top", "ab\n", 0, UINT64_MAX, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, bytes_before_rotation(c.data.data(), c.data.size(), c.size, c.limit));
  }
}

// Lines "0\n" up to "N-1\n", padded to width bytes.
std::string numbered(int from, int to, std::size_t width) {
  std::string all;
  for (int n = from; n < to; ++n) {
    std::string line = std::to_string(n);
    line.resize(width - 1, '.');
    all += line + "\n";
  }
  return all;
}

void write_fully(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(w, 0);
    done += static_cast<std::size_t>(w);
  }
}

class LogPump : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    install("svc");
    logs_ = make_temp_dir();
  }
  void TearDown() override {
    remove_tree(logs_);
    StoreTest::TearDown();
  }
  void set(const char* param, const std::string& value) {
    ASSERT_VEMO_OK(vemo_service_set_param("svc", param, value.c_str()));
  }
  // Runs the pump over one pipe of standard output that feed writes into; its result.
  int pump_stdout(const std::function<void(int)>& feed) {
    int ends[2];
    EXPECT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    std::thread writer([&] {
      feed(ends[1]);
      ::close(ends[1]);
    });
    const int rc = vemo_service_log_pump("svc", ends[0], -1);
    writer.join();
    ::close(ends[0]);
    return rc;
  }
  // The rotated copies of the log, oldest first, then the log itself.
  std::vector<std::string> copies_of(const std::string& name) {
    const std::regex rotated(name + R"(-\d{8}-\d{6}(\.(\d+))?)");
    std::vector<std::pair<std::pair<std::string, int>, std::string>> found;
    for (const std::string& e : list_dir(logs_)) {
      std::smatch m;
      if (!std::regex_match(e, m, rotated)) continue;
      const std::string stamp = e.substr(name.size() + 1, 15);
      found.push_back({{stamp, m[2].matched ? std::stoi(m[2].str()) : 0}, logs_ + "/" + e});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& f : found)
      out.push_back(f.second);
    return out;
  }
  std::string logs_;
};

TEST_F(LogPump, RotatesAtLineBoundariesWithTheSupervisorsNamesAndLosesNothing) {
  const std::string log = logs_ + "/out.log";
  set("AppStdout", log);
  set("AppRotateFiles", "1");
  set("AppRotateBytes", "1000");
  const std::string sent = numbered(0, 3000, 37);
  // Blocks of sizes that cut lines anywhere.
  ASSERT_VEMO_OK(pump_stdout([&](int fd) {
    for (std::size_t at = 0; at < sent.size(); at += 1013)
      write_fully(fd, sent.substr(at, 1013));
  }));
  const std::vector<std::string> rotated = copies_of("out.log");
  ASSERT_GE(rotated.size(), 100U);
  std::string kept;
  for (const std::string& f : rotated) {
    const std::string text = read_text(f);
    SCOPED_TRACE(f);
    EXPECT_EQ('\n', text.back());
    EXPECT_GE(text.size(), 1000U);
    EXPECT_LT(text.size(), 1000U + 37U);
    kept += text;
  }
  kept += read_text(log);
  EXPECT_EQ(sent, kept);
}

TEST_F(LogPump, WithoutTheSwitchALogIsOnlyAppendedTo) {
  const std::string log = logs_ + "/out.log";
  write_text(log, "before\n");
  set("AppStdout", log);
  set("AppRotateBytes", "10"); // AppRotateFiles is 0
  ASSERT_VEMO_OK(pump_stdout([&](int fd) { write_fully(fd, numbered(0, 100, 20)); }));
  EXPECT_TRUE(copies_of("out.log").empty());
  EXPECT_EQ("before\n" + numbered(0, 100, 20), read_text(log));
}

// A log that is refused as a start refuses it: nothing reaches the link's target, and the
// output goes to the caller's own stream rather than being lost.
TEST_F(LogPump, RefusesALinkInTheLogsPlaceAndSendsTheOutputToTheCallersStream) {
  const std::string target = logs_ + "/target";
  write_text(target, "theirs\n");
  const std::string log = logs_ + "/out.log";
  ASSERT_EQ(0, ::symlink(target.c_str(), log.c_str()));
  set("AppStdout", log);
  const std::string caught = logs_ + "/caught";
  const int sink = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(sink, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(STDOUT_FILENO, ::dup2(sink, STDOUT_FILENO));
  const int rc = pump_stdout([&](int fd) { write_fully(fd, "a line\n"); });
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(sink);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("cannot open log " + log + ": Too many levels of symbolic links",
            std::string(vemo_last_error()));
  EXPECT_EQ("theirs\n", read_text(target));
  EXPECT_EQ("a line\n", read_text(caught));
}

// A log that someone else renamed away is reopened at its name: later lines go to the new file.
TEST_F(LogPump, FollowsTheNameWhenSomeoneElseRotatesTheLog) {
  const std::string log = logs_ + "/out.log";
  set("AppStdout", log);
  ASSERT_VEMO_OK(pump_stdout([&](int fd) {
    write_fully(fd, "first\n");
    ASSERT_TRUE(wait_until([&] { return read_text(log) == "first\n"; }));
    ASSERT_EQ(0, ::rename(log.c_str(), (log + ".old").c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300)); // past the pump's recheck
    write_fully(fd, "second\n");
  }));
  EXPECT_EQ("first\n", read_text(log + ".old"));
  EXPECT_EQ("second\n", read_text(log));
}

// Two streams that name one log share it, and a stream without a log goes nowhere else.
TEST_F(LogPump, BothStreamsIntoOneLogWhenTheyNameTheSameFile) {
  const std::string log = logs_ + "/both.log";
  set("AppStdout", log);
  set("AppStderr", log);
  int out[2];
  int err[2];
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
  std::thread writer([&] {
    write_fully(out[1], "out\n");
    ::close(out[1]);
    write_fully(err[1], "err\n");
    ::close(err[1]);
  });
  ASSERT_VEMO_OK(vemo_service_log_pump("svc", out[0], err[0]));
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_EQ("out\nerr\n", read_text(log));
}

// The pump of the next launch waits for the last one's, so that the tail of one launch never
// lands after the head of the next; but not for good.
TEST_F(LogPump, WaitsForThePreviousLaunchsPumpForASecondAtMost) {
  const std::string log = logs_ + "/out.log";
  set("AppStdout", log);
  const int lock = ::open(at("svc/.log-pump.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(0, ::flock(lock, LOCK_EX));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_VEMO_OK(pump_stdout([&](int fd) { write_fully(fd, "next\n"); }));
  const auto waited = std::chrono::steady_clock::now() - began;
  ::close(lock);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ("next\n", read_text(log));
}

// A start with both streams merged into one pipe keeps the order the program wrote them in.
TEST_F(LogPump, AMergedStartKeepsTheOrderOfBothStreams) {
  ASSERT_VEMO_OK(vemo_service_install("mixed", child_path(), "--mixed 3000", nullptr, nullptr, 3));
  vemo_start_options options{};
  options.size = sizeof options;
  options.flags = VEMO_START_PIPE_STDOUT | VEMO_START_PIPE_MERGED;
  vemo_start_result r{};
  r.size = sizeof r;
  ASSERT_VEMO_OK(vemo_service_start_with("mixed", &options, &r));
  EXPECT_EQ(-1, r.stderr_fd);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(r.stdout_fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(r.stdout_fd);
  std::string expected;
  for (int n = 0; n < 3000; ++n)
    expected += std::to_string(n) + "\n";
  EXPECT_EQ(expected, got);
  EXPECT_EQ(0, wait_exit_code(r.pid));
  if (r.pidfd >= 0) ::close(r.pidfd);
}

} // namespace
} // namespace vemo::test
