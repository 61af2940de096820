// The store's primitives, the store root and status reconciliation.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/logs.hpp"
#include "platform/foundation/paths.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

class Store : public StoreTest {};

TEST_F(Store, ReadFileTrimsOnlyTrailingLineEndsAndCutsAtTheBuffer) {
  const struct {
    std::string content;
    size_t size;
    const char* expected;
  } cases[] = {
      {"value\r\n\r\n", 64, "value"},
      {"\n\r\r\n", 64, ""},
      {"in ner\nline \t\n", 64, "in ner\nline \t"},
      {"", 64, ""},
      {"abcdef\n", 4, "abc"}, // only the part that was read is trimmed
      {"ab\ncdef", 4, "ab"},
  };
  for (const auto& c : cases) {
    write_text(at("f"), c.content);
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(0, read_file(at("f").c_str(), buf, c.size));
    EXPECT_STREQ(c.expected, buf) << c.content;
  }
  // A FIFO without a writer reads as empty rather than blocking forever.
  ASSERT_EQ(0, ::mkfifo(at("fifo").c_str(), 0644));
  char fifo_buf[8] = "x";
  EXPECT_EQ(0, read_file(at("fifo").c_str(), fifo_buf, sizeof fifo_buf));
  EXPECT_STREQ("", fifo_buf);

  char buf[8] = "keep";
  EXPECT_EQ(-1, read_file(at("missing").c_str(), buf, sizeof buf));
  EXPECT_STREQ("keep", buf);
  EXPECT_EQ(-1, read_file(at("f").c_str(), buf, 0));
  EXPECT_EQ(-1, read_file(at("f").c_str(), nullptr, 8));
}

TEST_F(Store, WriteFileReplacesWholeAndLeavesNoTemporary) {
  ASSERT_EQ(0, write_file(at("f").c_str(), "first version"));
  ASSERT_EQ(0, write_file(at("f").c_str(), "2nd"));
  EXPECT_EQ("2nd", read_text(at("f")));
  ASSERT_EQ(0, write_file(at("empty").c_str(), nullptr));
  EXPECT_TRUE(file_exists(at("empty")));
  EXPECT_EQ("", read_text(at("empty")));
  EXPECT_EQ((std::vector<std::string>{"empty", "f"}), list_dir(root_));

  const mode_t old = ::umask(027);
  ASSERT_EQ(0, write_file(at("masked").c_str(), "x"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(0, ::stat(at("masked").c_str(), &st));
  EXPECT_EQ(0640U, st.st_mode & 0777U);
}

// A rewrite keeps what the owner of the store made of a file: its mode, and its group when we
// may keep it, so that a parameter made private stays private. A file of another user's is
// no setting of the store's: it reads as missing, and a rewrite never hands it back to them.
TEST_F(Store, RewritesKeepTheModeAndOwnerOfTheFileTheyReplace) {
  install("svc");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "DB_PASSWORD=one"));
  const std::string file = at("svc/params/AppEnvironmentExtra");
  ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, ::chown(file.c_str(), 0, 65534));
    ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "DB_PASSWORD=two"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600U, st.st_mode & 07777U);
    EXPECT_EQ(65534U, st.st_gid);
    EXPECT_EQ("DB_PASSWORD=two", read_text(file));

    ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
    EXPECT_STREQ("", vemo_service_get_param("svc", "AppEnvironmentExtra"));
    EXPECT_STREQ("parameter not set: AppEnvironmentExtra", vemo_last_error());
  }
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "DB_PASSWORD=three"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600U, st.st_mode & 07777U);
  EXPECT_EQ(::geteuid(), st.st_uid);
  EXPECT_EQ("DB_PASSWORD=three", read_text(file));
  EXPECT_STREQ("DB_PASSWORD=three", vemo_service_get_param("svc", "AppEnvironmentExtra"));
}

TEST_F(Store, FailedWriteReportsAndKeepsTheOldContent) {
  // A directory in the target's place makes the final rename fail.
  ASSERT_EQ(0, ::mkdir(at("dir").c_str(), 0755));
  write_text(at("dir/inner"), "old");
  EXPECT_EQ(-1, write_file(at("dir").c_str(), "new"));
  EXPECT_EQ("cannot write " + at("dir") + ": Is a directory", vemo_last_error());
  EXPECT_EQ("old", read_text(at("dir/inner")));
  EXPECT_EQ((std::vector<std::string>{"dir"}), list_dir(root_)); // temporary removed

  write_text(at("file"), "x");
  EXPECT_EQ(-1, write_file(at("file/below").c_str(), "y"));
  EXPECT_EQ("cannot write " + at("file/below") + ": Not a directory", vemo_last_error());
  EXPECT_EQ(-1, write_file(at("missing/f").c_str(), "y"));
  EXPECT_EQ("cannot write " + at("missing/f") + ": No such file or directory", vemo_last_error());
}

