// A start that honours the service's account and limits: whom the program runs as, what that
// account can reach, and each limit as the kernel shows it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ops/run_as.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Runs a tool without a shell; its exit code, or -1.
int run_tool(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    (void)::dup2(null, 1);
    (void)::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// A Linux user of the test's own, with a group of its own and one supplementary group, removed
// again at the end. Names carry the pid: ctest runs tests in parallel processes.
class TestUser {
public:
  explicit TestUser(const std::string& tag) {
    name = "vt" + std::to_string(::getpid()) + tag;
    extra_group = name + "x";
    // The shadow tools lock /etc/passwd and /etc/group: another test's call may hold it.
    for (int i = 0; i < 20 && !ok_; ++i) {
      if (run_tool({"/usr/sbin/groupadd", extra_group}) == 0 || group_exists()) {
        ok_ = run_tool({"/usr/sbin/useradd", "-M", "-U", "-G", extra_group, "-d",
                        "/nonexistent-" + name, "-s", "/bin/sh", name}) == 0;
      }
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    passwd* pw = ok_ ? ::getpwnam(name.c_str()) : nullptr;
    group* gr = ok_ ? ::getgrnam(extra_group.c_str()) : nullptr;
    ok_ = pw != nullptr && gr != nullptr;
    if (ok_) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      extra_gid = gr->gr_gid;
    }
  }
  ~TestUser() {
    for (int i = 0; i < 20 && run_tool({"/usr/sbin/userdel", name}) == 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 20 && run_tool({"/usr/sbin/groupdel", extra_group}) == 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

  std::string name;
  std::string extra_group;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t extra_gid = 0;

private:
  [[nodiscard]] bool group_exists() const { return ::getgrnam(extra_group.c_str()) != nullptr; }
  bool ok_ = false;
};

bool can_make_users() {
  return ::geteuid() == 0 && ::access("/usr/sbin/useradd", X_OK) == 0 &&
         ::access("/usr/sbin/groupadd", X_OK) == 0;
}

// The value of a "Name:\t..." line of /proc/PID/status.
std::string status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
      return v;
    }
  }
  return "";
}

std::string first_word(const std::string& text) { return text.substr(0, text.find('\t')); }

// The soft and hard values of one line of /proc/PID/limits ("Max open files").
std::string limit_of(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream rest(line.substr(name.size()));
    std::string soft;
    std::string hard;
    rest >> soft >> hard;
    return soft + ":" + hard;
  }
  return "";
}

// Field 19 of /proc/PID/stat.
std::string nice_of(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i)
    rest >> field;
  return field;
}

std::string environ_of(int pid) {
  std::string env = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  return "\n" + env; // every entry between line feeds
}

class Accounts : public StoreTest {
protected:
  void TearDown() override {
    vemo_set_start_as_account(0);
    StoreTest::TearDown();
  }
  // A service that runs the helper program for a long while.
  void install_sleeper(const char* name) {
    ASSERT_VEMO_OK(
        vemo_service_install(name, child_path(), "--sleep 30000", nullptr, nullptr, 3));
  }
  // A service that runs a shell script, its output to <root>/<name>.out.
  void install_script(const char* name, const std::string& script) {
    ASSERT_VEMO_OK(vemo_service_install(name, "/bin/sh", nullptr, nullptr, nullptr, 3));
    ASSERT_VEMO_OK(vemo_service_set_param(name, "AppArgv", ("-c\n" + script).c_str()));
    ASSERT_VEMO_OK(
        vemo_service_set_param(name, "AppStdout", at(std::string(name) + ".out").c_str()));
  }
  static int start_as_account(const char* name, unsigned flags = VEMO_START_AS_ACCOUNT) {
    vemo_start_options o{};
    o.size = sizeof o;
    o.flags = flags;
    vemo_start_result r{};
    r.size = sizeof r;
    const int rc = vemo_service_start_with(name, &o, &r);
    if (rc == 0) ::close(r.pidfd);
    return rc;
  }
  // What a start left when it launched nothing: the status stopped and no pid file.
  void expect_nothing_launched(const char* name) {
    EXPECT_EQ(VEMO_SERVICE_STOPPED, vemo_service_status(name));
    EXPECT_FALSE(file_exists(at(std::string(name) + "/pid")));
  }
};

