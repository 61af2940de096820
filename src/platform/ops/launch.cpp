// Creating a service process: the launch settings of a stored service, and spawn_child, which
// prepares everything in the parent and leaves the child nothing but system calls.
#include "platform/ops/launch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "platform/foundation/logs.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/run_as.hpp"
#include "vemo/vemo.h"

extern char** environ; // unistd.h declares it only under _GNU_SOURCE

namespace vemo {

namespace {

bool is_arg_delimiter(char c) noexcept { return c == ' ' || c == '\t'; }

// Trailing carriage returns and blanks go; tabs and everything at the start stay.
std::size_t trim_env_line(char* line, std::size_t len) noexcept {
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == ' '))
    line[--len] = '\0';
  return len;
}

} // namespace

int split_args(char* buf, char* argv[kArgvEntries]) noexcept {
  int n = 0;
  char* p = buf;
  while (n < kMaxArgTokens) {
    while (is_arg_delimiter(*p))
      ++p;
    if (*p == '\0') break;
    argv[1 + n++] = p;
    while (*p != '\0' && !is_arg_delimiter(*p))
      ++p;
    if (*p == '\0') break;
    *p++ = '\0';
  }
  argv[1 + n] = nullptr;
  return n;
}

int split_arg_lines(char* buf, char* argv[kArgvEntries]) noexcept {
  int n = 0;
  char* p = buf;
  while (*p != '\0') {
    if (n == kMaxArgTokens) {
      argv[1 + n] = nullptr;
      return -1;
    }
    argv[1 + n++] = p;
    char* nl = std::strchr(p, '\n');
    if (nl == nullptr) break;
    *nl = '\0';
    p = nl + 1;
  }
  argv[1 + n] = nullptr;
  return n;
}

namespace {

void set_long_arg_lines_error() noexcept {
  set_error(VEMO_ERR_BAD_DATA, "AppArgv is longer than the %zu bytes a launch takes",
            kArgsBufSize - 1);
}

} // namespace

bool arg_lines_fit(const char* text) noexcept {
  char buf[kArgsBufSize];
  if (!copy_truncated(buf, text)) {
    set_long_arg_lines_error();
    return false;
  }
  char* argv[kArgvEntries];
  if (split_arg_lines(buf, argv) >= 0) return true;
  // It fitted the buffer, so it is whole here: every line feed but a last one starts another.
  std::size_t lines = 1;
  for (const char* p = text; *p != '\0'; ++p)
    lines += *p == '\n' && p[1] != '\0' ? 1U : 0U;
  set_error(VEMO_ERR_BAD_DATA, "AppArgv holds %zu arguments, more than the %d a launch takes",
            lines, kMaxArgTokens);
  return false;
}

ChildEnv::~ChildEnv() {
  std::free(static_cast<void*>(owned_));
  std::free(text_);
}

namespace {

std::size_t count_entries(char* const* base) noexcept {
  std::size_t n = 0;
  while (base != nullptr && base[n] != nullptr)
    ++n;
  return n;
}

std::size_t count_lines(const char* text) noexcept {
  std::size_t n = 1;
  for (const char* p = text; *p != '\0'; ++p)
    n += *p == '\n' ? 1U : 0U;
  return n;
}

// Applies one extra line (NUL-terminated in place, len bytes before any trimming) to the n
// entries of env, as setenv with overwrite would: it replaces the first entry of its name or
// is appended. Lines that are empty, too long, without "=" or with an empty name are skipped.
void apply_env_line(char* line, std::size_t len, char** env, std::size_t& n) noexcept {
  // The length is measured before trimming, so a CR before the newline counts.
  if (len == 0 || len >= kEnvLineSize) return;
  len = trim_env_line(line, len);
  const char* eq = static_cast<const char*>(std::memchr(line, '=', len));
  // No "=": not a variable. "=" first: an empty name, which setenv refuses.
  if (eq == nullptr || eq == line) return;
  const auto name_len = static_cast<std::size_t>(eq - line);
  std::size_t i = 0;
  for (; i < n; ++i) {
    if (std::strncmp(env[i], line, name_len) == 0 && env[i][name_len] == '=') break;
  }
  env[i] = line;
  if (i == n) ++n;
}

} // namespace