TEST_F(Store, ConcurrentReaderNeverSeesAnEmptyOrPartialFile) {
  const std::string path = at("status");
  const std::string a(300, 'a'), b(300, 'b');
  ASSERT_EQ(0, write_file(path.c_str(), a.c_str()));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    char buf[512];
    while (!done.load()) {
      if (read_file(path.c_str(), buf, sizeof buf) != 0 || (buf != a && buf != b)) ++bad;
    }
  });
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(0, write_file(path.c_str(), (i % 2 ? a : b).c_str()));
  done = true;
  reader.join();
  EXPECT_EQ(0, bad.load());
}

TEST_F(Store, EnsureDirAndTheLogDirectoriesMadeOnTheWay) {
  EXPECT_EQ(0, ensure_dir(at("d").c_str()));
  EXPECT_EQ(0, ensure_dir(at("d").c_str()));
  write_text(at("f"), "");
  EXPECT_EQ(-1, ensure_dir(at("f").c_str()));
  EXPECT_EQ("path exists but is not a directory: " + at("f"), vemo_last_error());
  EXPECT_EQ(-1, ensure_dir(at("x/y").c_str()));
  EXPECT_EQ("mkdir(" + at("x/y") + ") failed: No such file or directory", vemo_last_error());

  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(root_.c_str()));
  const std::string deep = at("deep//a/./b/c.log");
  for (const char* log : {"one/two/file.log", "bare.log", deep.c_str()}) {
    LogPlace place;
    EXPECT_EQ(LogOutcome::kOpen, place.open_dir(log, true)) << log;
  }
  EXPECT_TRUE(file_exists(at("one/two")));
  EXPECT_FALSE(file_exists(at("one/two/file.log")));
  EXPECT_TRUE(file_exists(at("deep/a/b")));
  LogPlace place;
  EXPECT_EQ(LogOutcome::kUnopenable, place.open_dir("three/four/file.log")); // made only when asked
  EXPECT_FALSE(file_exists(at("three")));
  ASSERT_EQ(0, ::chdir(cwd));
  EXPECT_EQ((std::vector<std::string>{"d", "deep", "f", "one"}), list_dir(root_));
}

TEST_F(Store, RmTreeRemovesLinksNotTargetsAndHandlesDeepTrees) {
  ASSERT_EQ(0, ::mkdir(at("target").c_str(), 0755));
  write_text(at("target/keep"), "k");
  ASSERT_EQ(0, ::mkdir(at("victim").c_str(), 0755));
  ASSERT_EQ(0, ::symlink(at("target").c_str(), at("victim/link").c_str()));
  ASSERT_EQ(0, ::symlink(at("target").c_str(), at("toplink").c_str()));

  EXPECT_EQ(0, rm_tree(at("toplink").c_str()));
  EXPECT_EQ(0, rm_tree(at("victim").c_str()));
  EXPECT_FALSE(file_exists(at("toplink")));
  EXPECT_FALSE(file_exists(at("victim")));
  EXPECT_EQ("k", read_text(at("target/keep")));

  // A tree whose full paths pass 1023 bytes is removed whole.
  std::string deep = at("deep");
  ASSERT_EQ(0, ::mkdir(deep.c_str(), 0755));
  const std::string part(200, 'd');
  std::string cur = deep;
  for (int i = 0; i < 8; ++i) {
    cur += "/" + part;
    ASSERT_EQ(0, ::mkdir(cur.c_str(), 0755)) << std::strerror(errno);
  }
  ASSERT_GT(cur.size(), 1100U);
  write_text(cur + "/leaf", "x");
  EXPECT_EQ(0, rm_tree(deep.c_str()));
  EXPECT_FALSE(file_exists(deep));

  EXPECT_EQ(0, rm_tree(at("nothing-here").c_str()));
}

