#include "readiness.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "store_view.hpp"

namespace vemod {

bool read_readiness(const std::string& service, Readiness& out, std::string& error) {
  std::string value;
  out = Readiness{};
  if (read_param(service, "AppReadiness", value)) {
    const auto r = vemo_tools::parse_readiness(value);
    if (!r) {
      error = "its parameter " + vemo_tools::param_value_problem("AppReadiness", value);
      return false;
    }
    out = *r;
  }
  if (out.mode != ReadyMode::kNone && read_param(service, "AppReadyTimeout", value)) {
    const auto ms = vemo_tools::parse_ready_timeout(value);
    if (!ms) {
      error = "its parameter " + vemo_tools::param_value_problem("AppReadyTimeout", value);
      return false;
    }
    out.timeout_ms = *ms;
  }
  return true;
}

Notification parse_notification(std::string_view text) {
  Notification n;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "READY")
      n.ready = value == "1";
    else if (key == "RELOADING")
      n.reloading = value == "1";
    else if (key == "STOPPING")
      n.stopping = value == "1";
    else if (key == "STATUS")
      n.status = std::string(value.substr(0, kMaxStatusText));
    else if (key == "MAINPID")
      n.main_pid = vemo_tools::parse_decimal_in(value, 1, INT_MAX).value_or(-1);
  }
  return n;
}

bool NotifySocket::open() {
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) return false;
  const int on = 1;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
  // A name nobody can guess ahead and take first; should one be taken all the same, another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char raw[8];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
    char name[64];
    int len = std::snprintf(name, sizeof name, "vemod-notify-%d-", static_cast<int>(::getpid()));
    for (const unsigned char b : raw)
      len += std::snprintf(name + len, sizeof name - static_cast<std::size_t>(len), "%02x", b);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name, static_cast<std::size_t>(len)); // sun_path[0] is NUL
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(len));
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), size) == 0) {
      address_ = "@" + std::string(name, static_cast<std::size_t>(len));
      return true;
    }
    if (errno != EADDRINUSE) return false;
  }
  return false;
}

std::vector<Notification> NotifySocket::receive() {
  std::vector<Notification> out;
  for (int i = 0; i < 256; ++i) { // a round takes at most so many; the rest wait for the next
    char buf[4096];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      break; // EAGAIN: nothing more
    }
    int pid = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        pid = cred.pid;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // Descriptors passed along (a store of them, as systemd keeps) are not kept here.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t k = 0; k < count; ++k) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
          if (fd >= 0) (void)::close(fd);
        }
      }
    }
    // A datagram cut short, or without its sender, is no notification to act on.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || pid <= 0) continue;
    Notification note = parse_notification(std::string_view(buf, static_cast<std::size_t>(n)));
    note.pid = pid;
    out.push_back(std::move(note));
  }
  return out;
}

} // namespace vemod
