// Back-end installation and removal, including the forced stop of a recorded process.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

class Registry : public StoreTest {
protected:
  // Starts the helper program as our child and waits until it has set itself up.
  pid_t spawn_helper(bool ignore_term) {
    const std::string ready = at("ready");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (ignore_term)
        ::execl(child_path(), child_path(), "--ignore-term", "--record", ready.c_str(), "--sleep",
                "30000", nullptr);
      else
        ::execl(child_path(), child_path(), "--record", ready.c_str(), "--sleep", "30000", nullptr);
      ::_exit(127);
    }
    EXPECT_TRUE(wait_until([&] { return file_exists(ready); }));
    return pid;
  }
};

TEST_F(Registry, BackEndDefaultsForNullTextsAndNoRangeTest) {
  ASSERT_VEMO_OK(vemo_plat_install("svc", nullptr, nullptr, nullptr, nullptr, 9));
  EXPECT_EQ("", read_text(at("svc/exe_path")));
  EXPECT_EQ("svc", read_text(at("svc/display_name")));
  EXPECT_EQ("9\n", read_text(at("svc/start_type")));
  EXPECT_EQ("", read_text(at("svc/params/Application")));
  EXPECT_VEMO_FAIL(vemo_plat_install(nullptr, "x", "", "", "", 3), "service_name is required");
}

TEST_F(Registry, RemoveRefusesARecordedRunningServiceWithoutForce) {
  for (int status : {2, 4, 7}) {
    install("svc");
    ASSERT_EQ(0, write_status("svc", status));
    write_pid("svc", static_cast<int>(::getpid()));
    EXPECT_VEMO_FAIL(vemo_plat_remove("svc", 0), "service is running; stop it or use force");
    EXPECT_TRUE(file_exists(at("svc/exe_path")));
    write_pid("svc", 0); // force without a pid: nothing to signal
    EXPECT_VEMO_OK(vemo_plat_remove("svc", 1));
    EXPECT_FALSE(file_exists(at("svc")));
  }
}

TEST_F(Registry, RemoveOfANotRunningServiceDeletesAtOnceWithoutSignalling) {
  const pid_t pid = spawn_helper(false);
  install("svc");
  ASSERT_EQ(0, write_status("svc", 3));
  write_pid("svc", pid);
  EXPECT_VEMO_OK(vemo_plat_remove("svc", 0));
  EXPECT_FALSE(file_exists(at("svc")));
  EXPECT_EQ(0, ::kill(pid, 0)); // untouched
  int st = 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);

  ASSERT_EQ(0, ::mkdir(at("bare").c_str(), 0755)); // no status file at all
  EXPECT_VEMO_OK(vemo_plat_remove("bare", 0));
  EXPECT_VEMO_FAIL(vemo_plat_remove("bare", 0), "service not found: bare");
}

TEST_F(Registry, ForcedRemoveKillsAProcessThatIgnoresSigterm) {
  const pid_t pid = spawn_helper(true);
  install("svc");
  ASSERT_EQ(0, write_status("svc", 4));
  write_pid("svc", pid);
  EXPECT_VEMO_OK(vemo_plat_remove("svc", 1));
  EXPECT_FALSE(file_exists(at("svc")));
  // The removal may have reaped it already; otherwise it died of SIGKILL.
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, 0);
  if (r == pid) {
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(SIGKILL, WTERMSIG(st));
  } else {
    EXPECT_EQ(ECHILD, errno);
  }
  EXPECT_EQ(-1, ::kill(pid, 0));
}

TEST_F(Registry, ForcedRemoveOfAProcessThatEndsOnSigterm) {
  const pid_t pid = spawn_helper(false);
  install("svc");
  ASSERT_EQ(0, write_status("svc", 7));
  write_pid("svc", pid);
  EXPECT_VEMO_OK(vemo_service_remove("svc", 1));
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, 0);
  if (r == pid) {
    EXPECT_EQ(SIGTERM, WTERMSIG(st));
  }
  EXPECT_FALSE(file_exists(at("svc")));
}

TEST_F(Registry, RemoveDeletesALinkedServiceAsALink) {
  const std::string elsewhere = make_temp_dir();
  write_text(elsewhere + "/exe_path", "/bin/true");
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), at("linked").c_str()));
  EXPECT_VEMO_OK(vemo_plat_remove("linked", 0));
  EXPECT_FALSE(file_exists(at("linked")));
  EXPECT_EQ("/bin/true", read_text(elsewhere + "/exe_path"));
  remove_tree(elsewhere);
}

