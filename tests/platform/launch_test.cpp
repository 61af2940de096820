// The child launch: argument splitting, the prepared environment and program search, and the
// contract of the launched process (session, descriptors, logs, exit code 127).
#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ops/launch.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

std::vector<std::string> split(const std::string& text) {
  char buf[kArgsBufSize];
  std::snprintf(buf, sizeof buf, "%s", text.c_str());
  char* argv[kArgvEntries];
  argv[0] = nullptr;
  const int n = split_args(buf, argv);
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i)
    out.emplace_back(argv[i]);
  EXPECT_EQ(nullptr, argv[n + 1]);
  return out;
}

TEST(SplitArgs, BlanksAndTabsOnlyWithoutQuoting) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V tokens;
  } cases[] = {
      {"", {}},
      {" \t  \t", {}},
      {"  a\t\tb   c \t", {"a", "b", "c"}},
      {"one", {"one"}},
      {"\"two words\"", {"\"two", "words\""}},
      {"'x y'", {"'x", "y'"}},
      {"back\\ slash", {"back\\", "slash"}},
      {"line1\nline2 x", {"line1\nline2", "x"}},
      {"a\rb", {"a\rb"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.tokens, split(c.text)) << "input: " << c.text;
}

TEST(SplitArgs, StopsAfter62TokensWithTheVectorFull) {
  std::string text;
  for (int i = 1; i <= 70; ++i)
    text += "t" + std::to_string(i) + " ";
  char buf[kArgsBufSize];
  std::snprintf(buf, sizeof buf, "%s", text.c_str());
  char* argv[kArgvEntries];
  EXPECT_EQ(62, split_args(buf, argv));
  EXPECT_STREQ("t1", argv[1]);
  EXPECT_STREQ("t62", argv[62]);
  EXPECT_EQ(nullptr, argv[63]);
}

// The arguments split_arg_lines cuts from text, or nothing when it refuses them.
std::optional<std::vector<std::string>> split_lines(const std::string& text) {
  char buf[kArgsBufSize];
  std::snprintf(buf, sizeof buf, "%s", text.c_str());
  char* argv[kArgvEntries];
  const int n = split_arg_lines(buf, argv);
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i)
    out.emplace_back(argv[i]);
  EXPECT_EQ(nullptr, argv[n + 1]);
  return out;
}

// "a1\na2\n...\naN"
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i)
    text += (i > 1 ? "\n" : "") + ("a" + std::to_string(i));
  return text;
}

TEST(SplitArgLines, OneArgumentPerLineAsItStands) {
  using V = std::vector<std::string>;
  V sixty_two;
  for (int i = 1; i <= 62; ++i)
    sixty_two.push_back("a" + std::to_string(i));
  const struct {
    std::string text;
    std::optional<V> args; // nothing: refused
  } cases[] = {
      {"", V{}},
      {"\n", V{""}},
      {"one", V{"one"}},
      {"one\n", V{"one"}}, // a last line feed only ends the line
      {"one\n\n", V{"one", ""}},
      {"\n\nx", V{"", "", "x"}},
      {"-g\ndaemon off;", V{"-g", "daemon off;"}},
      {" lead\ttab  trail \n\"q u\" 'x y' back\\ slash",
       V{" lead\ttab  trail ", "\"q u\" 'x y' back\\ slash"}},
      {"cr\r\nmid\rdle\r", V{"cr\r", "mid\rdle\r"}},
      {numbered_lines(62), sixty_two},
      {numbered_lines(62) + "\n", sixty_two},
      {numbered_lines(63), std::nullopt},
      {numbered_lines(62) + "\n\n", std::nullopt}, // the 63rd is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    EXPECT_EQ(c.args, split_lines(c.text));
    vemo_clear_error();
    EXPECT_EQ(c.args.has_value(), arg_lines_fit(c.text.c_str()));
    EXPECT_STREQ(c.args ? "" : "AppArgv holds 63 arguments, more than the 62 a launch takes",
                 vemo_last_error());
  }
  // Bytes: 4095 fit, 4096 are refused and never cut.
  vemo_clear_error();
  EXPECT_TRUE(arg_lines_fit(std::string(4095, 'x').c_str()));
  EXPECT_FALSE(arg_lines_fit(std::string(4096, 'x').c_str()));
  EXPECT_STREQ("AppArgv is longer than the 4095 bytes a launch takes", vemo_last_error());
}

std::vector<std::string> env_of(char* const* envp) {
  std::vector<std::string> out;
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e)
    out.emplace_back(*e);
  return out;
}

