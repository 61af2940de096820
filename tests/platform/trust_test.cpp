// What another local user could have put in the store, or on the way to it, is never used: a
// service directory, a file in it, a link to the root, a lock, a log's second name, and a pid
// recorded where it means another process.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/process.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

constexpr uid_t kOtherUid = 54321; // a second local user, with no passwd entry
constexpr uid_t kThirdUid = 54322;

bool is_root() { return ::geteuid() == 0; }

std::string owner_text(uid_t uid) {
  const passwd* pw = ::getpwuid(uid); // NOLINT(concurrency-mt-unsafe): tests run one thread here
  const std::string n = "uid " + std::to_string(uid);
  return pw == nullptr ? n : std::string(pw->pw_name) + " (" + n + ")";
}

std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777U);
  return text;
}

// Waits for the byte that a child writes to the pipe once it is ready, then closes the pipe.
void wait_ready(const int (&ready)[2]) {
  char c = 0;
  EXPECT_EQ(1, ::read(ready[0], &c, 1));
  ::close(ready[0]);
  ::close(ready[1]);
}

class Trust : public StoreTest {
protected:
  // Decides the root afresh from VALDORIN_VEMO_MOCK_DIR=root; "" or the library's message.
  static std::string init_at(const std::string& root) {
    vemo_cleanup();
    ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
    return vemo_init() == 0 ? "" : vemo_last_error();
  }
  void TearDown() override {
    chown_tree(root_, ::geteuid(), ::getegid()); // so that the store can be removed
    StoreTest::TearDown();
  }
};

// Every operation on a service refuses a directory that anyone but the store's owner and root
// could have changed, and the list leaves it out; nothing in it is lost, and once it is put
// right it counts again, as a directory the owner made by hand always has.
TEST_F(Trust, ServiceDirectoriesThatOthersCouldChangeAreRefusedByEveryOperation) {
  const std::string self = owner_text(::geteuid());
  const struct {
    const char* what;
    bool needs_root;
    std::function<void(const std::string&)> spoil;
    std::string message; // after "service directory <root>/svc"
  } cases[] = {
      {"group-writable", false, [](const std::string& d) { ::chmod(d.c_str(), 0775); },
       " (owner " + self + ") may be written by others (mode 0775): not used"},
      {"writable by all", false, [](const std::string& d) { ::chmod(d.c_str(), 0757); },
       " (owner " + self + ") may be written by others (mode 0757): not used"},
      {"params group-writable", false,
       [](const std::string& d) { ::chmod((d + "/params").c_str(), 0770); },
       "/params (owner " + self + ") may be written by others (mode 0770): not used"},
      {"another user's", true, [](const std::string& d) { ::chown(d.c_str(), kOtherUid, 0); },
       " is owned by uid 54321, not by the store's owner or root: not used"},
      {"another user's params", true,
       [](const std::string& d) { ::chown((d + "/params").c_str(), kOtherUid, kOtherUid); },
       "/params is owned by uid 54321, not by the store's owner or root: not used"},
  };
  install("good");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !is_root()) continue;
    install("svc");
    ASSERT_VEMO_OK(vemo_service_set_param("svc", "Keep", "this"));
    const std::string dir = at("svc");
    c.spoil(dir);
    const std::string expected = "service directory " + dir + c.message;
    EXPECT_VEMO_FAIL(vemo_service_status("svc"), expected.c_str());
    EXPECT_EQ(VEMO_ERR_ACCESS, vemo_last_error_code());
    EXPECT_VEMO_FAIL(vemo_service_start("svc"), expected.c_str());
    EXPECT_VEMO_FAIL(vemo_service_stop("svc", 100), expected.c_str());
    EXPECT_VEMO_FAIL(vemo_service_set_param("svc", "Keep", "other"), expected.c_str());
    EXPECT_VEMO_FAIL(vemo_service_set_start_type("svc", 2), expected.c_str());
    EXPECT_VEMO_FAIL(vemo_service_remove("svc", 1), expected.c_str());
    EXPECT_STREQ("", vemo_service_get_param("svc", "Keep"));
    EXPECT_STREQ(expected.c_str(), vemo_last_error());
    EXPECT_STREQ("{}", vemo_service_get_config_json("svc"));
    EXPECT_STREQ(expected.c_str(), vemo_last_error());
    const std::string list = vemo_service_list_json();
    EXPECT_NE(std::string::npos, list.find("\"name\":\"good\"")) << list;
    EXPECT_EQ(std::string::npos, list.find("\"name\":\"svc\"")) << list;
    EXPECT_EQ("this", read_text(dir + "/params/Keep"));

    chown_tree(dir, ::geteuid(), ::getegid());
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir + "/params").c_str(), 0755);
    EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc")) << vemo_last_error();
    EXPECT_STREQ("this", vemo_service_get_param("svc", "Keep"));
    ASSERT_VEMO_OK(vemo_service_remove("svc", 0));
  }
}