// A parameter name too long for its path is refused with one message by every operation,
// rather than cut into the name of some other parameter.
TEST_F(Registry, ParameterNamesTooLongForAPathAreRefused) {
  install("svc");
  const std::string name(1100, 'P');
  const std::string prefix = "path too long: " + at("svc/params/P");
  char buf[16] = "keep";
  const struct {
    const char* op;
    std::function<int()> call;
  } cases[] = {
      {"set", [&] { return vemo_plat_set_param("svc", name.c_str(), "v"); }},
      {"get", [&] { return vemo_plat_get_param("svc", name.c_str(), buf, sizeof buf); }},
      {"reset", [&] { return vemo_plat_reset_param("svc", name.c_str()); }},
  };
  for (const auto& c : cases) {
    vemo_clear_error();
    EXPECT_EQ(-1, c.call()) << c.op;
    EXPECT_EQ(0U, std::string(vemo_last_error()).rfind(prefix, 0))
        << c.op << ": " << vemo_last_error();
    EXPECT_EQ(VEMO_ERR_INVALID_ARGUMENT, vemo_last_error_code()) << c.op;
  }
  EXPECT_STREQ("keep", buf);
  EXPECT_EQ((std::vector<std::string>{"AppParameters", "AppRotateBytes", "AppRotateFiles",
                                      "AppThrottle", "Application"}),
            list_dir(at("svc/params")));
}

// Temporaries carry a name that no parameter can have: a parameter named like an old-style
// temporary of this very thread survives its writes, and what killed writers left behind is
// swept once it is old and its writer is gone, while a writer's fresh temporary is kept.
TEST_F(Registry, TemporariesNeitherCollideWithParametersNorOutliveTheirWriters) {
  install("svc");
  const std::string lookalike =
      ".vemo-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
  ASSERT_VEMO_OK(vemo_plat_set_param("svc", lookalike.c_str(), "mine"));
  ASSERT_VEMO_OK(vemo_plat_set_param("svc", "Other", "1"));
  ASSERT_VEMO_OK(vemo_plat_set_param("svc", "Other", "2"));
  EXPECT_EQ("mine", read_text(at("svc/params/" + lookalike)));
  EXPECT_EQ(-1, vemo_plat_set_param("svc", ".vemo-tmp~1~0000000000000001", "x"));
  EXPECT_STREQ("invalid parameter name", vemo_last_error());

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(gone, ::waitpid(gone, nullptr, 0));
  const std::string dead = ".vemo-tmp~" + std::to_string(gone) + "~00000000000000aa";
  const std::string live = ".vemo-tmp~" + std::to_string(::getpid()) + "~00000000000000bb";
  const timespec two_minutes_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const char* dir : {"svc/", "svc/params/"}) {
    for (const auto& name : {dead, live}) {
      write_text(at(dir + name), "half");
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, at(dir + name).c_str(), two_minutes_ago, 0));
    }
    write_text(at(dir + std::string(".vemo-tmp~") + std::to_string(gone) + "~00000000000000cc"),
               "fresh");
  }
  ASSERT_VEMO_OK(vemo_plat_set_param("svc", "Other", "3"));
  for (const char* dir : {"svc/", "svc/params/"}) {
    EXPECT_FALSE(file_exists(at(dir + dead))) << dir;
    EXPECT_TRUE(file_exists(at(dir + live))) << dir;
    EXPECT_TRUE(file_exists(
        at(dir + std::string(".vemo-tmp~") + std::to_string(gone) + "~00000000000000cc")))
        << dir;
  }
  EXPECT_EQ("3", read_text(at("svc/params/Other")));
}

// Install is all or nothing: run out of descriptors at every point of it in turn, and each
// failed try leaves nothing behind (no service, nothing hidden in the root) and is no
// obstacle to the next.
TEST_F(Registry, InstallThatFailsPartWayLeavesNothingBehind) {
  const pid_t child = ::fork();
  if (child == 0) {
    const DescriptorLimit limit;
    bool failed_once = false;
    for (rlim_t spare = 0; spare < 16; ++spare) {
      std::string message;
      const int r = limit.with_spare(spare, [&] {
        const int result = vemo_plat_install("svc", "/bin/true", "", "", "", 3);
        message = vemo_last_error();
        return result;
      });
      if (r == 0)
        ::_exit(failed_once && list_dir(root_) == std::vector<std::string>{"svc"} ? 0 : 1);
      failed_once = true;
      if (message.empty() || !list_dir(root_).empty()) ::_exit(2);
    }
    ::_exit(3);
  }
  EXPECT_EQ(0, wait_exit_code(child));
}

// Remove renames the service out of sight before it deletes it, so a writer racing it never
// brings the service back, and a remove that reports success has left nothing.
TEST_F(Registry, RemoveRacingAWriterNeverLeavesTheServiceBehind) {
  for (int round = 0; round < 50; ++round) {
    install("svc");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop.load())
        (void)vemo_plat_set_param("svc", "P", "value");
    });
    const int r = vemo_plat_remove("svc", 0);
    const std::string message = vemo_last_error();
    stop.store(true);
    writer.join();
    EXPECT_EQ(0, service_exists("svc")) << "round " << round;
    if (r != 0) {
      EXPECT_EQ("failed to remove service directory", message);
    }
    for (const auto& name : list_dir(root_))
      remove_tree(at(name)); // what a reported failure left behind
  }
}

} // namespace
} // namespace vemo::test
