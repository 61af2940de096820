// Helper program for process tests. Options run in the order given:
//   --record FILE   write arguments, environment, working directory, session id and the open
//                   descriptors above 2 to FILE
//   --ignore-term   ignore SIGTERM from now on
//   --sleep MS      sleep MS milliseconds
//   --out TEXT      write TEXT and a newline to standard output (--err: standard error)
//   --exit CODE     exit with CODE at once
//   --stamp FILE    append the monotonic clock in milliseconds and a newline to FILE
//   --stamp-us FILE the same in microseconds
//   --fork-sleep FILE MS
//                   start a child of its own that sleeps MS milliseconds; write its pid to FILE
//   --count-term FILE
//                   from now on, each SIGTERM appends a line "TERM" to FILE (and ends nothing)
//   --sleep-on-line FILE N MS
//                   sleep MS milliseconds when FILE has exactly N lines
//   --symlink TARGET LINK
//                   put a symbolic link to TARGET in LINK's place, replacing what is there
//   --term-stamp FILE MS
//                   from now on, a SIGTERM appends the monotonic clock in milliseconds to FILE,
//                   then the program sleeps MS milliseconds and exits 0
//   --orphan FILE MS
//                   leave behind an orphan: a grandchild whose parent exits at once, that
//                   writes its pid to FILE and sleeps MS milliseconds
//   --name TEXT     take TEXT, each '+' in it a blank, as the process's name (the one that
//                   /proc/PID/stat shows)
//   --ready-fd N    write a line feed to descriptor N and close it
//   --notify TEXT   send TEXT, each ';' in it a line feed, as one datagram to $NOTIFY_SOCKET
//   --notify-reload MS
//                   from now on, a SIGHUP sends "RELOADING=1", then MS milliseconds later
//                   "READY=1", to $NOTIFY_SOCKET
//   --lines COUNT WIDTH
//                   write COUNT numbered lines of WIDTH bytes on standard output in big blocks,
//                   numbered on from the last --lines
//   --mixed COUNT   write lines 0 to COUNT-1, the even ones on standard output, the odd ones on
//                   standard error, each its own write
//   --check-lines COUNT WIDTH FILE...
//                   exit 0 when the files in turn hold exactly the lines of --lines COUNT
//                   WIDTH, else 1 with the first line that differs
// Without --exit the program exits 0 at the end.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Written under a temporary name and renamed, so a reader that sees FILE sees all of it.
void record(const char* path, int argc, char** argv) {
  char tmp[4096];
  std::snprintf(tmp, sizeof tmp, "%s.part", path);
  FILE* f = std::fopen(tmp, "w");
  if (f == nullptr) std::exit(90);
  for (int i = 0; i < argc; ++i)
    std::fprintf(f, "arg=%s\n", argv[i]);
  for (char** e = environ; *e != nullptr; ++e)
    std::fprintf(f, "env=%s\n", *e);
  char cwd[4096];
  std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  std::fprintf(f, "pid=%d\nsid=%d\npgid=%d\n", getpid(), getsid(0), getpgid(0));
  const int own = fileno(f);
  if (DIR* d = opendir("/proc/self/fd")) {
    const int listing = dirfd(d);
    while (dirent* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd <= 2 || fd == own || fd == listing) continue;
      std::fprintf(f, "fd=%d\n", fd);
    }
    closedir(d);
  }
  std::fclose(f);
  if (std::rename(tmp, path) != 0) std::exit(92);
}

void sleep_for_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) == -1) {
  }
}

void write_line(const char* path, const char* mode, long value) {
  FILE* f = std::fopen(path, mode);
  if (f == nullptr) std::exit(91);
  std::fprintf(f, "%ld\n", value);
  std::fclose(f);
}

int g_term_fd = -1;

void count_term(int) {
  static const char kLine[] = "TERM\n";
  (void)!write(g_term_fd, kLine, sizeof kLine - 1);
}

int g_term_stamp_fd = -1;
long g_term_delay_ms = 0;

// Only async-signal-safe calls: the digits are made by hand.
void term_stamp(int) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long long ms = static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
                          static_cast<unsigned long long>(now.tv_nsec) / 1000000ULL;
  char text[32];
  int len = 0;
  char digits[24];
  do {
    digits[len++] = static_cast<char>('0' + ms % 10);
    ms /= 10;
  } while (ms != 0);
  for (int i = 0; i < len; ++i)
    text[i] = digits[len - 1 - i];
  text[len] = '\n';
  (void)!write(g_term_stamp_fd, text, static_cast<size_t>(len + 1));
  sleep_for_ms(g_term_delay_ms); // nanosleep only: safe in a handler
  _exit(0);
}

// The number of the next line --lines writes: a second --lines goes on where the first ended.
long g_next_line = 0;