bool ChildEnv::build(char* const* base, const char* extra) noexcept {
  // A host that has cleared its environment may have no array at all; the child gets an
  // empty one rather than a null pointer.
  static char* const kNoEnvironment[] = {nullptr};
  envp_ = base != nullptr ? base : kNoEnvironment;
  if (extra == nullptr || extra[0] == '\0') return true;

  const std::size_t n_base = count_entries(base);
  const std::size_t extra_len = std::strlen(extra);
  owned_ = static_cast<char**>(std::malloc((n_base + count_lines(extra) + 1) * sizeof(char*)));
  text_ = static_cast<char*>(std::malloc(extra_len + 1));
  if (owned_ == nullptr || text_ == nullptr) return false;
  for (std::size_t i = 0; i < n_base; ++i)
    owned_[i] = base[i];
  std::memcpy(text_, extra, extra_len + 1);

  std::size_t n = n_base;
  char* const end = text_ + extra_len;
  for (char* line = text_; line < end;) {
    char* nl = static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (nl == nullptr) nl = end;
    *nl = '\0';
    apply_env_line(line, static_cast<std::size_t>(nl - line), owned_, n);
    line = nl + 1;
  }
  owned_[n] = nullptr;
  envp_ = owned_;
  return true;
}

const char* ChildEnv::get(const char* name) const noexcept {
  const std::size_t len = std::strlen(name);
  for (char* const* e = envp_; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
  }
  return nullptr;
}

ExecCandidates::~ExecCandidates() {
  std::free(static_cast<void*>(owned_));
  std::free(text_);
}

bool ExecCandidates::build(const char* exe, const char* search_path) noexcept {
  count_ = 0;
  if (exe[0] == '\0') return true; // execvp: ENOENT, nothing is tried
  if (std::strchr(exe, '/') != nullptr) {
    single_[0] = const_cast<char*>(exe); // NOLINT: execve takes it as const in fact
    names_ = single_;
    count_ = 1;
    return true;
  }
  const char* path = search_path == nullptr ? kDefaultSearchPath : search_path;
  const std::size_t exe_len = std::strlen(exe);
  std::size_t n_dirs = 1;
  for (const char* p = path; *p != '\0'; ++p)
    n_dirs += *p == ':' ? 1U : 0U;
  // Each candidate is "<dir>/<exe>" or "<exe>": at most the path's bytes plus a "/", the name
  // and a NUL per directory.
  const std::size_t text_size = std::strlen(path) + n_dirs * (exe_len + 2);
  owned_ = static_cast<char**>(std::malloc(n_dirs * sizeof(char*)));
  text_ = static_cast<char*>(std::malloc(text_size));
  if (owned_ == nullptr || text_ == nullptr) return false;

  char* out = text_;
  const char* dir = path;
  for (;;) {
    const char* colon = std::strchr(dir, ':');
    const std::size_t dir_len =
        colon == nullptr ? std::strlen(dir) : static_cast<std::size_t>(colon - dir);
    owned_[count_++] = out;
    if (dir_len > 0) {
      std::memcpy(out, dir, dir_len);
      out += dir_len;
      *out++ = '/';
    }
    std::memcpy(out, exe, exe_len + 1);
    out += exe_len + 1;
    if (colon == nullptr) break;
    dir = colon + 1;
  }
  names_ = owned_;
  return true;
}

bool OptionalParams::read(const char* param, std::span<char> buf) noexcept {
  if (dir_.read_param(param, buf)) return true;
  buf[0] = '\0';
  last_missing_ = param;
  return false;
}

void OptionalParams::report() const noexcept {
  if (last_missing_ != nullptr) set_error(VEMO_ERR_NOT_SET, "parameter not set: %s", last_missing_);
}