TEST(ChildEnv, ExtraLinesApplyAsSetenvWithOverwrite) {
  using V = std::vector<std::string>;
  char home[] = "HOME=/h";
  char dup1[] = "DUP=first";
  char dup2[] = "DUP=second";
  char keep[] = "KEEP=1";
  char* base[] = {home, dup1, dup2, keep, nullptr};
  const V plain = {"HOME=/h", "DUP=first", "DUP=second", "KEEP=1"};
  const auto with = [&](std::initializer_list<const char*> added) {
    V v = plain;
    v.insert(v.end(), added.begin(), added.end());
    return v;
  };
  const struct {
    const char* extra;
    V env;
  } cases[] = {
      // CR LF, trailing blanks, an empty line, no "=", an empty name, a second "=".
      {"CRLF=v\r\nTRAIL=  x  \n\nNOEQ\n=nope\nEQ=a=b", with({"CRLF=v", "TRAIL=  x", "EQ=a=b"})},
      {"A=1\nA=2", with({"A=2"})},
      {"HOME=/new", {"HOME=/new", "DUP=first", "DUP=second", "KEEP=1"}},
      {"DUP=x", {"HOME=/h", "DUP=x", "DUP=second", "KEEP=1"}},
      {"A=1\n", with({"A=1"})},
      {"\n\n", plain},
      {"   \r \r", plain},
      {" \tLEAD=1", with({" \tLEAD=1"})},
      {"TAB=x\t", with({"TAB=x\t"})},
      {"EMPTY=", with({"EMPTY="})},
      {"EMPTY= \r", with({"EMPTY="})},
  };
  for (const auto& c : cases) {
    ChildEnv env;
    ASSERT_TRUE(env.build(base, c.extra));
    EXPECT_EQ(c.env, env_of(env.envp())) << "extra: " << c.extra;
  }
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    ChildEnv env;
    ASSERT_TRUE(env.build(base, none));
    EXPECT_EQ(base, env.envp()); // the inherited environment itself, nothing copied
  }
  ChildEnv env;
  ASSERT_TRUE(env.build(base, "PATH=/x\nHOME=/y"));
  EXPECT_STREQ("/x", env.get("PATH"));
  EXPECT_STREQ("/y", env.get("HOME"));
  EXPECT_STREQ("first", env.get("DUP"));
  EXPECT_EQ(nullptr, env.get("HOM"));
}

TEST(ExecCandidates, SearchLikeExecvp) {
  using V = std::vector<std::string>;
  const struct {
    const char* exe;
    const char* path;
    V names;
  } cases[] = {
      {"prog", "/a::/b", {"/a/prog", "prog", "/b/prog"}},
      {"prog", "/a:", {"/a/prog", "prog"}},
      {"prog", "", {"prog"}},
      {"prog", nullptr, {"/bin/prog", "/usr/bin/prog"}},
      {"./prog", "/a", {"./prog"}},
      {"sub/prog", "/a", {"sub/prog"}},
      {"/abs/prog", "/a", {"/abs/prog"}},
      {"", "/a", {}},
  };
  for (const auto& c : cases) {
    ExecCandidates ec;
    ASSERT_TRUE(ec.build(c.exe, c.path));
    V got;
    for (int i = 0; i < ec.count(); ++i)
      got.emplace_back(ec.names()[i]);
    EXPECT_EQ(c.names, got) << "exe: " << c.exe;
  }
}

class Launch : public StoreTest {
protected:
  // Spawns and returns the pid, or fails the test.
  pid_t spawn(const char* exe, const std::string& args, const char* work_dir = nullptr,
              const char* out = nullptr, const char* err = nullptr, const char* env = nullptr) {
    int pid = -1;
    EXPECT_VEMO_OK(spawn_child(exe, args.c_str(), work_dir, out, err, env, &pid));
    EXPECT_GT(pid, 0);
    return pid;
  }
  std::string rec() const { return at("rec"); }
};