void write_numbered_lines(long count, std::size_t width) {
  constexpr std::size_t kBlock = 1 << 18;
  std::vector<char> block;
  block.reserve(kBlock + width);
  std::string line(width, 'x');
  line[10] = ' ';
  line[width - 1] = '\n';
  for (long n = 0; n < count; ++n) {
    long v = g_next_line++;
    for (int d = 9; d >= 0; --d) {
      line[static_cast<std::size_t>(d)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    block.insert(block.end(), line.begin(), line.end());
    if (block.size() >= kBlock || n + 1 == count) {
      std::size_t done = 0;
      while (done < block.size()) {
        const ssize_t w = write(STDOUT_FILENO, block.data() + done, block.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) std::exit(97);
        done += static_cast<std::size_t>(w);
      }
      block.clear();
    }
  }
}

int check_numbered_lines(long count, std::size_t width, char** files, int n_files) {
  std::string expected(width, 'x');
  expected[10] = ' ';
  expected[width - 1] = '\n';
  std::vector<char> line(width);
  long n = 0;
  for (int f = 0; f < n_files; ++f) {
    FILE* in = std::fopen(files[f], "r");
    if (in == nullptr) {
      std::fprintf(stderr, "cannot open %s\n", files[f]);
      return 1;
    }
    std::setvbuf(in, nullptr, _IOFBF, 1 << 20);
    for (;;) {
      const std::size_t got = std::fread(line.data(), 1, width, in);
      if (got == 0) break;
      long v = n;
      for (int d = 9; d >= 0; --d) {
        expected[static_cast<std::size_t>(d)] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      if (n >= count || got != width || std::memcmp(line.data(), expected.data(), width) != 0) {
        std::fprintf(stderr, "%s: line %ld is not the one expected\n", files[f], n);
        std::fclose(in);
        return 1;
      }
      ++n;
    }
    std::fclose(in);
  }
  if (n != count) {
    std::fprintf(stderr, "%ld lines of %ld\n", n, count);
    return 1;
  }
  return 0;
}

long count_lines(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  long n = 0;
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f))
    n += c == '\n' ? 1 : 0;
  std::fclose(f);
  return n;
}

// One datagram to $NOTIFY_SOCKET ("@" for the abstract namespace); only async-signal-safe
// calls, for the SIGHUP handler. False when it could not be sent.
bool notify(const char* text, size_t len) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = strnlen(path, sizeof addr.sun_path);
  if (n >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, n);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto len_addr = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  const bool sent = sendto(fd, text, len, 0, reinterpret_cast<sockaddr*>(&addr), len_addr) ==
                    static_cast<ssize_t>(len);
  close(fd);
  return sent;
}

long g_reload_ms = 0;