int load_launch_settings(const ServiceDir& dir, OptionalParams& params,
                         LaunchSettings& out) noexcept {
  if (!dir.read(file::kExePath, out.exe)) {
    set_error(VEMO_ERR_BAD_DATA, "cannot read exe_path");
    return -1;
  }
  if (!dir.read(file::kAppArgs, out.args)) out.args[0] = '\0';
  out.args_form = ArgsForm::kSplit;

  // AppArgv is read into twice what a launch takes, so that one that does not fit is refused
  // rather than cut: a read that reaches the buffer's last byte may itself have cut the file.
  // Every other value is read as it always was, cut at 4095 bytes.
  char argv_text[2 * kArgsBufSize];
  const std::span<char> scratch(argv_text, kArgsBufSize);
  if (params.read(param::kApplication, scratch) && scratch[0] != '\0')
    (void)copy_truncated(out.exe, scratch.data());
  // An empty "AppParameters" still replaces the file: it means "no arguments".
  if (params.read(param::kAppParameters, scratch)) (void)copy_truncated(out.args, scratch.data());
  // An empty "AppArgv" replaces both in turn: the argument vector is what it holds, and no more.
  argv_text[sizeof argv_text - 1] = '\x01';
  if (params.read(param::kAppArgv, argv_text)) {
    if (argv_text[sizeof argv_text - 1] == '\0') {
      set_long_arg_lines_error();
      return -1;
    }
    if (!arg_lines_fit(argv_text)) return -1;
    (void)copy_truncated(out.args, argv_text);
    out.args_form = ArgsForm::kLines;
  }
  out.work_dir[0] = '\0';
  if (params.read(param::kAppDirectory, scratch))
    (void)copy_truncated(out.work_dir, scratch.data());
  (void)params.read(param::kAppStdout, out.stdout_path);
  (void)params.read(param::kAppStderr, out.stderr_path);
  (void)params.read(param::kAppEnvironmentExtra, out.env_extra);
  return 0;
}

namespace {

// The record that the child writes of itself before it runs anything, prepared in the parent:
// the service directory, two fresh temporary names, and what the identity holds but the
// child's own start time.
struct ChildRecordPlan {
  int dir;
  char identity_tmp[kPathSize];
  char pid_tmp[kPathSize];
  ProcessIdentity identity; // boot id and PID namespace; known tells whether there is one
  bool known;
};

// What the child could not do, when it ended before exec.
struct ChildOutcome {
  int failure; // a ChildFailure
  int error;   // its errno
  int setting; // for kSetting: which one
};

// Everything the child needs, prepared in the parent.
struct ChildPlan {
  const char* work_dir; // null: stay
  int out_fd;           // -1: keep the inherited stream
  int err_fd;
  char* const* argv;
  char** sh_argv; // /bin/sh, the candidate, the arguments: for ENOEXEC
  char* const* envp;
  char* const* candidates;
  int n_candidates;
  const sigset_t* child_mask;    // empty: the program starts with no signal blocked
  int fd_limit;                  // closing by loop goes up to here when close_range is missing
  const rlimit* open_files;      // null: the caller's limit of open files stays
  int ready_fd;                  // a descriptor the program keeps as ready_number, or -1
  int ready_number;
  const ChildRecordPlan* record; // null: the child records nothing itself
  const ChildSetup* setup;       // null: no limits, no switch of identity
  // Where the child tells what it could not do before exec: memory the parent reads once the
  // child has exec'd or ended, when the child shares it; else the write end of a pipe (-1).
  ChildOutcome* outcome;
  int report_fd;
};

// Closes every descriptor from 3 up but the two kept (-1: none), so that nothing of the host's
// reaches the program; the loop is the fallback for kernels without close_range.
void close_inherited(int fd_limit, int keep_a, int keep_b) noexcept {
  // One keep is the report pipe, close-on-exec: exec closes it, and its closing tells the
  // parent; the other the descriptor the program is handed.
  int keeps[2] = {keep_a < keep_b ? keep_a : keep_b, keep_a < keep_b ? keep_b : keep_a};
  unsigned first = static_cast<unsigned>(kFirstClosedFd);
  bool ranged = true;
  for (const int keep : keeps) {
    if (keep < static_cast<int>(first)) continue;
    const auto k = static_cast<unsigned>(keep);
    if (k > first) ranged = ranged && ::syscall(SYS_close_range, first, k - 1, 0U) == 0;
    first = k + 1;
  }
  ranged = ranged && ::syscall(SYS_close_range, first, ~0U, 0U) == 0;
  if (ranged) return;
  for (int fd = kFirstClosedFd; fd < fd_limit; ++fd)
    if (fd != keep_a && fd != keep_b) (void)::close(fd);
}

// The pieces of the child's own record, each async-signal-safe.

// v in decimal at out (no NUL); the number of digits.
std::size_t put_decimal(char* out, unsigned long long v) noexcept {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = digits[n - 1 - i];
  return n;
}

// The start time of the calling process in clock ticks (field 22 of /proc/self/stat), or 0
// when /proc does not tell. The name in field 2 may hold blanks and parentheses: the fields
// that follow start after its last ')'.
unsigned long long own_start_ticks() noexcept {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char line[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd, line, sizeof line - 1);
  } while (n < 0 && errno == EINTR);
  (void)::close(fd);
  if (n <= 0) return 0;
  line[n] = '\0';
  const char* p = nullptr;
  for (ssize_t i = n - 1; i >= 0 && p == nullptr; --i)
    if (line[i] == ')') p = line + i + 1;
  if (p == nullptr) return 0;
  for (int field = 3; field < 22; ++field) { // from the blank before field 3 to the one before 22
    while (*p == ' ')
      ++p;
    while (*p != ' ' && *p != '\0')
      ++p;
    if (*p == '\0') return 0;
  }
  while (*p == ' ')
    ++p;
  unsigned long long v = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9'; ++p)
    v = v * 10 + static_cast<unsigned long long>(*p - '0');
  return p == digits ? 0 : v;
}