TEST_F(Launch, ChildGetsArgsDirectorySessionAndNoDescriptorOfTheHost) {
  // Descriptors without close-on-exec, low or high, are all closed by the child.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  ASSERT_EQ(10, ::dup2(low, 10));
  ASSERT_EQ(70, ::dup2(low, 70));
  ASSERT_EQ(200, ::dup2(low, 200)); // the way a host may hold /etc/shadow
  ::close(low);
  ::setenv("VEMO_INHERITED", "yes", 1);
  const std::string dir = at("work");
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));

  const pid_t pid = spawn(child_path(), "  --record\t" + rec() + "   --exit 0 ", dir.c_str());
  const ChildRecord r = read_record(rec());
  EXPECT_EQ(0, wait_exit_code(pid));
  ::close(10);
  ::close(70);
  ::close(200);

  EXPECT_EQ((std::vector<std::string>{child_path(), "--record", rec(), "--exit", "0"}), r.args);
  EXPECT_EQ(dir, r.cwd);
  EXPECT_EQ(pid, r.pid);
  EXPECT_EQ(pid, r.sid);  // leads a session of its own
  EXPECT_EQ(pid, r.pgid); // and a process group
  // No descriptor of the host reaches the program, however high.
  EXPECT_EQ(std::vector<int>{}, r.fds);
  EXPECT_EQ("yes", r.getenv("VEMO_INHERITED").value_or("<unset>"));
}

TEST_F(Launch, ExtraEnvironmentLinesOf4095BytesApplyAnd4096AreSkipped) {
  // "A=" and 4093 bytes make a line of 4095 bytes; "B=" and 4094 make 4096.
  const std::string a = "A=" + std::string(4093, 'a');
  const std::string b = "B=" + std::string(4094, 'b');
  const std::string c = "C=" + std::string(4092, 'c') + "\r"; // 4095 with its CR
  const std::string d = "D=" + std::string(4093, 'd') + "\r"; // 4096 with its CR
  const std::string extra = a + "\n" + b + "\n" + c + "\n" + d + "\nAFTER=1\nVEMO_X=1\nVEMO_X=2";
  const pid_t pid =
      spawn(child_path(), "--record " + rec(), nullptr, nullptr, nullptr, extra.c_str());
  const ChildRecord r = read_record(rec());
  EXPECT_EQ(0, wait_exit_code(pid));
  EXPECT_EQ(a.substr(2), r.getenv("A").value_or("<unset>"));
  EXPECT_FALSE(r.getenv("B").has_value());
  EXPECT_EQ(std::string(4092, 'c'), r.getenv("C").value_or("<unset>"));
  EXPECT_FALSE(r.getenv("D").has_value());
  EXPECT_EQ("1", r.getenv("AFTER").value_or("<unset>"));
  EXPECT_EQ("2", r.getenv("VEMO_X").value_or("<unset>"));
  EXPECT_EQ(nullptr, ::getenv("AFTER")); // the caller's environment never changes
}

TEST_F(Launch, ProgramSearchFollowsTheChildsPathAndTheNewDirectory) {
  // bin1/probe cannot be executed (EACCES, remembered but passed over); bin2/probe is the
  // helper; a PATH given in the extra environment governs the search.
  for (const char* d : {"bin1", "bin2", "work", "work/sub"})
    ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0755));
  write_text(at("bin1/probe"), "not a program");
  ASSERT_EQ(0, ::chmod(at("bin1/probe").c_str(), 0644));
  ASSERT_EQ(0, ::symlink(child_path(), at("bin2/probe").c_str()));
  ASSERT_EQ(0, ::symlink(child_path(), at("work/sub/rel").c_str()));
  const std::string path_line = "PATH=/nonexistent:" + at("bin1") + ":" + at("bin2");

  pid_t pid = spawn("probe", "--record " + rec(), nullptr, nullptr, nullptr, path_line.c_str());
  EXPECT_EQ(0, wait_exit_code(pid));
  EXPECT_EQ("probe", read_record(rec()).args.at(0));

  // Without the extra PATH the name is not found in the caller's PATH.
  pid = spawn("probe", "--exit 0");
  EXPECT_EQ(127, wait_exit_code(pid));

  // A relative name with a "/" is taken from the new working directory.
  ::unlink(rec().c_str());
  pid = spawn("sub/rel", "--record " + rec(), at("work").c_str());
  EXPECT_EQ(0, wait_exit_code(pid));
  EXPECT_EQ(at("work"), read_record(rec()).cwd);
}

TEST_F(Launch, AFileWithoutAKnownFormatRunsAsAShellScript) {
  write_text(at("script"), "echo \"$1 $VEMO_S\" > \"$2\"\n");
  ASSERT_EQ(0, ::chmod(at("script").c_str(), 0755));
  const pid_t pid =
      spawn(at("script").c_str(), "hello " + at("out"), nullptr, nullptr, nullptr, "VEMO_S=world");
  EXPECT_EQ(0, wait_exit_code(pid));
  EXPECT_EQ("hello world\n", read_text(at("out")));
}

