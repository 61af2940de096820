// vemod: the manager of a store. It starts the Auto services at boot, in the order of their
// dependencies, watches every running service, carries out the recovery actions of those
// that fail, and stops what it started when it is asked to end.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vemo/vemo.h>

#include "../common/readable_store.hpp"
#include "log.hpp"
#include "log_writer.hpp"
#include "manager.hpp"
#include "options.hpp"
#include "platform/foundation/locks.hpp"
#include "shown_text.hpp"
#include "sys.hpp"

namespace {

constexpr const char* kLockFile = ".vemod.lock";

void ignore_signal(int) {}

// Services are started with every signal unblocked (the library empties the mask), so what
// vemod blocks here stays vemod's. Handlers are installed besides, since as PID 1 a signal
// with no handler would never be delivered at all.
void take_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
    sigaddset(&set, sig);
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    (void)::sigaction(sig, &sa, nullptr);
}

// Descriptors 0 to 2 are always open (a store file must never become one of them), and
// services get no terminal input from vemod: standard input is /dev/null.
void settle_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null = ::open("/dev/null", O_RDWR); // takes the lowest free number: fd
    if (null >= 0 && null != fd) (void)::close(null);
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    (void)vemod::retry_eintr([&] { return ::dup2(null, STDIN_FILENO); });
    (void)::close(null);
  }
}

// The store root that the library will decide: --store when given, else the environment's, else
// the default. A relative --store is made absolute, since vemod works from "/".
std::string store_root(const vemod::CliOptions& cli) {
  if (!cli.store.empty()) {
    std::string root = cli.store;
    if (root[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) root = std::string(cwd) + "/" + root;
    }
    ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
    return root;
  }
  const char* env = std::getenv("VALDORIN_VEMO_MOCK_DIR");
  return env != nullptr && *env != '\0' ? env : "/tmp/valdorin_vemo_mock";
}

// Takes the store's manager lock for the life of the process; -1 after the message when the
// store cannot be managed by this process.
int take_manager_lock(int root_fd, const std::string& root) {
  // flock needs only a read descriptor: a lock that others could open, they could hold.
  const int fd = vemod::openat_cloexec(root_fd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    (void)::fchmod(fd, 0600); // made by an older version
  if (fd < 0) {
    vemod::log_eventf(vemod::kSelf, "cannot open %s/%s: %s", root.c_str(), kLockFile,
                      vemod::errno_text(errno).c_str());
    return -1;
  }
  // A vemod killed in the middle of a launch leaves a child that holds a copy of the lock until
  // its exec closes it, which can take a few milliseconds: a vemod started at once (by its
  // unit) waits that long before it takes the store for managed.
  int locked = -1;
  for (int tries = 0; tries < 50; ++tries) {
    locked = vemod::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (locked == 0 || errno != EWOULDBLOCK) break;
    ::usleep(20000);
  }
  if (locked != 0) {
    const int err = errno;
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    // The kernel tells who holds it: a process of another user is no vemod of this store.
    const int holder = err == EWOULDBLOCK ? vemo::lock_holder(fd) : 0;
    (void)::close(fd);
    if (holder > 0 && !vemo::holder_may_wait(holder)) {
      vemod::log_eventf(vemod::kSelf,
                        "the store %s cannot be managed: its lock %s is held by process %d of "
                        "uid %d, not by a vemod of the store's",
                        root.c_str(), kLockFile, holder, vemo::process_euid(holder));
    } else if (err == EWOULDBLOCK) {
      if (pid > 0)
        vemod::log_eventf(vemod::kSelf, "the store %s is managed already, by vemod pid %ld",
                          root.c_str(), pid);
      else
        vemod::log_eventf(vemod::kSelf, "the store %s is managed already by another vemod",
                          root.c_str());
    } else {
      vemod::log_eventf(vemod::kSelf, "cannot lock %s/%s: %s", root.c_str(), kLockFile,
                        vemod::errno_text(err).c_str());
    }
    return -1;
  }
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(len), 0) != len)
    vemod::log_eventf(vemod::kSelf, "cannot write the pid into %s/%s: %s", root.c_str(), kLockFile,
                      vemod::errno_text(errno).c_str());
  return fd;
}

// One line in the log when the store root lets other users read or search it (a root made by an
// older version, 0755): the files of its services may hold secrets. Said once, at start. The
// log shows the line escaped as a whole, so the path goes in as it is.
void warn_if_others_may_read(int root_fd, const std::string& root) {
  struct stat st {};
  if (::fstat(root_fd, &st) == 0 && vemo::tools::others_may_read(st.st_mode))
    vemod::log_event(vemod::kSelf, "warning: " + vemo::tools::readable_store_warning(root));
}