// A link in the root to another user's directory is that directory: it is refused the same.
TEST_F(Trust, ALinkToAnotherUsersDirectoryIsRefused) {
  if (!is_root()) GTEST_SKIP() << "needs root to act as a second user";
  const std::string theirs = make_temp_dir();
  ASSERT_EQ(0, ::chown(theirs.c_str(), kOtherUid, kOtherUid));
  write_text(theirs + "/exe_path", "/bin/true");
  ASSERT_EQ(0, ::symlink(theirs.c_str(), at("svc").c_str()));
  const std::string expected = "service directory " + at("svc") +
                               " is owned by uid 54321, not by the store's owner or root: not used";
  EXPECT_VEMO_FAIL(vemo_service_start("svc"), expected.c_str());
  EXPECT_STREQ("[]", vemo_service_list_json());
  remove_tree(theirs);
}

// Files in a trusted directory that are another user's read as missing: they are no setting
// that the store's owner made.
TEST_F(Trust, FilesOfAnotherUserReadAsMissing) {
  if (!is_root()) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_VEMO_OK(vemo_service_install("svc", "/bin/true", "", "Shown", "", 3));
  ASSERT_EQ(0, ::chown(at("svc/display_name").c_str(), kOtherUid, kOtherUid));
  const std::string config = vemo_service_get_config_json("svc");
  EXPECT_NE(std::string::npos, config.find("\"display_name\":\"svc\"")) << config;
  ASSERT_EQ(0, ::chown(at("svc/exe_path").c_str(), kOtherUid, kOtherUid));
  EXPECT_VEMO_FAIL(vemo_service_start("svc"), "cannot read exe_path");
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
}

// A root named by the variable may be reached through links only where nobody but the caller
// and root could have made them; and it may be written by nobody else.
TEST_F(Trust, RootsAreReachedOnlyThroughLinksThatNobodyElseCouldHaveMade) {
  const std::string base = at("base");
  ASSERT_EQ(0, ::mkdir(base.c_str(), 0700));
  const std::string target = base + "/store";
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  const auto dir_with = [&](const char* name, mode_t mode, uid_t owner) {
    const std::string d = base + "/" + name;
    EXPECT_EQ(0, ::mkdir(d.c_str(), 0700));
    EXPECT_EQ(0, ::chmod(d.c_str(), mode));
    if (owner != ::geteuid()) {
      EXPECT_EQ(0, ::chown(d.c_str(), owner, owner));
    }
    return d;
  };
  const auto link_in = [&](const std::string& dir, uid_t owner) {
    const std::string l = dir + "/root";
    EXPECT_EQ(0, ::symlink(target.c_str(), l.c_str()));
    if (owner != ::geteuid()) {
      EXPECT_EQ(0, ::lchown(l.c_str(), owner, owner));
    }
    return l;
  };
  const auto refused = [](const std::string& root, const std::string& link) {
    return "store root " + root + ": link " + link +
           " is in a directory that another user can change";
  };
  const uid_t me = ::geteuid();
  {
    SCOPED_TRACE("our private directory");
    const std::string l = link_in(dir_with("private", 0700, me), me);
    EXPECT_EQ("", init_at(l));
    EXPECT_VEMO_OK(vemo_service_install("through", "/bin/true", "", nullptr, nullptr, 3));
    EXPECT_TRUE(file_exists(target + "/through/exe_path"));
  }
  {
    SCOPED_TRACE("our link in a sticky directory");
    const std::string l = link_in(dir_with("sticky", 01777, me), me);
    EXPECT_EQ("", init_at(l));
    EXPECT_EQ("", init_at(l + "/")); // a trailing slash names the same directory
  }
  {
    SCOPED_TRACE("our group-writable directory");
    const std::string l = link_in(dir_with("shared", 0770, me), me);
    EXPECT_EQ(refused(l, l), init_at(l));
    EXPECT_EQ(VEMO_ERR_ACCESS, vemo_last_error_code());
    EXPECT_EQ(-1, vemo_service_status("through")); // no root is left set
  }
  if (is_root()) {
    {
      SCOPED_TRACE("another user's link in a sticky directory");
      const std::string l = link_in(dir_with("tmp", 01777, me), kOtherUid);
      EXPECT_EQ(refused(l, l), init_at(l));
      EXPECT_EQ(refused(l + "/x", l), init_at(l + "/x")); // on the way, too
    }
    {
      SCOPED_TRACE("a link in another user's directory");
      const std::string l = link_in(dir_with("home", 0755, kOtherUid), kOtherUid);
      EXPECT_EQ(refused(l, l), init_at(l));
    }
  }
  EXPECT_EQ("", init_at(target));
}

