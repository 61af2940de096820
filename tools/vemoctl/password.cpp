// Reading a password without leaving it behind: not in a stdio buffer, a freed heap block, a
// core dump or the terminal's echo.
#include "password.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <pthread.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace vemoctl {
namespace {

// What a signal handler needs while the terminal is quiet: the modes to put back and the
// buffer to wipe. Set only while the handlers are installed.
termios g_terminal_modes{};
termios g_quiet_modes{};
char* volatile g_secret = nullptr;
volatile std::size_t g_secret_size = 0;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signals that stop a job: Ctrl-Z, and a read or a mode change from the background.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Ends vemoctl as the signal would have, once the terminal echoes again and the password is
// gone. The handler is installed with SA_RESETHAND, so the signal raised again gets the default
// action as soon as the handler returns.
extern "C" void restore_terminal_and_reraise(int sig) {
  const int saved_errno = errno;
  if (g_secret != nullptr) ::explicit_bzero(g_secret, g_secret_size);
  (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_modes);
  if (::write(STDERR_FILENO, "\n", 1) < 0) {
    // nothing more can be done about it here
  }
  (void)::raise(sig);
  errno = saved_errno;
}

// Stops vemoctl as the signal would have, with the terminal echoing while it is stopped, and
// makes the terminal quiet again once it is continued (raise returns only then). The prompt is
// shown again, since the shell has written over it meanwhile; what was typed before stays.
extern "C" void restore_terminal_and_stop(int sig) {
  const int saved_errno = errno;
  (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_modes);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction catcher {};
  (void)::sigaction(sig, &stop, &catcher);
  sigset_t just{};
  sigemptyset(&just);
  sigaddset(&just, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  (void)::raise(sig); // a process group without a shell to continue it is not stopped
  (void)::pthread_sigmask(SIG_BLOCK, &just, nullptr);
  (void)::sigaction(sig, &catcher, nullptr);
  (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet_modes);
  if (::write(STDERR_FILENO, "Password: ", 10) < 0) {
    // the prompt is a courtesy
  }
  errno = saved_errno;
}

// Installs handler for each of sigs, unless the signal is ignored (as nohup expects); installed
// says which, and previous what to put back.
template <std::size_t N>
void catch_signals(const int (&sigs)[N], void (*handler)(int), int flags,
                   struct sigaction (&previous)[N], bool (&installed)[N]) {
  struct sigaction catcher {};
  catcher.sa_handler = handler;
  catcher.sa_flags = flags;
  sigemptyset(&catcher.sa_mask);
  // Neither kind of handler may run inside the other.
  for (const int sig : kFatalSignals)
    sigaddset(&catcher.sa_mask, sig);
  for (const int sig : kStopSignals)
    sigaddset(&catcher.sa_mask, sig);
  for (std::size_t i = 0; i < N; ++i)
    installed[i] = ::sigaction(sigs[i], nullptr, &previous[i]) == 0 &&
                   previous[i].sa_handler != SIG_IGN &&
                   ::sigaction(sigs[i], &catcher, nullptr) == 0;
}

template <std::size_t N>
void release_signals(const int (&sigs)[N], const struct sigaction (&previous)[N],
                     const bool (&installed)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (installed[i]) (void)::sigaction(sigs[i], &previous[i], nullptr);
}

// The terminal without echo and without its own line editing, for as long as the object
// lives; the fatal signals put it back too, and so does a stop of the job until it continues.
// Canonical input would cut a line longer than the terminal's own buffer (4095 bytes on Linux)
// without a word, so the line is read a byte at a time and edited here instead.
class QuietTerminal {
public:
  QuietTerminal(const termios& modes, char* secret, std::size_t secret_size) {
    g_terminal_modes = modes;
    g_quiet_modes = modes;
    g_quiet_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    g_quiet_modes.c_cc[VMIN] = 1;
    g_quiet_modes.c_cc[VTIME] = 0;
    g_secret = secret;
    g_secret_size = secret_size;
    catch_signals(kFatalSignals, restore_terminal_and_reraise, static_cast<int>(SA_RESETHAND),
                  fatal_previous_, fatal_installed_);
    // The read goes on once the job is continued.
    catch_signals(kStopSignals, restore_terminal_and_stop, SA_RESTART, stop_previous_,
                  stop_installed_);
    // Echo goes off before the prompt appears, so nothing typed after the prompt is shown.
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet_modes);
  }
  ~QuietTerminal() {
    // The job-control handlers go first: none may make the terminal quiet again after this.
    release_signals(kStopSignals, stop_previous_, stop_installed_);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_modes);
    release_signals(kFatalSignals, fatal_previous_, fatal_installed_);
    g_secret = nullptr;
    g_secret_size = 0;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
  struct sigaction fatal_previous_[std::size(kFatalSignals)]{};
  bool fatal_installed_[std::size(kFatalSignals)] = {};
  struct sigaction stop_previous_[std::size(kStopSignals)]{};
  bool stop_installed_[std::size(kStopSignals)] = {};
};

// Whether c is the terminal's character for the function at index in c_cc, when it has one.
bool is_control(const termios& modes, unsigned char c, int index) {
  const cc_t wanted = modes.c_cc[index];
  return wanted != _POSIX_VDISABLE && c == wanted;
}

} // namespace