// A service of an unprivileged account can reach nothing of the store through its account: it
// cannot write the store, read a 0600 parameter of another service, or signal a service of
// another account; its log is written all the same, through the descriptor the caller opened.
// It has exactly its account's groups and the account's HOME, USER, LOGNAME and SHELL.
TEST_F(Accounts, AnAccountReachesNothingOfTheStoreAndHasExactlyItsGroups) {
  if (!can_make_users()) GTEST_SKIP() << "needs root and useradd to make accounts";
  TestUser web("w");
  TestUser db("d");
  ASSERT_TRUE(web.ok() && db.ok());
  // The root may be entered and read by anyone here, so that only the accounts stop them.
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));

  install_sleeper("other");
  ASSERT_VEMO_OK(vemo_service_set_account("other", db.name.c_str(), "unused"));
  ASSERT_VEMO_OK(vemo_service_set_param("other", "Secret", "s3cret"));
  ASSERT_VEMO_OK(vemo_service_set_param("other", "Open", "visible"));
  ASSERT_EQ(0, ::chmod(at("other/params/Secret").c_str(), 0600));
  ASSERT_VEMO_OK(start_as_account("other"));
  const int other = read_pid("other");
  ASSERT_GT(other, 0);
  EXPECT_EQ(std::to_string(db.uid), first_word(status_field(other, "Uid")));

  install_script("svc", "id -u; id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' '; echo;"
                        " echo \"$HOME $USER $LOGNAME $SHELL\";"
                        " touch " + root_ + "/planted && echo wrote-root || echo no-root;"
                        " echo x > " + root_ + "/svc/pid && echo wrote-pid || echo no-pid;"
                        " cat " + root_ + "/other/params/Open; echo;"
                        " cat " + root_ + "/other/params/Secret || echo no-secret;"
                        " kill -TERM " + std::to_string(other) + " && echo killed || echo no-kill;"
                        " echo done");
  ASSERT_VEMO_OK(vemo_service_set_account("svc", (".\\" + web.name).c_str(), "unused"));
  ASSERT_VEMO_OK(start_as_account("svc"));
  const std::string out_path = at("svc.out");
  ASSERT_TRUE(wait_until([&] { return read_text(out_path).find("done") != std::string::npos; }));
  std::set<gid_t> groups{web.gid, web.extra_gid};
  std::string expected_groups;
  for (const gid_t g : groups)
    expected_groups += std::to_string(g) + " ";
  EXPECT_EQ(std::to_string(web.uid) + "\n" + expected_groups + "\n/nonexistent-" + web.name +
                " " + web.name + " " + web.name + " /bin/sh\nno-root\nno-pid\nvisible\nno-secret\n"
                "no-kill\ndone\n",
            read_text(out_path));
  EXPECT_FALSE(file_exists(at("planted")));
  // The log file is the caller's, opened before the switch.
  struct stat st {};
  ASSERT_EQ(0, ::stat(out_path.c_str(), &st));
  EXPECT_EQ(0U, st.st_uid);
  EXPECT_EQ(VEMO_SERVICE_RUNNING, vemo_service_status("other"));
  ASSERT_VEMO_OK(vemo_service_stop("other", 5000));
}