// Writes text to the fresh name tmp of dir and renames it onto name; 0 or the errno.
int child_replace(int dir, const char* tmp, const char* name, const char* text,
                  std::size_t len) noexcept {
  const int fd = ::openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  int err = 0;
  for (std::size_t done = 0; done < len && err == 0;) {
    const ssize_t w = ::write(fd, text + done, len - done);
    if (w > 0)
      done += static_cast<std::size_t>(w);
    else if (w < 0 && errno != EINTR)
      err = errno;
  }
  if (::close(fd) != 0 && errno != EINTR && err == 0) err = errno;
  if (err == 0 && ::renameat(dir, tmp, dir, name) != 0) err = errno;
  if (err != 0) (void)::unlinkat(dir, tmp, 0);
  return err;
}

// Tells the parent what the child could not do, then ends the child as exec failures always
// have: with exit code 127.
[[noreturn]] void child_fails(const ChildPlan& plan, ChildFailure what, int err,
                              int setting = 0) noexcept {
  const ChildOutcome o{static_cast<int>(what), err, setting};
  if (plan.report_fd >= 0) {
    ssize_t w = 0;
    do {
      w = ::write(plan.report_fd, &o, sizeof o);
    } while (w < 0 && errno == EINTR);
  } else if (plan.outcome != nullptr) {
    *plan.outcome = o;
  }
  ::_exit(kExitCannotRun);
}

// The child records its own pid and identity before anything of its program runs, so that no
// end of the caller's (killed between the launch and its write) leaves a process unrecorded.
// The identity goes first, as write_pid writes it.
void child_record(const ChildPlan& plan) noexcept {
  const ChildRecordPlan& r = *plan.record;
  const auto self = static_cast<unsigned long long>(::syscall(SYS_getpid));
  const unsigned long long ticks = own_start_ticks();
  if (r.known && ticks != 0) {
    char text[kIdentityTextSize];
    std::size_t n = 0;
    for (const char* b = r.identity.boot_id; *b != '\0'; ++b)
      text[n++] = *b;
    text[n++] = ' ';
    n += put_decimal(text + n, ticks);
    if (r.identity.pid_ns != 0) {
      text[n++] = ' ';
      n += put_decimal(text + n, r.identity.pid_ns);
    }
    text[n++] = '\n';
    // Without its identity the pid is taken as it stands, as a record of an older version
    // is; a stale identity must not stay beside it, though.
    if (child_replace(r.dir, r.identity_tmp, file::kPidIdentity, text, n) != 0)
      (void)::unlinkat(r.dir, file::kPidIdentity, 0);
  } else {
    (void)::unlinkat(r.dir, file::kPidIdentity, 0);
  }
  char text[32];
  std::size_t n = put_decimal(text, self);
  text[n++] = '\n';
  if (const int e = child_replace(r.dir, r.pid_tmp, file::kPid, text, n))
    child_fails(plan, ChildFailure::kRecord, e);
}

// The highest descriptor count the process may have, read in the parent (the child may only
// make system calls).
int descriptor_limit() noexcept {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(kMaxClosedFd))
    return kMaxClosedFd;
  return static_cast<int>(rl.rlim_cur);
}

void dup_onto(int fd, int target) noexcept {
  while (::dup2(fd, target) == -1 && errno == EINTR) {
  }
  (void)::close(fd);
}