TEST_F(Launch, ChildEndsWith127WhenItCannotRun) {
  ASSERT_EQ(0, ::mkdir(at("dir").c_str(), 0755));
  const struct {
    const char* what;
    std::string exe;
    const char* work_dir;
  } cases[] = {
      {"missing working directory", child_path(), "/nonexistent/dir"},
      {"missing program", at("nothing-here"), nullptr},
      {"bare name not on PATH", "vemo-no-such-program", nullptr},
      {"empty program", "", nullptr},
      {"a directory", at("dir"), nullptr},
  };
  for (const auto& c : cases) {
    const pid_t pid = spawn(c.exe.c_str(), "--exit 0", c.work_dir);
    EXPECT_EQ(127, wait_exit_code(pid)) << c.what;
  }
}

TEST_F(Launch, ChildStartsWithNoSignalBlockedWhateverTheCallerBlocks) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &term, &old));
  const pid_t pid = spawn(child_path(), "--sleep 30000", nullptr);
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &old, nullptr));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  int st = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(SIGTERM, WTERMSIG(st));
}

TEST_F(Launch, LogsAreAppendedWithMissingDirectoriesCreated) {
  ::umask(022);
  const std::string out = at("logs/a/out.log");
  const std::string err = at("logs/b/err.log");
  for (const char* word : {"one", "two"}) {
    const pid_t pid = spawn(child_path(), std::string("--out ") + word + " --err e" + word, nullptr,
                            out.c_str(), err.c_str());
    EXPECT_EQ(0, wait_exit_code(pid));
  }
  EXPECT_EQ("one\ntwo\n", read_text(out));
  EXPECT_EQ("eone\netwo\n", read_text(err));
  struct stat st {};
  ASSERT_EQ(0, ::stat(out.c_str(), &st));
  EXPECT_EQ(0644U, st.st_mode & 07777U);

  // Both streams into one file: two descriptors, both appending.
  const std::string both = at("both.log");
  const pid_t pid =
      spawn(child_path(), "--out o --err e --out o2", nullptr, both.c_str(), both.c_str());
  EXPECT_EQ(0, wait_exit_code(pid));
  EXPECT_EQ("o\ne\no2\n", read_text(both));
}