// The child records its pid in a store that only root may enter, before it gives up root; the
// groups of the caller are gone and the environment names the account.
TEST_F(Accounts, TheChildRecordsItselfBeforeItBecomesTheAccount) {
  if (!can_make_users()) GTEST_SKIP() << "needs root and useradd to make accounts";
  TestUser web("r");
  ASSERT_TRUE(web.ok());
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0700));
  install_sleeper("svc");
  ASSERT_VEMO_OK(vemo_service_set_account("svc", ("HOST\\" + web.name).c_str(), "unused"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "SHELL=/bin/kept"));
  vemo_start_options o{};
  o.size = sizeof o;
  o.flags = VEMO_START_AS_ACCOUNT;
  vemo_start_result r{};
  r.size = sizeof r;
  ASSERT_VEMO_OK(vemo_service_start_with("svc", &o, &r));
  ::close(r.pidfd);
  EXPECT_EQ(r.pid, read_pid("svc"));
  const std::string uid = std::to_string(web.uid);
  EXPECT_EQ(uid + "\t" + uid + "\t" + uid + "\t" + uid, status_field(r.pid, "Uid"));
  const std::string gid = std::to_string(web.gid);
  EXPECT_EQ(gid + "\t" + gid + "\t" + gid + "\t" + gid, status_field(r.pid, "Gid"));
  const std::string env = environ_of(r.pid);
  EXPECT_NE(std::string::npos, env.find("\nUSER=" + web.name + "\n")) << env;
  EXPECT_NE(std::string::npos, env.find("\nLOGNAME=" + web.name + "\n")) << env;
  EXPECT_NE(std::string::npos, env.find("HOME=/nonexistent-" + web.name + "\n")) << env;
  EXPECT_NE(std::string::npos, env.find("\nSHELL=/bin/kept\n")) << env; // the service's own wins
  EXPECT_EQ(std::string::npos, env.find("SHELL=/bin/sh")) << env;
  ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
}

// Whom each account names: the well-known ones root or the unprivileged user (which the store
// root's setting changes), any other the Linux user after its last backslash. Without the
// switch every one of them runs as the caller, as always.
TEST_F(Accounts, EachAccountRunsAsTheUserItNames) {
  if (!can_make_users()) GTEST_SKIP() << "needs root and useradd to make accounts";
  TestUser web("a");
  TestUser spare("u");
  ASSERT_TRUE(web.ok() && spare.ok());
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  struct Case {
    const char* account; // null: no account file
    std::string setting; // the store root's .unprivileged_account; empty: none
    uid_t expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "", 0},
      {"LocalSystem", "", 0},
      {"localsystem", "", 0},
      {"NT AUTHORITY\\SYSTEM", "", 0},
      {"nt authority\\system", "", 0},
      {"LocalService", "", nobody->pw_uid},
      {"networkservice", "", nobody->pw_uid},
      {"NT AUTHORITY\\LocalService", "", nobody->pw_uid},
      {"nt authority\\networkservice", "", nobody->pw_uid},
      {"NetworkService", spare.name, spare.uid},
      {"NT AUTHORITY\\LocalService", spare.name + "\n", spare.uid},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool honoured : {true, false}) {
      SCOPED_TRACE(std::string(c.account == nullptr ? "(none)" : c.account) + " / " + c.setting +
                   (honoured ? " honoured" : " as the caller"));
      const std::string name = "svc" + std::to_string(n++);
      install_sleeper(name.c_str());
      if (c.account != nullptr) {
        ASSERT_VEMO_OK(vemo_service_set_account(name.c_str(), c.account, "unused"));
      }
      if (c.setting.empty())
        (void)::unlink(at(".unprivileged_account").c_str());
      else
        write_text(at(".unprivileged_account"), c.setting);
      ASSERT_VEMO_OK(start_as_account(name.c_str(), honoured ? VEMO_START_AS_ACCOUNT : 0U));
      const int pid = read_pid(name.c_str());
      EXPECT_EQ(std::to_string(honoured ? c.expected : 0), first_word(status_field(pid, "Uid")));
      ASSERT_VEMO_OK(vemo_service_stop(name.c_str(), 5000));
    }
  }
  // The process-wide setting does what the flag does; vemo_service_start stays as it was.
  install_sleeper("named");
  ASSERT_VEMO_OK(vemo_service_set_account("named", web.name.c_str(), "unused"));
  vemo_set_start_as_account(1);
  ASSERT_VEMO_OK(start_as_account("named", 0U));
  EXPECT_EQ(std::to_string(web.uid), first_word(status_field(read_pid("named"), "Uid")));
  ASSERT_VEMO_OK(vemo_service_stop("named", 5000));
  ASSERT_VEMO_OK(vemo_service_start("named"));
  EXPECT_EQ("0", first_word(status_field(read_pid("named"), "Uid")));
  ASSERT_VEMO_OK(vemo_service_stop("named", 5000));
}