void notify_reload(int) {
  static const char kReloading[] = "RELOADING=1";
  static const char kReady[] = "READY=1";
  (void)notify(kReloading, sizeof kReloading - 1);
  sleep_for_ms(g_reload_ms);
  (void)notify(kReady, sizeof kReady - 1);
}

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : "";
    if (std::strcmp(opt, "--record") == 0) {
      record(val, argc, argv);
      ++i;
    } else if (std::strcmp(opt, "--copy") == 0) {
      // --copy SRC DST: what SRC holds as the program begins ("missing" when it cannot be read).
      const char* dst = i + 2 < argc ? argv[i + 2] : "";
      char text[256] = "missing";
      if (FILE* in = std::fopen(val, "r")) {
        const std::size_t n = std::fread(text, 1, sizeof text - 1, in);
        text[n] = '\0';
        std::fclose(in);
      }
      FILE* out = std::fopen(dst, "w");
      if (out == nullptr) std::exit(96);
      std::fputs(text, out);
      std::fclose(out);
      i += 2;
    } else if (std::strcmp(opt, "--ignore-term") == 0) {
      std::signal(SIGTERM, SIG_IGN);
    } else if (std::strcmp(opt, "--sleep") == 0) {
      sleep_for_ms(std::atol(val));
      ++i;
    } else if (std::strcmp(opt, "--out") == 0 || std::strcmp(opt, "--err") == 0) {
      std::fprintf(opt[2] == 'o' ? stdout : stderr, "%s\n", val);
      std::fflush(nullptr);
      ++i;
    } else if (std::strcmp(opt, "--stamp") == 0 || std::strcmp(opt, "--stamp-us") == 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const bool us = std::strcmp(opt, "--stamp-us") == 0;
      write_line(val, "a",
                 us ? now.tv_sec * 1000000 + now.tv_nsec / 1000
                    : now.tv_sec * 1000 + now.tv_nsec / 1000000);
      ++i;
    } else if (std::strcmp(opt, "--fork-sleep") == 0) {
      const long ms = i + 2 < argc ? std::atol(argv[i + 2]) : 0;
      const pid_t pid = fork();
      if (pid == 0) {
        sleep_for_ms(ms);
        std::_Exit(0);
      }
      write_line(val, "w", pid);
      i += 2;
    } else if (std::strcmp(opt, "--count-term") == 0) {
      g_term_fd = open(val, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (g_term_fd < 0) std::exit(93);
      struct sigaction sa {};
      sa.sa_handler = count_term;
      sigaction(SIGTERM, &sa, nullptr);
      ++i;
    } else if (std::strcmp(opt, "--sleep-on-line") == 0) {
      const long lines = i + 2 < argc ? std::atol(argv[i + 2]) : -1;
      const long ms = i + 3 < argc ? std::atol(argv[i + 3]) : 0;
      if (count_lines(val) == lines) sleep_for_ms(ms);
      i += 3;
    } else if (std::strcmp(opt, "--symlink") == 0) {
      const char* link = i + 2 < argc ? argv[i + 2] : "";
      char tmp[4096];
      std::snprintf(tmp, sizeof tmp, "%s.link", link);
      if (symlink(val, tmp) != 0 || std::rename(tmp, link) != 0) std::exit(94);
      i += 2;
    } else if (std::strcmp(opt, "--term-stamp") == 0) {
      g_term_stamp_fd = open(val, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (g_term_stamp_fd < 0) std::exit(95);
      g_term_delay_ms = i + 2 < argc ? std::atol(argv[i + 2]) : 0;
      struct sigaction sa {};
      sa.sa_handler = term_stamp;
      sigaction(SIGTERM, &sa, nullptr);
      i += 2;
    } else if (std::strcmp(opt, "--orphan") == 0) {
      const long ms = i + 2 < argc ? std::atol(argv[i + 2]) : 0;
      const pid_t middle = fork();
      if (middle == 0) {
        if (fork() == 0) {
          write_line(val, "w", getpid());
          sleep_for_ms(ms);
          std::_Exit(0);
        }
        std::_Exit(0);
      }
      while (waitpid(middle, nullptr, 0) == -1) {
      }
      i += 2;
    } else if (std::strcmp(opt, "--name") == 0) {
      char name[16] = {};
      for (std::size_t k = 0; k + 1 < sizeof name && val[k] != '\0'; ++k)
        name[k] = val[k] == '+' ? ' ' : val[k];
      (void)prctl(PR_SET_NAME, name, 0, 0, 0);
      ++i;
    } else if (std::strcmp(opt, "--ready-fd") == 0) {
      const int fd = std::atoi(val);
      if (write(fd, "\n", 1) != 1) std::exit(93);
      close(fd);
      ++i;
    } else if (std::strcmp(opt, "--notify") == 0) {
      char text[4096];
      std::snprintf(text, sizeof text, "%s", val);
      for (char* p = text; *p != '\0'; ++p)
        if (*p == ';') *p = '\n';
      if (!notify(text, std::strlen(text))) std::exit(94);
      ++i;
    } else if (std::strcmp(opt, "--notify-reload") == 0) {
      g_reload_ms = std::atol(val);
      struct sigaction sa {};
      sa.sa_handler = notify_reload;
      sa.sa_flags = SA_RESTART;
      sigaction(SIGHUP, &sa, nullptr);
      ++i;
    } else if (std::strcmp(opt, "--lines") == 0) {
      // --lines COUNT WIDTH: COUNT numbered lines of WIDTH bytes on standard output, written in
      // big blocks, as a chatty program writes them.
      const long count = std::atol(val);
      const long width = std::max(12L, i + 2 < argc ? std::atol(argv[i + 2]) : 0);
      write_numbered_lines(count, static_cast<std::size_t>(width));
      i += 2;
    } else if (std::strcmp(opt, "--mixed") == 0) {
      // --mixed COUNT: line N on standard output when N is even, on standard error when odd,
      // each its own write, so that only a shared pipe keeps their order.
      const long count = std::atol(val);
      for (long n = 0; n < count; ++n) {
        char line[32];
        const int len = std::snprintf(line, sizeof line, "%ld\n", n);
        (void)!write(n % 2 == 0 ? STDOUT_FILENO : STDERR_FILENO, line, static_cast<size_t>(len));
      }
      ++i;
    } else if (std::strcmp(opt, "--check-lines") == 0) {
      // --check-lines COUNT WIDTH FILE...: exits 0 when the files, one after another, hold the
      // lines of --lines COUNT WIDTH exactly, else 1 after naming the first line that differs.
      const long count = std::atol(val);
      const long width = std::max(12L, i + 2 < argc ? std::atol(argv[i + 2]) : 0);
      std::exit(check_numbered_lines(count, static_cast<std::size_t>(width), argv + i + 3,
                                     argc - i - 3));
    } else if (std::strcmp(opt, "--exit") == 0) {
      std::fflush(nullptr);
      std::_Exit(std::atoi(val));
    }
  }
  return 0;
}