TEST_F(Trust, RootsThatTheirGroupOrOthersMayWriteAreRefused) {
  const std::string root = at("root");
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
  const std::string refused =
      "store root " + root +
      " must be a directory owned by the current user or by root that others cannot write";
  for (const mode_t mode : {0770U, 02770U, 0702U, 01777U}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, ::chmod(root.c_str(), mode));
    EXPECT_EQ(refused, init_at(root));
    EXPECT_EQ(VEMO_ERR_ACCESS, vemo_last_error_code());
  }
  for (const mode_t mode : {0700U, 0750U, 0755U}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, ::chmod(root.c_str(), mode));
    EXPECT_EQ("", init_at(root));
  }
}

// Every root the library makes is private, and every lock file too: flock needs only a read
// descriptor, so whoever may open a lock may hold it. A lock of an older version is made private.
TEST_F(Trust, NewRootsAndLocksArePrivate) {
  const mode_t old_mask = ::umask(022);
  const std::string root = at("fresh");
  EXPECT_EQ("", init_at(root));
  EXPECT_EQ("0700", mode_of(root));
  ASSERT_VEMO_OK(vemo_service_install("svc", "/bin/true", "", nullptr, nullptr, 3));
  EXPECT_EQ("0600", mode_of(root + "/svc/.lock"));
  ASSERT_EQ(0, ::chmod((root + "/svc/.lock").c_str(), 0644));
  EXPECT_VEMO_OK(vemo_service_stop("svc", 100));
  EXPECT_EQ("0600", mode_of(root + "/svc/.lock"));
  // Under a umask that leaves the group write, a new service is still nobody else's to change.
  ::umask(002);
  ASSERT_VEMO_OK(vemo_service_install("grouped", "/bin/true", "", nullptr, nullptr, 3));
  EXPECT_EQ("0755", mode_of(root + "/grouped"));
  EXPECT_EQ("0755", mode_of(root + "/grouped/params"));
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("grouped")) << vemo_last_error();
  ::umask(old_mask);
}