TEST_F(Store, StatusAndPidFilesAndTheirParsing) {
  install("svc");
  EXPECT_EQ(1, read_status("svc"));
  EXPECT_EQ(-1, read_pid("svc"));
  write_pid("svc", 1234);
  EXPECT_EQ("1234\n", read_text(at("svc/pid")));
  EXPECT_EQ(1234, read_pid("svc"));
  write_pid("svc", 0);
  EXPECT_FALSE(file_exists(at("svc/pid")));
  write_pid("svc", -5); // removing a missing file is fine

  const struct {
    const char* text;
    int value;
  } cases[] = {{"7\n", 7},     {"  -3x", -3}, {"+12", 12},
               {"letters", 0}, {"", 0},       {"99999999999", 2147483647}};
  for (const auto& c : cases) {
    write_text(at("svc/status"), c.text);
    EXPECT_EQ(c.value, read_status("svc")) << c.text;
  }
  std::remove(at("svc/status").c_str());
  EXPECT_EQ(-1, read_status("svc"));
}

// The status is rewritten in place only when that changes nothing but its one regular file:
// a link or a second name in its place is replaced, and what it pointed to stays as it was.
TEST_F(Store, StatusWrittenInPlaceNeverWritesThroughALinkOrASecondName) {
  install("svc");
  write_text(at("victim"), "4\n");
  const struct {
    const char* label;
    std::function<int(const char*, const char*)> make;
  } cases[] = {
      {"symbolic link",
       [](const char* target, const char* path) { return ::symlink(target, path); }},
      {"hard link", [](const char* target, const char* path) { return ::link(target, path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(0, ::unlink(at("svc/status").c_str()));
    ASSERT_EQ(0, c.make(at("victim").c_str(), at("svc/status").c_str()));
    ASSERT_EQ(0, write_status("svc", 1));
    EXPECT_EQ("4\n", read_text(at("victim")));
    EXPECT_EQ("1\n", read_text(at("svc/status")));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(at("svc/status").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1U, st.st_nlink);
  }
  // The ordinary case keeps the file and its mode.
  ASSERT_EQ(0, ::chmod(at("svc/status").c_str(), 0600));
  ASSERT_EQ(0, write_status("svc", 4));
  EXPECT_EQ("4\n", read_text(at("svc/status")));
  struct stat st {};
  ASSERT_EQ(0, ::stat(at("svc/status").c_str(), &st));
  EXPECT_EQ(0600U, st.st_mode & 0777U);
}

// A host that has closed its standard descriptors never gets one of them used for a store
// file: the library's descriptors all lie above 2, and no build aborts on it.
TEST_F(Store, ClosedStandardDescriptorsAreNeverTakenForStoreFiles) {
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 3);
  ASSERT_EQ(0, ::close(0));
  vemo_cleanup();
  const int init_rc = vemo_init(); // the root's descriptor too
  const bool zero_free_after_init = ::fcntl(0, F_GETFD) == -1;
  const int install_rc = vemo_service_install("svc", "/bin/true", nullptr, nullptr, nullptr, 3);
  const int param_rc = vemo_service_set_param("svc", "P", "v");
  const std::string value = vemo_service_get_param("svc", "P");
  const int status = vemo_service_status("svc");
  const bool zero_free = ::fcntl(0, F_GETFD) == -1;
  ASSERT_EQ(0, ::dup2(saved, 0));
  ::close(saved);
  EXPECT_EQ(0, init_rc);
  EXPECT_TRUE(zero_free_after_init);
  EXPECT_EQ(0, install_rc);
  EXPECT_EQ(0, param_rc);
  EXPECT_EQ("v", value);
  EXPECT_EQ(1, status);
  EXPECT_TRUE(zero_free);
}

// A pid that names no process: a child that has been reaped.
int dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Reconciliation turns a vanished running process into STOPPED, and settles a pending state
// that no controller works on any more (nobody holds the lock) by its recorded process.
TEST_F(Store, ReconciliationTurnsOnlyAVanishedProcessIntoStopped) {
  install("svc");
  const int dead = dead_pid();
  const int alive = static_cast<int>(::getpid());
  const struct {
    int status;
    int pid; // 0: no pid file
    int result;
    bool pid_file_after;
  } cases[] = {
      {4, dead, 1, false}, {7, dead, 1, false}, {4, 0, 4, false},    {4, alive, 4, true},
      {7, alive, 7, true}, {2, dead, 1, false}, {3, dead, 1, false}, {2, 0, 1, false},
      {2, alive, 4, true}, {3, alive, 4, true}, {1, dead, 1, true},  {5, dead, 5, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, write_status("svc", c.status));
    write_pid("svc", c.pid);
    EXPECT_EQ(c.result, sync_running_status("svc")) << c.status << " " << c.pid;
    EXPECT_EQ(c.result, read_status("svc"));
    EXPECT_EQ(c.pid_file_after, file_exists(at("svc/pid"))) << c.status << " " << c.pid;
  }
  // While a controller holds the lock, a pending state is its work: shown, never rewritten.
  ServiceDir controller;
  ASSERT_TRUE(controller.open("svc"));
  ASSERT_EQ(0, controller.lock());
  for (const int pending : {2, 3}) {
    ASSERT_EQ(0, write_status("svc", pending));
    write_pid("svc", dead);
    EXPECT_EQ(pending, sync_running_status("svc"));
    EXPECT_EQ(pending, read_status("svc"));
  }
  controller.unlock();
  std::remove(at("svc/status").c_str());
  EXPECT_EQ(-1, sync_running_status("svc"));
}

TEST_F(Store, ReconciliationKeepsAnEndedButUnreapedChild) {
  install("svc");
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_EQ(0, write_status("svc", 4));
  write_pid("svc", zombie);
  // Give the child time to end; it stays a zombie until we reap it.
  ASSERT_TRUE(wait_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == zombie;
  }));
  EXPECT_EQ(4, sync_running_status("svc"));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_EQ(1, sync_running_status("svc"));
}