// Every service vemod starts gets vemod's own environment, whoever asked for the start (the
// environment of a vemoctl never reaches it), less what was meant for vemod alone: what its
// service manager handed it (readiness socket, passed sockets, watchdog, journal stream). A
// PATH is always there, and the store root's variable lets a service's own vemoctl find its
// store. AppEnvironmentExtra adds to it.
void clean_environment(const std::string& root) {
  for (const char* own :
       {"NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "WATCHDOG_PID",
        "WATCHDOG_USEC", "INVOCATION_ID", "JOURNAL_STREAM", "MANAGERPID", "SYSTEMD_EXEC_PID"})
    (void)::unsetenv(own);
  (void)::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 0);
  (void)::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
  // Tells a later vemod that a process it finds recorded was launched by a vemod, also when
  // that vemod was killed before it wrote what it launched.
  (void)::setenv("VEMOD_PID", std::to_string(::getpid()).c_str(), 1);
}

// vemod holds a descriptor per watched process and per connection: its soft limit of open files
// goes up to the hard one. The limit it had is what its services get.
unsigned long long raise_open_files() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const unsigned long long before = lim.rlim_cur;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
      vemod::log_eventf(vemod::kSelf, "cannot raise its limit of open files: %s",
                        vemod::errno_text(errno).c_str());
  }
  return before;
}

} // namespace

int main(int argc, char** argv) {
  // A log writer that vemod spawned for one of its services.
  if (argc > 1 && std::strcmp(argv[1], vemod::kLogWriterMode) == 0)
    return vemod::run_log_writer(argc, argv);
  vemod::CliOptions cli;
  std::string error;
  switch (vemod::parse_options(argc, argv, cli, error)) {
  case vemod::ParseResult::kRun: break;
  case vemod::ParseResult::kHelp:
    std::fputs(vemod::kUsage, stdout);
    std::fputs(
        "\nStarts the store's Auto services in the order of their dependencies, watches its\n"
        "running services and carries out their recovery actions, until SIGTERM or\n"
        "SIGINT; then stops what it started and exits 0. See vemod(8).\n",
        stdout);
    return 0;
  case vemod::ParseResult::kVersion: std::printf("vemod %s\n", vemo_version()); return 0;
  case vemod::ParseResult::kUsageError:
    std::fprintf(stderr, "vemod: %s\n%s", vemo::tools::shown(error).c_str(), vemod::kUsage);
    return 2;
  }

  vemod::Notifier notifier = vemod::Notifier::from_environment();
  settle_standard_streams();
  const std::string root = store_root(cli);
  clean_environment(root); // before any thread exists: nothing reads the environment meanwhile
  take_signals();          // before any thread exists, so that every thread has them blocked
  // The workers' threads share the main arena: a heap per thread would cost 100 KiB or more
  // each, with many services, for allocations of a few hundred bytes.
  (void)::mallopt(M_ARENA_MAX, 1);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    vemod::log_eventf(vemod::kSelf, "cannot become a child subreaper: %s",
                      vemod::errno_text(errno).c_str());

  if (vemo_init() != 0) {
    vemod::log_eventf(vemod::kSelf, "cannot use the store root %s: %s", root.c_str(),
                      vemo_last_error());
    return 1;
  }
  // vemod runs each service's program as its account and within its limits.
  vemo_set_start_as_account(1);
  const vemod::UniqueFd root_fd(
      vemod::openat_cloexec(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY));
  if (!root_fd) {
    vemod::log_eventf(vemod::kSelf, "cannot open the store root %s: %s", root.c_str(),
                      vemod::errno_text(errno).c_str());
    return 1;
  }
  const vemod::UniqueFd lock(take_manager_lock(root_fd.get(), root));
  if (!lock) return 1;
  warn_if_others_may_read(root_fd.get(), root);
  if (::chdir("/") != 0) {
    vemod::log_eventf(vemod::kSelf, "cannot change to /: %s", vemod::errno_text(errno).c_str());
    return 1;
  }

  vemod::Options options;
  options.store = root;
  options.delayed_start_after_s = cli.delayed_start_after_s;
  options.leave_running = cli.leave_running;
  options.http = cli.http;
  options.service_open_files = raise_open_files();
  vemod::Manager manager(options, root_fd.get(), std::move(notifier));
  const int rc = manager.run();
  vemo_cleanup();
  return rc;
}