// An account that names no user fails the start, launching nothing.
TEST_F(Accounts, AnAccountThatNamesNoUserLaunchesNothing) {
  for (const char* account : {"vemo-no-such-user-7d1", ".\\vemo-no-such-user-7d1", "HOST\\"}) {
    SCOPED_TRACE(account);
    install_sleeper("svc");
    ASSERT_VEMO_OK(vemo_service_set_account("svc", account, "unused"));
    const std::string user = std::strrchr(account, '\\') != nullptr
                                 ? std::string(std::strrchr(account, '\\') + 1)
                                 : std::string(account);
    EXPECT_VEMO_FAIL(start_as_account("svc"),
                     (std::string("cannot run as ") + account +
                      (user.empty() ? ": it names no user" : ": no user named " + user))
                         .c_str());
    expect_nothing_launched("svc");
    ASSERT_VEMO_OK(vemo_service_remove("svc", 0));
  }
}

// Each limit is in force in the program, as /proc/PID/limits shows it; nice, OOM score and
// umask too. They need no root: each lowers what the caller has.
TEST_F(Accounts, EachLimitIsInForceInTheProgram) {
  struct Case {
    const char* param;
    const char* value;
    std::function<std::string(int)> seen;
    const char* expected;
  };
  const auto limit = [](const char* name) {
    return [name](int pid) { return limit_of(pid, name); };
  };
  rlimit cpu{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_CPU, &cpu));
  // SOFT:HARD within what the caller may set, as the value and as /proc shows it.
  std::vector<std::string> fitted;
  const auto fit = [&](int resource, rlim_t soft, rlim_t hard) {
    rlimit own{};
    (void)::getrlimit(resource, &own);
    hard = std::min(hard, own.rlim_max);
    soft = std::min(soft, hard);
    fitted.push_back(std::to_string(soft) + ":" + std::to_string(hard));
    return fitted.back().c_str();
  };
  fitted.reserve(4);
  const char* nproc = fit(RLIMIT_NPROC, 400, 500);
  const char* as = fit(RLIMIT_AS, rlim_t{8} << 30, rlim_t{8} << 30);
  const std::vector<Case> cases = {
      {"AppLimitNOFILE", "256:512", limit("Max open files"), "256:512"},
      {"AppLimitNOFILE", "300", limit("Max open files"), "300:300"},
      {"AppLimitNPROC", nproc, limit("Max processes"), nproc},
      {"AppLimitCORE", "0", limit("Max core file size"), "0:0"},
      {"AppLimitAS", as, limit("Max address space"), as},
      {"AppLimitCPU", "3600:7200", limit("Max cpu time"), "3600:7200"},
      {"AppLimitCPU", cpu.rlim_max == RLIM_INFINITY ? "infinity" : "3600",
       limit("Max cpu time"), cpu.rlim_max == RLIM_INFINITY ? "unlimited:unlimited" : "3600:3600"},
      {"AppNice", "7", nice_of, "7"},
      {"AppOOMScoreAdjust", "321",
       [](int pid) { return read_text("/proc/" + std::to_string(pid) + "/oom_score_adj"); },
       "321\n"},
      {"AppUMask", "027", [](int pid) { return status_field(pid, "Umask"); }, "0027"},
      {"AppUMask", "7", [](int pid) { return status_field(pid, "Umask"); }, "0007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.param) + "=" + c.value);
    install_sleeper("svc");
    ASSERT_VEMO_OK(vemo_service_set_param("svc", c.param, c.value));
    vemo_start_options o{};
    o.size = sizeof o;
    o.open_files = 64; // a manager's limit for its services: AppLimitNOFILE wins over it
    vemo_start_result r{};
    r.size = sizeof r;
    ASSERT_VEMO_OK(vemo_service_start_with("svc", &o, &r));
    ::close(r.pidfd);
    EXPECT_EQ(c.expected, c.seen(r.pid));
    if (std::strcmp(c.param, "AppLimitNOFILE") != 0) {
      EXPECT_EQ("64", limit_of(r.pid, "Max open files").substr(0, 2));
    }
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
    // vemo_service_start applies none of them: its program has what the caller has.
    ASSERT_VEMO_OK(vemo_service_start("svc"));
    EXPECT_EQ(c.seen(static_cast<int>(::getpid())), c.seen(read_pid("svc")));
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
    ASSERT_VEMO_OK(vemo_service_remove("svc", 0));
  }
}

