// How a service tells vemod that it is ready: its process exists ("none"), it sends READY=1 to
// the notify socket ("notify", the protocol of sd_notify), or it writes a line to a descriptor
// it was handed ("fd:N", as s6 services do).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_params.hpp"
#include "sys.hpp"

namespace vemod {

using vemo_tools::kDefaultReadyTimeoutMs;
using vemo_tools::Readiness;
using vemo_tools::ReadyMode;
inline constexpr std::size_t kMaxStatusText = 512; // of STATUS=, kept for status replies

// What the parameters of a service ask for; a value that does not parse is the error.
bool read_readiness(const std::string& service, Readiness& out, std::string& error);

// One datagram of the notify protocol: newline-separated KEY=VALUE assignments.
struct Notification {
  int pid = 0; // the sender, as the kernel tells it
  bool ready = false;
  bool reloading = false;
  bool stopping = false;
  std::optional<std::string> status;
  std::optional<long long> main_pid;
};
Notification parse_notification(std::string_view text);

// vemod's notify socket: a datagram socket in the abstract namespace, under a random name, so
// that services under any account can reach it; who sent what is the kernel's word (the
// sender's credentials), checked against the services' processes.
class NotifySocket {
public:
  bool open();
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The value of NOTIFY_SOCKET for the services: "@" and the name.
  [[nodiscard]] const std::string& address() const { return address_; }
  // The datagrams waiting, each with its sender; passed descriptors are closed.
  std::vector<Notification> receive();

private:
  UniqueFd fd_;
  std::string address_;
};

} // namespace vemod
