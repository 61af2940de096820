/*
 * Keeps the socket name found at startup and opens a new socket for each message, so a Notifier
 * holds no descriptor between sends.
 */
#include "notify.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

#include "sys.hpp"

namespace vemod {

Notifier Notifier::from_environment() {
  Notifier n;
  if (const char* path = std::getenv("NOTIFY_SOCKET")) n.socket_ = path;
  ::unsetenv("NOTIFY_SOCKET");
  return n;
}

bool Notifier::send(const std::string& message) const {
  if (socket_.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name that fills sun_path is refused too, so the zeroed array keeps a NUL at its end.
  if (socket_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // "@name" is a socket of the abstract namespace: its name begins with a NUL byte.
  if (addr.sun_path[0] == '@')
    addr.sun_path[0] = '\0';
  else if (addr.sun_path[0] != '/')
    return false;
  // The length leaves out the closing NUL: in an abstract name each byte counts, so one more would
  // address another socket.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const ssize_t n = retry_eintr([&] {
    return ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  });
  return n == static_cast<ssize_t>(message.size());
}

} // namespace vemod