// A stored value that does not parse fails the start with the reason and launches nothing.
TEST_F(Accounts, AValueThatDoesNotParseLaunchesNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"AppLimitNOFILE", "lots"},   {"AppLimitNOFILE", "10:5"},    {"AppLimitNOFILE", "-1"},
      {"AppLimitNPROC", "1:"},      {"AppLimitCORE", ":1"},        {"AppLimitAS", "1 2"},
      {"AppLimitCPU", "Infinity"},  {"AppLimitCPU", "18446744073709551615"},
      {"AppNice", "20"},            {"AppNice", "-21"},            {"AppNice", ""},
      {"AppOOMScoreAdjust", "1001"}, {"AppOOMScoreAdjust", "5x"},  {"AppUMask", "0778"},
      {"AppUMask", "1777"},         {"AppUMask", "-22"},
  };
  for (const auto& [param, value] : cases) {
    SCOPED_TRACE(std::string(param) + "=" + value);
    install_sleeper("svc");
    ASSERT_VEMO_OK(vemo_service_set_param("svc", param, value));
    ASSERT_FALSE(check_setting_value(param, value));
    const std::string reason = vemo_last_error();
    EXPECT_NE(std::string::npos, reason.find(param)) << reason;
    EXPECT_VEMO_FAIL(start_as_account("svc", 0U), ("cannot start svc: " + reason).c_str());
    expect_nothing_launched("svc");
    ASSERT_VEMO_OK(vemo_service_remove("svc", 0));
  }
  for (const char* good : {"0", "infinity", "1:infinity", "infinity:infinity", "5:5"})
    EXPECT_TRUE(check_setting_value("AppLimitCORE", good)) << good;
  EXPECT_TRUE(check_setting_value("AppOther", "anything"));
}