TEST_F(Store, ReconciliationCountsAnotherUsersProcessAsAlive) {
  install("svc");
  ASSERT_EQ(0, write_status("svc", 4));
  write_pid("svc", 1); // init: probing it from an unprivileged process gives EPERM
  if (::geteuid() != 0) {
    EXPECT_EQ(4, sync_running_status("svc"));
  } else {
    ASSERT_EQ(0, ::chmod(root_.c_str(), 0755)); // mkdtemp's 0700 would lock the other user out
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(91);
      ::_exit(sync_running_status("svc"));
    }
    int st = 0;
    ASSERT_EQ(child, ::waitpid(child, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(4, WEXITSTATUS(st));
  }
  EXPECT_EQ("4\n", read_text(at("svc/status")));
  EXPECT_EQ("1\n", read_text(at("svc/pid")));
}

// A link in the place of a store file reads as a missing file: its target's bytes never
// reach a report or a parameter read.
TEST_F(Store, LinksInPlaceOfStoreFilesReadAsMissing) {
  install("svc");
  write_text(at("secret"), "TOP SECRET");
  for (const char* file : {"display_name", "description", "params/Note"}) {
    std::remove(at(std::string("svc/") + file).c_str());
    ASSERT_EQ(0, ::symlink(at("secret").c_str(), at(std::string("svc/") + file).c_str()));
  }
  EXPECT_EQ(std::string::npos, std::string(vemo_service_list_json()).find("SECRET"));
  EXPECT_EQ(std::string::npos, std::string(vemo_service_get_config_json("svc")).find("SECRET"));
  EXPECT_STREQ("", vemo_service_get_param("svc", "Note"));
  EXPECT_STREQ("parameter not set: Note", vemo_last_error());
  char buf[32] = "keep";
  EXPECT_EQ(-1, read_file(at("svc/description").c_str(), buf, sizeof buf));
  EXPECT_STREQ("keep", buf);
}

TEST_F(Store, DirectoryMadeByHandIsAServiceWithoutStatus) {
  ASSERT_EQ(0, ::mkdir(at("hand").c_str(), 0755));
  write_text(at("plain"), "");
  EXPECT_EQ(1, service_exists("hand"));
  EXPECT_EQ(0, service_exists("plain"));
  EXPECT_EQ(-1, read_status("hand"));
  ASSERT_EQ(0, ::symlink(at("hand").c_str(), at("linked").c_str()));
  EXPECT_EQ(1, service_exists("linked"));
}

// The default root is tried in a mount namespace of its own with a fresh /tmp, so that the
// machine's real default store is neither used nor changed. Each case runs in a child, which
// exits with 0 when the case holds, 77 when the namespace cannot be made, 1 otherwise.
int in_private_tmp(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      ::_exit(77);
    ::_exit(check() ? 0 : 1);
  }
  return wait_exit_code(pid);
}