// A lock that another user's process holds is no controller at work: the operation fails at
// once and names the holder, instead of waiting for as long as they like.
TEST_F(Trust, ALockThatAnotherUserHoldsFailsAtOnceAndNamesTheHolder) {
  if (!is_root()) GTEST_SKIP() << "needs root to act as a second user";
  install("svc");
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(at("svc/.lock").c_str(), O_RDONLY | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(90);
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(91);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  wait_ready(ready);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string expected = "cannot lock " + at("svc/.lock") + ": it is held by process " +
                               std::to_string(holder) + " of uid 54321";
  EXPECT_VEMO_FAIL(vemo_service_start("svc"), expected.c_str());
  EXPECT_EQ(VEMO_ERR_ACCESS, vemo_last_error_code());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_VEMO_OK(vemo_service_start("svc")); // given back, the lock is ours again
}

// A log file with a second name may be a file of ours that someone else linked where our
// service writes (possible where fs.protected_hardlinks is off): only our own file in our own
// private directory may have one.
TEST_F(Trust, ALogWithASecondLinkIsTakenOnlyInOurOwnPrivateDirectory) {
  const std::string shared = at("shared");
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const std::string secret = at("secret");
  write_text(secret, "private\n");
  ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
  ASSERT_EQ(0, ::link(secret.c_str(), (shared + "/out.log").c_str()));
  install("svc");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", (shared + "/out.log").c_str()));
  const std::string expected =
      "cannot open log " + shared + "/out.log: the file has more than one link";
  EXPECT_VEMO_FAIL(vemo_service_start("svc"), expected.c_str());
  EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status("svc"));
  EXPECT_EQ("private\n", read_text(secret));

  const std::string own = at("logs");
  ASSERT_EQ(0, ::mkdir(own.c_str(), 0700));
  ASSERT_EQ(0, ::link(secret.c_str(), (own + "/out.log").c_str()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", (own + "/out.log").c_str()));
  EXPECT_VEMO_OK(vemo_service_start("svc"));
  EXPECT_VEMO_OK(vemo_service_stop("svc", 2000));
}

// A pid recorded in another PID namespace names some other process here, or none: the record
// is reported as it stands and rewritten by nobody, and nothing is signalled on its word.
TEST_F(Trust, APidRecordedInAnotherPidNamespaceIsReportedAsRecordedAndNeverSignalled) {
  ProcessIdentity me{};
  ASSERT_TRUE(read_process_identity(static_cast<int>(::getpid()), me));
  ASSERT_NE(0ULL, me.pid_ns);
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  install("svc");
  for (const int pid :
       {static_cast<int>(live), 4190000}) { // one that lives here, one that does not
    SCOPED_TRACE(pid);
    ASSERT_EQ(0, write_status("svc", VEMO_SERVICE_RUNNING));
    write_text(at("svc/pid"), std::to_string(pid) + "\n");
    const std::string identity =
        std::string(me.boot_id) + " 12345 " + std::to_string(me.pid_ns + 1) + "\n";
    write_text(at("svc/.pid-identity"), identity);
    EXPECT_EQ(VEMO_SERVICE_RUNNING, vemo_service_status("svc"));
    EXPECT_NE(std::string::npos, std::string(vemo_service_list_json()).find("\"status\":4"));
    const std::string expected = "cannot signal process " + std::to_string(pid) +
                                 ": it was recorded in another PID namespace";
    EXPECT_VEMO_FAIL(vemo_service_stop("svc", 100), expected.c_str());
    EXPECT_VEMO_FAIL(vemo_service_pause("svc"), expected.c_str());
    EXPECT_VEMO_FAIL(vemo_service_remove("svc", 1), expected.c_str());
    EXPECT_VEMO_FAIL(vemo_service_start("svc"), "service already running");
    EXPECT_EQ("4\n", read_text(at("svc/status")));
    EXPECT_EQ(std::to_string(pid) + "\n", read_text(at("svc/pid")));
    EXPECT_EQ(identity, read_text(at("svc/.pid-identity")));
  }
  EXPECT_EQ(0, ::waitpid(live, nullptr, WNOHANG)); // never signalled
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

// With AppProcessGroup on, a group is signalled only for a process whose recorded identity
// confirms it: a bare pid may lead some other group by now.
TEST_F(Trust, AGroupIsSignalledOnlyWhenTheRecordedIdentityConfirmsItsLeader) {
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    const pid_t member = ::fork();
    if (member == 0) {
      ::signal(SIGTERM, SIG_DFL);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  wait_ready(ready);
  install("svc");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppProcessGroup", "1"));
  ASSERT_EQ(0, write_status("svc", VEMO_SERVICE_RUNNING));
  write_text(at("svc/pid"), std::to_string(leader) + "\n"); // no identity beside it
  ASSERT_VEMO_OK(vemo_service_stop("svc", 2000));
  EXPECT_EQ(0, ::kill(-leader, 0)) << "the group's other member was signalled";
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

} // namespace
} // namespace vemo::test