// The raw system calls of the switch of identity. The C library's setuid and its kin tell every
// thread of the process to change too, through the list of threads in memory: a child that
// shares our memory would signal the caller's threads, and wait for them, instead.
#if defined(SYS_setgroups32)
constexpr long kSysSetgroups = SYS_setgroups32;
constexpr long kSysSetresgid = SYS_setresgid32;
constexpr long kSysSetresuid = SYS_setresuid32;
#else
constexpr long kSysSetgroups = SYS_setgroups;
constexpr long kSysSetresgid = SYS_setresgid;
constexpr long kSysSetresuid = SYS_setresuid;
#endif

// Writes the whole text to /proc/self/oom_score_adj; 0 or the errno.
int child_write_oom(const char* text, std::size_t len) noexcept {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  ssize_t w = 0;
  do {
    w = ::write(fd, text, len);
  } while (w < 0 && errno == EINTR);
  if (w < 0) err = errno;
  (void)::close(fd);
  return err;
}

// The limits first, while the caller's privileges still allow raising them (a hard limit, a
// nice value or an OOM score below the caller's); then the groups, the gid and the uid, in
// that order, since each of the first two needs the privilege that only the last gives up.
void child_apply_setup(const ChildPlan& plan) noexcept {
  const ChildSetup& s = *plan.setup;
  for (int i = 0; i < kRlimitCount; ++i) {
    if (s.limit_set[i] && ::setrlimit(kRlimitParams[i].resource, &s.limits[i]) != 0)
      child_fails(plan, ChildFailure::kSetting, errno, i);
  }
  if (s.nice_set) {
    errno = 0;
    if (::setpriority(PRIO_PROCESS, 0, s.nice) != 0)
      child_fails(plan, ChildFailure::kSetting, errno, kSettingNice);
  }
  if (s.oom_set) {
    if (const int e = child_write_oom(s.oom_text, s.oom_len))
      child_fails(plan, ChildFailure::kSetting, e, kSettingOOMScoreAdjust);
  }
  if (s.umask_set) (void)::umask(s.umask);
  if (!s.switch_ids) return;
  if (::syscall(kSysSetgroups, static_cast<long>(s.n_groups), s.groups) != 0 ||
      ::syscall(kSysSetresgid, static_cast<long>(s.gid), static_cast<long>(s.gid),
                static_cast<long>(s.gid)) != 0 ||
      ::syscall(kSysSetresuid, static_cast<long>(s.uid), static_cast<long>(s.uid),
                static_cast<long>(s.uid)) != 0)
    child_fails(plan, ChildFailure::kAccount, errno);
}

// The child between fork and exec. It may call only async-signal-safe functions: sigaction,
// sigprocmask, chdir, setsid, dup2, fcntl, close, close_range, open, write, setrlimit,
// setpriority, umask, the raw setgroups, setresgid and setresuid, execve and _exit. Another
// thread of the host may have held a lock (malloc's, stdio's, the environment's) at the moment of
// the fork, so anything that allocates or locks could wait forever here.
[[noreturn]] __attribute__((noinline)) void run_child(const ChildPlan& plan) noexcept {
  // The host's handlers must not run in this copy of it; ignored signals stay ignored, as
  // exec would leave them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
  }
  (void)::sigprocmask(SIG_SETMASK, plan.child_mask, nullptr);

  (void)::setsid();
  // The record is written first, with the caller's privileges: the store is not the account's.
  if (plan.record != nullptr) child_record(plan);
  if (plan.out_fd >= 0) dup_onto(plan.out_fd, STDOUT_FILENO);
  if (plan.err_fd >= 0) dup_onto(plan.err_fd, STDERR_FILENO);
  if (plan.ready_number > 0) {
    // dup2 onto itself would leave close-on-exec set.
    if (plan.ready_fd == plan.ready_number)
      (void)::fcntl(plan.ready_fd, F_SETFD, 0);
    else
      while (::dup2(plan.ready_fd, plan.ready_number) == -1 && errno == EINTR) {
      }
  }
  close_inherited(plan.fd_limit, plan.report_fd, plan.ready_number > 0 ? plan.ready_number : -1);
  // Lowered once the caller's descriptors are gone: with them the record could not be opened.
  if (plan.open_files != nullptr) (void)::setrlimit(RLIMIT_NOFILE, plan.open_files);
  if (plan.setup != nullptr) child_apply_setup(plan);
  // Entered as the account, after the switch: a directory it may not enter is refused to it.
  if (plan.work_dir != nullptr && ::chdir(plan.work_dir) != 0)
    child_fails(plan, ChildFailure::kDirectory, errno);

  // The search execvp makes: a missing candidate moves on, anything else ends it. As execvp,
  // a candidate that was there but could not be run (EACCES) is the reason given when the rest
  // are missing.
  int reason = ENOENT;
  bool denied = false;
  for (int i = 0; i < plan.n_candidates; ++i) {
    const char* name = plan.candidates[i];
    ::execve(name, plan.argv, plan.envp);
    reason = errno;
    if (reason == ENOEXEC) {
      // A file without a known format runs as a shell script, as execvp runs it.
      plan.sh_argv[1] = const_cast<char*>(name); // NOLINT: the child's own copy of the array
      ::execve("/bin/sh", plan.sh_argv, plan.envp);
      reason = errno;
      break;
    }
    denied = denied || reason == EACCES;
    if (reason != EACCES && reason != ENOENT && reason != ENOTDIR && reason != ESTALE &&
        reason != ENODEV && reason != ETIMEDOUT)
      break;
    if (denied) reason = EACCES;
  }
  child_fails(plan, ChildFailure::kExec, reason);
}