TEST(StoreRoot, DefaultRootIsMadePrivateAndRefusedWhenOthersCouldChangeIt) {
  const std::string refused = "store root /tmp/valdorin_vemo_mock is not a directory owned by "
                              "the current user; set VALDORIN_VEMO_MOCK_DIR to a directory of "
                              "your own";
  const auto init_refused = [&] {
    return vemo_plat_init() == -1 && refused == vemo_last_error() &&
           vemo_last_error_code() == VEMO_ERR_ACCESS && !root_is_set();
  };
  const struct {
    const char* label;
    std::function<bool()> check;
  } cases[] = {
      {"made when missing, private, for an unset or empty variable",
       [] {
         for (const char* value : {static_cast<const char*>(nullptr), ""}) {
           if (value == nullptr)
             ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
           else
             ::setenv("VALDORIN_VEMO_MOCK_DIR", value, 1);
           struct stat st {};
           if (vemo_plat_init() != 0 || std::strcmp(g_mock_root, kDefaultRoot) != 0 ||
               ::lstat(kDefaultRoot, &st) != 0 || (st.st_mode & 07777) != 0700 ||
               st.st_uid != ::geteuid())
             return false;
         }
         return true;
       }},
      {"a link to an own directory",
       [&] {
         ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
         return ::mkdir("/tmp/mine", 0700) == 0 && ::symlink("/tmp/mine", kDefaultRoot) == 0 &&
                init_refused();
       }},
      {"another user's",
       [&] {
         ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
         return ::mkdir(kDefaultRoot, 0700) == 0 && ::chown(kDefaultRoot, 65534, 65534) == 0 &&
                init_refused();
       }},
      {"writable by others",
       [&] {
         ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
         return ::mkdir(kDefaultRoot, 0700) == 0 && ::chmod(kDefaultRoot, 0777) == 0 &&
                init_refused();
       }},
  };
  for (const auto& c : cases) {
    const int code = in_private_tmp(c.check);
    if (code == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(0, code) << c.label;
  }
}

TEST(StoreRoot, RootFromTheVariableIsCreatedOrRefusedWithTheSystemsReason) {
  const std::string dir = make_temp_dir();
  ::setenv("VALDORIN_VEMO_MOCK_DIR", (dir + "/new").c_str(), 1);
  EXPECT_VEMO_OK(vemo_plat_init());
  EXPECT_TRUE(is_own_directory((dir + "/new").c_str()));
  ::setenv("VALDORIN_VEMO_MOCK_DIR", (dir + "/a/b").c_str(), 1);
  EXPECT_VEMO_FAIL(vemo_plat_init(),
                   ("mkdir(" + dir + "/a/b) failed: No such file or directory").c_str());
  const std::string long_root = dir + "/" + std::string(1100, 'r');
  ::setenv("VALDORIN_VEMO_MOCK_DIR", long_root.c_str(), 1);
  EXPECT_VEMO_FAIL(vemo_plat_init(),
                   ("path too long: " + long_root.substr(0, 1023)).substr(0, 511).c_str());
  EXPECT_EQ(1023U, std::strlen(g_mock_root));
  EXPECT_FALSE(file_exists(long_root.substr(0, 1023))); // the cut path names nothing we made
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(dir);
}

// A root that someone else could change is refused, whoever names it, and a refused init
// leaves no root behind for the back end to work on.
TEST(StoreRoot, RootsThatOthersCouldChangeAreRefusedAndLeaveNoRoot) {
  const std::string dir = make_temp_dir();
  const std::string good = dir + "/good";
  ASSERT_EQ(0, ::mkdir(good.c_str(), 0755));
  ASSERT_EQ(0, ::symlink(good.c_str(), (dir + "/link").c_str()));
  const struct {
    const char* label;
    std::string root;
    mode_t mode; // 0: leave as made
    uid_t owner; // 0 stands for our own uid
    bool accepted;
  } cases[] = {
      {"own directory", dir + "/own", 0755, 0, true},
      {"a link to an own directory", dir + "/link", 0, 0, true},
      {"writable by others", dir + "/open", 0777, 0, false},
      {"writable by others, sticky", dir + "/sticky", 01777, 0, false},
      {"another user's", dir + "/theirs", 0755, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.mode != 0) {
      ASSERT_EQ(0, ::mkdir(c.root.c_str(), 0700));
      ASSERT_EQ(0, ::chmod(c.root.c_str(), c.mode));
    }
    if (c.owner != 0) {
      if (::geteuid() != 0) continue; // only root can give a directory away
      ASSERT_EQ(0, ::chown(c.root.c_str(), c.owner, c.owner));
    }
    ::setenv("VALDORIN_VEMO_MOCK_DIR", c.root.c_str(), 1);
    if (c.accepted) {
      EXPECT_VEMO_OK(vemo_plat_init());
      continue;
    }
    EXPECT_VEMO_FAIL(vemo_plat_init(),
                     ("store root " + c.root +
                      " must be a directory owned by the current user or by root that others "
                      "cannot write")
                         .c_str());
    EXPECT_EQ(VEMO_ERR_ACCESS, vemo_last_error_code());
    EXPECT_VEMO_FAIL(vemo_plat_install("svc", "/bin/true", "", "", "", 3),
                     "store root is not set: call vemo_init first");
    EXPECT_TRUE(list_dir(c.root).empty());
  }
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(dir);
}

// The root decided at init is the one used: a directory put at its path later is never
// followed, whoever put it there.
TEST(StoreRoot, ARootReplacedAfterInitIsNeverUsed) {
  const std::string dir = make_temp_dir();
  const std::string root = dir + "/root";
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
  ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
  ASSERT_VEMO_OK(vemo_plat_init());
  ASSERT_VEMO_OK(vemo_plat_install("mine", "/bin/true", "", "", "", 3));
  ASSERT_EQ(0, ::rename(root.c_str(), (dir + "/moved").c_str()));
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0777));
  ASSERT_EQ(0, ::mkdir((root + "/planted").c_str(), 0777));
  write_text(root + "/planted/exe_path", "/bin/false");

  std::vector<char> out(1 << 16);
  ASSERT_VEMO_OK(vemo_plat_list_json(out.data(), out.size()));
  EXPECT_EQ(std::string::npos, std::string(out.data()).find("planted"));
  EXPECT_NE(std::string::npos, std::string(out.data()).find("\"mine\""));
  EXPECT_VEMO_FAIL(vemo_plat_start("planted"), "service not found: planted");
  ASSERT_VEMO_OK(vemo_plat_remove("mine", 0));
  EXPECT_TRUE(list_dir(dir + "/moved").empty());
  EXPECT_EQ((std::vector<std::string>{"planted"}), list_dir(root));
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(dir);
}