TEST_F(Launch, RelativeLogPathIsTheCallersAndAnUnopenableLogIsNotRedirected) {
  ASSERT_EQ(0, ::mkdir(at("work").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(at("caller").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(at("isdir").c_str(), 0755));
  const ScopedCwd cwd(at("caller"));
  // stderr goes to a directory, which cannot be opened: the child keeps the caller's stream.
  const pid_t pid =
      spawn(child_path(), "--out rel", at("work").c_str(), "logs/out.log", at("isdir").c_str());
  EXPECT_EQ(0, wait_exit_code(pid));
  EXPECT_EQ("rel\n", read_text(at("caller/logs/out.log")));
  EXPECT_FALSE(file_exists(at("work/logs")));
}

TEST_F(Launch, LogsWorkWhenTheHostHasClosedItsOwnStreams) {
  // With descriptors 1 and 2 closed, the log files would open as 1 and 2 themselves.
  const int saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 100);
  const int saved_err = ::fcntl(2, F_DUPFD_CLOEXEC, 100);
  ::close(1);
  ::close(2);
  int pid = -1;
  const int rc = spawn_child(child_path(), "--out to-out --err to-err", nullptr,
                             at("out.log").c_str(), at("err.log").c_str(), nullptr, &pid);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(0, wait_exit_code(pid));
  EXPECT_EQ("to-out\n", read_text(at("out.log")));
  EXPECT_EQ("to-err\n", read_text(at("err.log")));
}

TEST_F(Launch, ParentKeepsNoDescriptorOfTheLaunch) {
  const std::vector<int> before = open_fds();
  for (const char* exe : {child_path(), "/nonexistent"}) {
    const pid_t pid =
        spawn(exe, "--out x", nullptr, at("o.log").c_str(), at("e.log").c_str(), "A=1");
    EXPECT_NE(-1, wait_exit(pid));
  }
  EXPECT_EQ(before, open_fds());
}

// A log goes only where nobody else can put a file or a link of their choosing in its place:
// never through a final link, never into a FIFO, never into a directory that another user
// owns or that others can write unless it is sticky. A refused log fails the launch before
// any child exists, and nothing is written anywhere.
TEST_F(Launch, LogsAreRefusedWhereSomeoneElseCouldRedirectThem) {
  ::umask(022);
  const std::string victim = at("victim");
  write_text(victim, "secret\n");
  enum class Entry { kNone, kLink, kDanglingLink, kFifo, kFifoBeingRead, kTheirFile };
  const struct {
    const char* label;
    mode_t dir_mode;
    uid_t dir_owner; // 0 stands for our own uid
    Entry entry;
    const char* reason;              // DIR stands for the directory; null: accepted
    const char* fixed_log = nullptr; // an existing file used as it is
  } cases[] = {
      {"a link in another user's directory open to all", 0777, 65534, Entry::kLink,
       "directory DIR is owned by another user"},
      {"a link in our own directory", 0755, 0, Entry::kLink, "Too many levels of symbolic links"},
      {"a dangling link in our own directory", 0700, 0, Entry::kDanglingLink,
       "Too many levels of symbolic links"},
      {"a FIFO that nobody reads", 0755, 0, Entry::kFifo, "not a regular file"},
      {"a FIFO being read", 0755, 0, Entry::kFifoBeingRead, "not a regular file"},
      {"another user's directory", 0755, 65534, Entry::kNone,
       "directory DIR is owned by another user"},
      {"our directory, writable by all", 0777, 0, Entry::kNone,
       "directory DIR is writable by others"},
      {"our directory, writable by its group", 0775, 0, Entry::kNone,
       "directory DIR is writable by others"},
      {"a sticky directory writable by all", 01777, 0, Entry::kNone, nullptr},
      {"another user's file in a sticky directory", 01777, 0, Entry::kTheirFile,
       "the file is owned by another user"},
      {"another user's file in our own directory", 0700, 0, Entry::kTheirFile, nullptr},
      {"our own directory", 0700, 0, Entry::kNone, nullptr},
      {"a character device", 0, 0, Entry::kNone, nullptr, "/dev/null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool on_stderr : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (on_stderr ? ", standard error" : ", standard output"));
      if (c.dir_owner != 0 && ::geteuid() != 0) continue; // only root can give a directory away
      const std::string dir = at("d" + std::to_string(n++));
      const std::string log = c.fixed_log != nullptr ? c.fixed_log : dir + "/web.log";
      if (c.fixed_log == nullptr) {
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        switch (c.entry) {
        case Entry::kNone: break;
        case Entry::kLink: ASSERT_EQ(0, ::symlink(victim.c_str(), log.c_str())); break;
        case Entry::kDanglingLink:
          ASSERT_EQ(0, ::symlink(at("nowhere").c_str(), log.c_str()));
          break;
        case Entry::kFifo:
        case Entry::kFifoBeingRead: ASSERT_EQ(0, ::mkfifo(log.c_str(), 0644)); break;
        case Entry::kTheirFile:
          if (::geteuid() != 0) continue; // only root can give a file away
          write_text(log, "theirs\n");
          ASSERT_EQ(0, ::chown(log.c_str(), 65534, 65534));
          break;
        }
        ASSERT_EQ(0, ::chmod(dir.c_str(), c.dir_mode));
        const uid_t owner = c.dir_owner != 0 ? c.dir_owner : ::geteuid();
        ASSERT_EQ(0, ::chown(dir.c_str(), owner, owner));
      }
      const int reader = c.entry == Entry::kFifoBeingRead
                             ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                             : -1;
      int pid = -1;
      FifoWatchdog watchdog(log);
      const int rc = spawn_child(child_path(), on_stderr ? "--err hello" : "--out hello", nullptr,
                                 on_stderr ? nullptr : log.c_str(),
                                 on_stderr ? log.c_str() : nullptr, nullptr, &pid);
      EXPECT_TRUE(watchdog.finish()) << "the launch waited for a reader of the FIFO";
      if (reader >= 0) ::close(reader);
      EXPECT_EQ("secret\n", read_text(victim));
      EXPECT_FALSE(file_exists(at("nowhere")));
      if (c.reason == nullptr) {
        ASSERT_EQ(0, rc) << vemo_last_error();
        EXPECT_EQ(0, wait_exit_code(pid));
        const std::string before = c.entry == Entry::kTheirFile ? "theirs\n" : "";
        EXPECT_EQ(c.fixed_log != nullptr ? "" : before + "hello\n", read_text(log));
        continue;
      }
      if (c.entry == Entry::kTheirFile) {
        EXPECT_EQ("theirs\n", read_text(log));
      }
      std::string reason = c.reason;
      if (const auto d = reason.find("DIR"); d != std::string::npos) reason.replace(d, 3, dir);
      EXPECT_VEMO_FAIL(rc, ("cannot open log " + log + ": " + reason).c_str());
      EXPECT_EQ(VEMO_ERR_ACCESS, vemo_last_error_code());
      EXPECT_EQ(-1, pid); // no child
      if (pid > 0) (void)wait_exit(pid);
    }
  }
}

// On the way to a log's directory a link is followed only where nobody but the caller and root
// could have made it: in a directory of theirs that nobody else may write, or in a sticky one
// when the link is the caller's or root's. Directories missing behind a refused link are not
// made.
TEST_F(Launch, LinksOnTheWayToALogAreFollowedOnlyWhereNobodyElseCouldHaveMadeThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories and links away";
  const struct {
    const char* label;
    mode_t dir_mode;
    uid_t dir_owner;  // 0 stands for our own uid
    uid_t link_owner; // the same
    bool refused;
  } cases[] = {
      {"in our own directory", 0755, 0, 0, false},
      {"in another user's directory", 0755, 65534, 65534, true},
      {"in our directory that others may write", 0777, 0, 0, true},
      {"ours, in a sticky directory", 01777, 0, 0, false},
      {"another user's, in a sticky directory", 01777, 0, 65534, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = at("target" + std::to_string(n));
    const std::string dir = at("way" + std::to_string(n++));
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, ::symlink(target.c_str(), (dir + "/via").c_str()));
    const uid_t link_owner = c.link_owner != 0 ? c.link_owner : ::geteuid();
    ASSERT_EQ(0, ::lchown((dir + "/via").c_str(), link_owner, link_owner));
    ASSERT_EQ(0, ::chmod(dir.c_str(), c.dir_mode));
    const uid_t owner = c.dir_owner != 0 ? c.dir_owner : ::geteuid();
    ASSERT_EQ(0, ::chown(dir.c_str(), owner, owner));
    const std::string log = dir + "/via/new/web.log";
    int pid = -1;
    const int rc =
        spawn_child(child_path(), "--out hello", nullptr, log.c_str(), nullptr, nullptr, &pid);
    if (c.refused) {
      EXPECT_VEMO_FAIL(rc, ("cannot open log " + log + ": link " + dir +
                            "/via is in a directory that another user can change")
                               .c_str());
      EXPECT_EQ(-1, pid);
      EXPECT_FALSE(file_exists(target + "/new"));
    } else {
      ASSERT_EQ(0, rc) << vemo_last_error();
      EXPECT_EQ(0, wait_exit_code(pid));
      EXPECT_EQ("hello\n", read_text(target + "/new/web.log"));
    }
  }
}

// "Another user" is anyone but the caller and root: a caller that is not root keeps its logs
// in its own directories and in root's (a sticky one, or one where root gave it a file), but
// not in a third user's.
TEST_F(Launch, ACallerThatIsNotRootTrustsItsOwnAndRootsDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755)); // mkdtemp's 0700 would lock the other user out
  for (const char* d : {"sticky", "given", "mine", "theirs"})
    ASSERT_EQ(0, ::mkdir(at(d).c_str(), 0755));
  ASSERT_EQ(0, ::chmod(at("sticky").c_str(), 01777));
  write_text(at("given/web.log"), "");
  ASSERT_EQ(0, ::chown(at("given/web.log").c_str(), 65534, 65534));
  ASSERT_EQ(0, ::chown(at("mine").c_str(), 65534, 65534));
  ASSERT_EQ(0, ::chown(at("theirs").c_str(), 65533, 65533));
  const std::string refused = "cannot open log " + at("theirs/web.log") + ": directory " +
                              at("theirs") + " is owned by another user";
  const std::string logs[] = {at("sticky/web.log"), at("given/web.log"), at("mine/web.log"),
                              at("theirs/web.log")};

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    for (int i = 0; i < 4; ++i) {
      int pid = -1;
      const int rc =
          spawn_child("/bin/echo", "hello", nullptr, logs[i].c_str(), nullptr, nullptr, &pid);
      if (i < 3 && (rc != 0 || ::waitpid(pid, nullptr, 0) != pid)) ::_exit(100 + i);
      if (i == 3 && (rc != -1 || refused != vemo_last_error())) ::_exit(100 + i);
    }
    ::_exit(0);
  }
  EXPECT_EQ(0, wait_exit_code(child)) << "100 + the index of the log that went wrong";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ("hello\n", read_text(logs[i])) << logs[i];
  EXPECT_FALSE(file_exists(logs[3]));
}

} // namespace
} // namespace vemo::test