// Sanitizer runtimes keep state in memory that a child sharing ours would write to, and hook
// the calls the child makes: instrumented builds fork instead, and leave the clone path out
// altogether rather than compile a function that nothing calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEMO_CHILD_SHARES_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define VEMO_CHILD_SHARES_MEMORY 0
#else
#define VEMO_CHILD_SHARES_MEMORY 1
#endif
#else
#define VEMO_CHILD_SHARES_MEMORY 1
#endif

#if VEMO_CHILD_SHARES_MEMORY
constexpr std::size_t kChildStackSize = std::size_t{64} * 1024;

int child_entry(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// Starts the child in our own memory, on a stack of its own, with this thread suspended until
// the child has exec'd or exited (what posix_spawn does): no page tables are copied, so the
// cost does not grow with the host's size. -2 when no stack could be mapped.
pid_t clone_child(const ChildPlan& plan) noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  void* map = ::mmap(nullptr, guard + kChildStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return -2;
  (void)::mprotect(map, guard, PROT_NONE); // an overflow faults instead of writing below
  char* const top = static_cast<char*>(map) + guard + kChildStackSize;
  const pid_t pid = ::clone(child_entry, top, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildPlan*>(&plan)); // NOLINT: clone's argument is void*
  const int e = errno;
  (void)::munmap(map, guard + kChildStackSize); // the child has left it by now
  errno = e;
  return pid;
}
#endif

// A forked child tells what it could not do through a close-on-exec pipe: the parent reads
// until the child has exec'd (end of file, nothing said) or said why it did not.
pid_t fork_child(ChildPlan& plan) noexcept {
  int ends[2] = {-1, -1};
  const bool piped = plan.outcome != nullptr && ::pipe2(ends, O_CLOEXEC) == 0;
  UniqueFd read_end(piped ? move_above_stdio(ends[0]) : -1);
  UniqueFd write_end(piped ? move_above_stdio(ends[1]) : -1);
  // The program's own descriptor must not land on the report pipe in the child.
  if (write_end && write_end.get() == plan.ready_number)
    write_end.reset(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, plan.ready_number + 1));
  plan.report_fd = write_end.get();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int e = errno;
  write_end.reset();
  if (pid > 0 && read_end) {
    ChildOutcome o{};
    if (read_full(read_end.get(), &o, sizeof o) == static_cast<long>(sizeof o)) *plan.outcome = o;
  }
  errno = e;
  return pid;
}

// The child process, created the cheapest way the build allows; -1 with errno on failure.
pid_t start_child(ChildPlan& plan) noexcept {
#if VEMO_CHILD_SHARES_MEMORY
  const pid_t cloned = clone_child(plan);
  if (cloned != -2) return cloned;
#endif
  return fork_child(plan);
}

} // namespace

namespace {

// The child's argument vectors, built in the parent: argv for the program, and sh_argv to run
// it as a shell script when the kernel knows no format for it.
struct ChildArgs {
  char buf[kArgsBufSize];
  char* argv[kArgvEntries];
  char* sh_argv[kArgvEntries + 1];