// What a start as an unprivileged caller gives: the body runs in a child of ours that is the
// given user (the test's own when it is not root), on a store of its own, and its result
// comes back as text.
std::string as_unprivileged(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(90);
    vemo_cleanup();
    const std::string root = make_temp_dir();
    ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
    std::string result = vemo_init() == 0 ? body() : std::string("init: ") + vemo_last_error();
    remove_tree(root);
    (void)!::write(ends[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int st = 0;
  (void)::waitpid(pid, &st, 0);
  return out;
}

// One start of the helper program with the settings given; "uid=N" of the program, or the
// start's message.
std::string start_with_settings(const char* account,
                                const std::vector<std::pair<const char*, const char*>>& params,
                                const std::function<void()>& before = {}) {
  if (vemo_service_install("svc", child_path(), "--sleep 30000", nullptr, nullptr, 3) != 0)
    return std::string("install: ") + vemo_last_error();
  if (account != nullptr && vemo_service_set_account("svc", account, "unused") != 0)
    return std::string("account: ") + vemo_last_error();
  for (const auto& [param, value] : params)
    (void)vemo_service_set_param("svc", param, value);
  if (before) before();
  vemo_start_options o{};
  o.size = sizeof o;
  o.flags = VEMO_START_AS_ACCOUNT;
  vemo_start_result r{};
  r.size = sizeof r;
  if (vemo_service_start_with("svc", &o, &r) != 0) {
    std::string reason = vemo_last_error();
    if (vemo_service_status("svc") != VEMO_SERVICE_STOPPED) reason += " (and not stopped)";
    return reason;
  }
  ::close(r.pidfd);
  std::string seen = "uid=" + first_word(status_field(r.pid, "Uid"));
  (void)vemo_service_stop("svc", 5000);
  return seen;
}

// A caller that is not root runs every well-known account and its own as itself, and may run
// as no one else; what the kernel refuses it (a hard limit above its own, a lower nice value or
// OOM score) fails the start with the kernel's reason.
TEST_F(Accounts, AnUnprivilegedCallerRunsAsItselfOnlyWithinWhatTheKernelAllows) {
  std::unique_ptr<TestUser> made;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (!can_make_users()) GTEST_SKIP() << "needs useradd to act as a plain user";
    made = std::make_unique<TestUser>("p");
    ASSERT_TRUE(made->ok());
    uid = made->uid;
    gid = made->gid;
  }
  passwd* self = ::getpwuid(uid);
  ASSERT_NE(nullptr, self);
  const std::string own = self->pw_name;
  const std::string ran = "uid=" + std::to_string(uid);
  const std::string prog = child_path();
  struct Case {
    std::string account;
    std::vector<std::pair<const char*, const char*>> params;
    std::string expected;
    bool lower_core = false; // the caller's own hard limit of core files is 0
  };
  const std::vector<Case> cases = {
      {"LocalSystem", {}, ran},
      {"NT AUTHORITY\\LocalService", {}, ran},
      {"NetworkService", {}, ran},
      {own, {}, ran},
      {".\\" + own, {}, ran},
      {"root", {}, "cannot run as root: not permitted"},
      {"HOST\\root", {}, "cannot run as HOST\\root: not permitted"},
      {"LocalSystem",
       {{"AppLimitCORE", "0:4096"}},
       "cannot apply AppLimitCORE to " + prog + ": Operation not permitted",
       true},
      {"LocalSystem",
       {{"AppLimitNOFILE", "infinity"}},
       "cannot apply AppLimitNOFILE to " + prog + ": Operation not permitted"},
      {"LocalSystem", {{"AppNice", "-5"}}, "cannot apply AppNice to " + prog + ": Permission denied"},
      {"LocalSystem",
       {{"AppOOMScoreAdjust", "-500"}},
       "cannot apply AppOOMScoreAdjust to " + prog + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const std::string seen = as_unprivileged(uid, gid, [&] {
      return start_with_settings(c.account.c_str(), c.params, [&] {
        if (!c.lower_core) return;
        const rlimit none{0, 0};
        (void)::setrlimit(RLIMIT_CORE, &none);
      });
    });
    EXPECT_EQ(c.expected, seen);
  }
}

// The dispatcher honours account and limits when the process-wide setting is on, and is what it
// always was with it off.
TEST_F(Accounts, TheDispatcherHonoursAccountAndLimitsWhenTheSettingIsOn) {
  if (!can_make_users()) GTEST_SKIP() << "needs root and useradd to make accounts";
  TestUser web("x");
  ASSERT_TRUE(web.ok());
  const std::string record = at("record");
  ASSERT_VEMO_OK(vemo_service_install("svc", child_path(),
                                      ("--record " + record + " --sleep 30000").c_str(), nullptr,
                                      nullptr, 3));
  ASSERT_VEMO_OK(vemo_service_set_account("svc", web.name.c_str(), "unused"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppLimitNOFILE", "200:300"));
  // The record goes to a directory the account may write.
  const std::string drop = make_temp_dir();
  ASSERT_EQ(0, ::chmod(drop.c_str(), 0777));
  ASSERT_VEMO_OK(vemo_service_set_param(
      "svc", "AppArgv", ("--record\n" + drop + "/record\n--sleep\n30000").c_str()));
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    vemo_set_start_as_account(on ? 1 : 0);
    (void)::unlink((drop + "/record").c_str());
    int rc = -2;
    std::thread run([&] { rc = vemo_service_run_dispatcher("svc"); });
    const ChildRecord rec = read_record(drop + "/record");
    EXPECT_EQ(std::to_string(on ? web.uid : 0), first_word(status_field(rec.pid, "Uid")));
    if (on) {
      EXPECT_EQ("200:300", limit_of(rec.pid, "Max open files"));
      EXPECT_EQ(web.name, rec.getenv("USER").value_or(""));
    } else {
      EXPECT_NE("200:300", limit_of(rec.pid, "Max open files"));
    }
    ASSERT_VEMO_OK(vemo_service_stop("svc", 5000));
    run.join();
  }
  remove_tree(drop);
  // A limit the kernel refuses fails the dispatch's first launch with its reason.
  vemo_set_start_as_account(1);
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppLimitNOFILE", "infinity"));
  EXPECT_VEMO_FAIL(vemo_service_run_dispatcher("svc"),
                   (std::string("cannot apply AppLimitNOFILE to ") + child_path() +
                    ": Operation not permitted")
                       .c_str());
}

} // namespace
} // namespace vemo::test
