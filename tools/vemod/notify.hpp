// The service manager's readiness protocol: datagrams such as "READY=1" to $NOTIFY_SOCKET.
#pragma once

#include <string>

namespace vemod {

class Notifier {
public:
  // Takes NOTIFY_SOCKET out of the environment, so that no service inherits it and talks to
  // our manager in our name.
  static Notifier from_environment();

  // Sends one datagram; false when it could not be sent (or there is no socket).
  bool send(const std::string& message) const;

private:
  std::string socket_;
};

} // namespace vemod