  // An argument string is cut to the buffer and to 62 tokens, as it always was; an argument
  // vector that does not fit is refused (false, with the message of arg_lines_fit).
  bool build(const char* exe_path, const char* args, ArgsForm form) noexcept {
    if (args == nullptr) args = "";
    if (form == ArgsForm::kLines && !arg_lines_fit(args)) return false;
    (void)copy_truncated(buf, args);
    argv[0] = const_cast<char*>(exe_path); // NOLINT: execve does not write through argv
    const int n_args =
        form == ArgsForm::kLines ? split_arg_lines(buf, argv) : split_args(buf, argv);
    sh_argv[0] = const_cast<char*>("/bin/sh"); // NOLINT: as above
    sh_argv[1] = argv[0];
    for (int i = 1; i <= n_args + 1; ++i)
      sh_argv[i + 1] = argv[i];
    return true;
  }
};

// Starts the child with every signal blocked across the fork, so that no host handler runs in
// the child before the child has reset them; -1 with errno when no child could be created.
pid_t start_with_signals_blocked(ChildPlan& plan) noexcept {
  sigset_t all;
  sigset_t old;
  (void)::sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = start_child(plan);
  const int e = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid;
}

void set_fork_error(int err) noexcept {
  const ErrnoText t(err);
  set_error(VEMO_ERR_SYSTEM, "fork failed: %s", t.text);
}

} // namespace

int open_child_logs(const char* stdout_path, const char* stderr_path, ChildLogs& logs) noexcept {
  // Unlike an unopenable log, a refused one fails the launch: it may be someone else's trap.
  if (open_log(stdout_path, logs.out) == LogOutcome::kRefused ||
      open_log(stderr_path, logs.err) == LogOutcome::kRefused) {
    logs.out.reset();
    logs.err.reset();
    return -1;
  }
  return 0;
}

int spawn_child(const char* exe_path, const char* args, const char* work_dir,
                const char* stdout_path, const char* stderr_path, const char* env_extra,
                int* out_pid, ArgsForm args_form) noexcept {
  // Both logs are opened before the fork and before any chdir, so relative paths are the
  // caller's.
  ChildLogs logs;
  if (open_child_logs(stdout_path, stderr_path, logs) != 0) return -1;
  return spawn_child(exe_path, args, work_dir, logs, env_extra, out_pid, args_form);
}

namespace {

// A pipe for one of the child's streams: its write end goes to the child in place of the log,
// its read end to the caller. False with errno when none can be had.
bool open_output_pipe(UniqueFd& child_end, UniqueFd& read_end) noexcept {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.reset(move_above_stdio(ends[0]));
  child_end.reset(move_above_stdio(ends[1]));
  return read_end && child_end;
}

// The extra environment lines of a launch: the service's, then the caller's after a line feed.
class EnvText {
public:
  EnvText() noexcept = default;
  EnvText(const EnvText&) = delete;
  EnvText& operator=(const EnvText&) = delete;
  ~EnvText() { std::free(owned_); }

  // False when no memory could be had for the joined text.
  [[nodiscard]] bool join(const char* service, const char* caller) noexcept {
    if (missing(caller)) {
      text_ = service;
      return true;
    }
    if (missing(service)) {
      text_ = caller;
      return true;
    }
    const std::size_t a = std::strlen(service);
    const std::size_t b = std::strlen(caller);
    owned_ = static_cast<char*>(std::malloc(a + b + 2));
    if (owned_ == nullptr) return false;
    std::memcpy(owned_, service, a);
    owned_[a] = '\n';
    std::memcpy(owned_ + a + 1, caller, b + 1);
    text_ = owned_;
    return true;
  }
  [[nodiscard]] const char* get() const noexcept { return text_; }

private:
  const char* text_ = nullptr;
  char* owned_ = nullptr;
};

// A second copy of a pipe's write end, for the other stream of the child.
bool copy_output_end(const UniqueFd& end, UniqueFd& copy) noexcept {
  copy.reset(::fcntl(end.get(), F_DUPFD_CLOEXEC, kFirstClosedFd));
  return static_cast<bool>(copy);
}

// The record the child writes of itself, prepared here: it may only make system calls.
bool prepare_record(const ServiceDir& dir, ChildRecordPlan& r) noexcept {
  r.dir = dir.fd();
  ProcStat self{};
  r.known = read_proc_stat(static_cast<int>(::getpid()), self) && identity_of(self, r.identity);
  return draw_temp_name(r.identity_tmp) && draw_temp_name(r.pid_tmp);
}

} // namespace