Password::Password() {
  dumpable_ = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  core_saved_ = ::getrlimit(RLIMIT_CORE, &core_) == 0;
  if (core_saved_) {
    struct rlimit none = core_;
    none.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &none);
  }
}

Password::~Password() {
  ::explicit_bzero(bytes_, sizeof bytes_);
  if (core_saved_) (void)::setrlimit(RLIMIT_CORE, &core_);
  // Only "dumpable" can be asked for again; a process the kernel made dumpable for root only
  // (set-id) stays not dumpable.
  if (dumpable_ == 1) (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

bool Password::read_line(bool terminal, const termios* modes) {
  for (;;) {
    // Bytes past those kept land in the one spare byte, and are only counted.
    char* slot = bytes_ + (length_ < kKept ? length_ : kKept);
    const ssize_t n = ::read(STDIN_FILENO, slot, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) return true; // the end of the input ends the line
    const auto c = static_cast<unsigned char>(*slot);
    *slot = '\0';
    if (c == '\n' || (terminal && c == '\r')) return true;
    if (terminal) {
      if (is_control(*modes, c, VEOF)) return true;
      if (is_control(*modes, c, VKILL)) {
        ::explicit_bzero(bytes_, sizeof bytes_);
        length_ = dropped_ = 0;
        continue;
      }
      if (is_control(*modes, c, VERASE)) {
        if (dropped_ > 0) {
          --dropped_;
        } else {
          // The whole last character, continuation bytes and all.
          while (length_ > 0 && (static_cast<unsigned char>(bytes_[--length_]) & 0xc0u) == 0x80u)
            bytes_[length_] = '\0';
          bytes_[length_] = '\0';
        }
        continue;
      }
    }
    *slot = static_cast<char>(c);
    if (length_ < kKept) {
      ++length_;
    } else {
      *slot = '\0';
      ++dropped_;
      // A pipe may never end its line; a terminal is read to the end of it, so that the rest
      // of the line does not reach the shell once vemoctl has gone.
      if (!terminal) return true;
    }
  }
}

Password::Outcome Password::read(bool from_stdin) {
  ::explicit_bzero(bytes_, sizeof bytes_);
  length_ = dropped_ = 0;
  const bool on_terminal = ::isatty(STDIN_FILENO) == 1;
  if (!from_stdin && !on_terminal) return Outcome::kNone;
  termios modes{};
  bool ok = false;
  if (on_terminal && ::tcgetattr(STDIN_FILENO, &modes) == 0) {
    QuietTerminal quiet(modes, bytes_, sizeof bytes_);
    if (::write(STDERR_FILENO, "Password: ", 10) < 0) {
      // the prompt is a courtesy; the password is read all the same
    }
    ok = read_line(true, &modes);
    if (::write(STDERR_FILENO, "\n", 1) < 0) {
      // as for the prompt
    }
  } else {
    ok = read_line(false, nullptr);
  }
  if (!ok) return Outcome::kFailed;
  if (length_ > 0 && bytes_[length_ - 1] == '\r') bytes_[--length_] = '\0';
  if (dropped_ > 0 || length_ > kPasswordMax) {
    ::explicit_bzero(bytes_, sizeof bytes_);
    length_ = dropped_ = 0;
    return Outcome::kTooLong;
  }
  bytes_[length_] = '\0';
  return Outcome::kRead;
}

} // namespace vemoctl