TEST(StoreRoot, OwnDirectoryTestRefusesLinksAndOtherOwners) {
  const std::string dir = make_temp_dir();
  EXPECT_TRUE(is_own_directory(dir.c_str()));
  ASSERT_EQ(0, ::symlink(dir.c_str(), (dir + ".link").c_str()));
  EXPECT_FALSE(is_own_directory((dir + ".link").c_str()));
  write_text(dir + "/file", "");
  EXPECT_FALSE(is_own_directory((dir + "/file").c_str()));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::mkdir((dir + "/theirs").c_str(), 0755));
    ASSERT_EQ(0, ::chown((dir + "/theirs").c_str(), 65534, 65534));
    EXPECT_FALSE(is_own_directory((dir + "/theirs").c_str()));
  }
  std::remove((dir + ".link").c_str());
  remove_tree(dir);
}

TEST(StoreRoot, BackEndRefusesToWorkWithoutARoot) {
  char saved[kPathSize];
  std::memcpy(saved, g_mock_root, sizeof saved);
  g_mock_root[0] = '\0';
  const std::string dir = make_temp_dir();
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir.c_str()));
  const char* msg = "store root is not set: call vemo_init first";
  EXPECT_VEMO_FAIL(vemo_plat_install("svc", "/bin/true", "", "", "", 3), msg);
  EXPECT_VEMO_FAIL(vemo_plat_set_param("svc", "p", "v"), msg);
  char buf[16];
  EXPECT_VEMO_FAIL(vemo_plat_get_param("svc", "p", buf, sizeof buf), msg);
  EXPECT_VEMO_FAIL(vemo_plat_reset_param("svc", "p"), msg);
  EXPECT_VEMO_FAIL(vemo_plat_remove("svc", 1), msg);
  EXPECT_TRUE(list_dir(dir).empty());
  ASSERT_EQ(0, ::chdir(cwd));
  std::memcpy(g_mock_root, saved, sizeof saved);
  remove_tree(dir);
}

} // namespace
} // namespace vemo::test