int spawn_child(const char* exe_path, const char* args, const char* work_dir, ChildLogs& logs,
                const char* env_extra, int* out_pid, ArgsForm args_form,
                LaunchExtras* extras) noexcept {
  ChildArgs argv;
  if (!argv.build(exe_path, args, args_form)) return -1;
  if (extras != nullptr) {
    // Merged, standard error is a second copy of the one write end: both streams keep the
    // order the program wrote them in, as 2>&1 would.
    const bool merged = extras->pipe_stdout && extras->pipe_merged;
    if ((extras->pipe_stdout && !open_output_pipe(logs.out, extras->stdout_read)) ||
        (merged && !copy_output_end(logs.out, logs.err)) ||
        (!merged && extras->pipe_stderr && !open_output_pipe(logs.err, extras->stderr_read))) {
      set_fork_error(errno);
      return -1;
    }
  }
  ChildRecordPlan record{};
  if (extras != nullptr && extras->record != nullptr && !prepare_record(*extras->record, record)) {
    set_fork_error(ENAMETOOLONG);
    return -1;
  }
  ChildOutcome outcome{};
  // The caller's lines come after the service's, so that they win.
  UniqueFd ready;
  const int ready_number = extras != nullptr && extras->ready_fd >= 0 ? extras->ready_fd_number : 0;
  if (ready_number > 0) {
    // A descriptor among 0-2 would be replaced by the logs before the child could move it.
    ready.reset(extras->ready_fd >= kFirstClosedFd
                    ? -1
                    : ::fcntl(extras->ready_fd, F_DUPFD_CLOEXEC, kFirstClosedFd));
    if (extras->ready_fd < kFirstClosedFd && !ready) {
      set_fork_error(errno);
      return -1;
    }
  }
  const int ready_fd = ready ? ready.get() : (ready_number > 0 ? extras->ready_fd : -1);
  EnvText env_text;
  if (!env_text.join(env_extra, extras != nullptr ? extras->environment : nullptr)) {
    set_fork_error(ENOMEM);
    return -1;
  }
  ChildEnv env;
  ExecCandidates exec;
  if (!env.build(environ, env_text.get()) || !exec.build(exe_path, env.get("PATH"))) {
    // Nothing can be forked without memory for the plan: report it as fork does.
    set_fork_error(ENOMEM);
    return -1;
  }

  // Lowered only: the soft limit may not pass the hard one, which stays as the caller's.
  rlimit open_files{};
  const ChildSetup* setup = extras != nullptr && extras->setup != nullptr && extras->setup->any()
                               ? extras->setup
                               : nullptr;
  // AppLimitNOFILE, when set, wins over the start's open_files.
  const bool set_open_files = extras != nullptr && extras->open_files > 0 &&
                              (setup == nullptr || !setup->sets_open_files()) &&
                              ::getrlimit(RLIMIT_NOFILE, &open_files) == 0;
  if (set_open_files)
    open_files.rlim_cur = std::min<rlim_t>(open_files.rlim_max, extras->open_files);

  // A host thread that blocks SIGTERM for its own sigwait must not hand that on: a service
  // that cannot see SIGTERM could only ever be stopped with SIGKILL.
  sigset_t none;
  (void)::sigemptyset(&none);
  const ChildPlan plan{
      .work_dir = missing(work_dir) ? nullptr : work_dir,
      .out_fd = logs.out.get(),
      .err_fd = logs.err.get(),
      .argv = argv.argv,
      .sh_argv = argv.sh_argv,
      .envp = env.envp(),
      .candidates = exec.names(),
      .n_candidates = exec.count(),
      .child_mask = &none,
      .fd_limit = descriptor_limit(),
      .open_files = set_open_files ? &open_files : nullptr,
      .ready_fd = ready_fd,
      .ready_number = ready_number,
      .record = extras != nullptr && extras->record != nullptr ? &record : nullptr,
      .setup = setup,
      .outcome = extras != nullptr ? &outcome : nullptr,
      .report_fd = -1,
  };
  ChildPlan child = plan;
  const pid_t pid = start_with_signals_blocked(child);
  const int e = errno;
  logs.out.reset(); // the child has its own copies, or there is no child
  logs.err.reset();
  if (pid < 0) {
    if (extras != nullptr) {
      extras->stdout_read.reset();
      extras->stderr_read.reset();
    }
    set_fork_error(e);
    return -1;
  }
  if (extras != nullptr) {
    extras->failure = static_cast<ChildFailure>(outcome.failure);
    extras->error = outcome.error;
    extras->setting = outcome.setting;
  }
  *out_pid = static_cast<int>(pid);
  return 0;
}

} // namespace vemo
