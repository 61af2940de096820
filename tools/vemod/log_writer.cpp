#include "log_writer.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vemo/vemo.h>

#include "log.hpp"

extern char** environ;

namespace vemod {
namespace {

constexpr int kChannelFd = 3; // where the writer finds its channel
constexpr unsigned char kHasOut = 1;
constexpr unsigned char kHasErr = 2;

} // namespace

bool spawn_log_writer(const std::string& name, LogWriter& out) {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  std::string self = "vemod";
  std::string mode = kLogWriterMode;
  std::string service = name;
  char* argv[] = {self.data(), mode.data(), service.data(), nullptr};

  // posix_spawn makes only system calls in the child. The writer has its own session and the
  // default handlers with nothing blocked; it ignores the signals it must outlive itself.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  int err = posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChannelFd);
  if (err == 0) err = set_detached(attr);
  pid_t pid = -1;
  // vemod's own program, whatever has become of its file since (an upgrade that replaced it).
  if (err == 0) err = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return false;
  }
  out.pid = pid;
  out.channel = std::move(ours);
  return true;
}

bool hand_over(LogWriter& writer, int stdout_fd, int stderr_fd) {
  int fds[2];
  int n = 0;
  unsigned char which = 0;
  if (stdout_fd >= 0) {
    fds[n++] = stdout_fd;
    which |= kHasOut;
  }
  if (stderr_fd >= 0) {
    fds[n++] = stderr_fd;
    which |= kHasErr;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  iovec iov{.iov_base = &which, .iov_len = 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (n > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(n));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(n));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<std::size_t>(n));
  }
  const ssize_t sent =
      retry_eintr([&] { return ::sendmsg(writer.channel.get(), &msg, MSG_NOSIGNAL); });
  const int e = errno;
  writer.channel.reset();
  errno = e;
  return sent == 1;
}

int run_log_writer(int argc, char** argv) {
  // The writer outlives vemod and whatever terminal vemod had: only the end of its pipes ends it.
  for (const int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGXFSZ})
    (void)std::signal(sig, SIG_IGN);
  (void)::prctl(PR_SET_NAME, "vemod-log", 0, 0, 0);
  const std::string name = argc > 2 ? argv[2] : "";
  unsigned char which = 0;
  int fds[2] = {-1, -1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  iovec iov{.iov_base = &which, .iov_len = 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = retry_eintr([&] { return ::recvmsg(kChannelFd, &msg, MSG_CMSG_CLOEXEC); });
  (void)::close(kChannelFd);
  if (got != 1) return 0; // the start failed or went without pipes: nothing to copy
  int received[2] = {-1, -1};
  int count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n && count < 2; ++i)
      std::memcpy(&received[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  int k = 0;
  if ((which & kHasOut) != 0 && k < count) fds[0] = received[k++];
  if ((which & kHasErr) != 0 && k < count) fds[1] = received[k++];

  int rc = 0;
  // Without the library's store the output is still drained, into vemod's own streams, so that
  // the service is never stopped by a full pipe.
  if (vemo_init() != 0) {
    log_eventf(name, "its log writer cannot use the store: %s", vemo_last_error());
    rc = vemo_plat_log_pump(name.c_str(), fds[0], fds[1]);
  } else {
    rc = vemo_service_log_pump(name.c_str(), fds[0], fds[1]);
  }
  if (rc != 0) log_eventf(name, "its log writer: %s", vemo_last_error());
  for (const int fd : fds)
    if (fd >= 0) (void)::close(fd);
  return rc == 0 ? 0 : 1;
}

} // namespace vemod
