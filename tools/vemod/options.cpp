#include "options.hpp"

#include <charconv>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vemod {
namespace {

constexpr long kMaxDelaySeconds = 31536000;

} // namespace

bool parse_http_address(std::string_view text, HttpAddress& out, std::string& error) {
  const auto bad = [&](const std::string& why) {
    error = "--http " + why + ", not '" + std::string(text) + "'";
    return false;
  };
  std::string_view host = "127.0.0.1"; // off the network unless an address is named
  std::string_view port = text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad("needs [IPV6-ADDRESS]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return bad("needs an IPv6 address in brackets, as [::1]:8080");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535)
    return bad("needs a port from 1 to 65535");
  const std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1)
    return bad(v6 ? "needs a literal IPv6 address in the brackets"
                  : "needs a literal IPv4 address (no host name is looked up)");
  out.host = h;
  out.v6 = v6;
  out.port = static_cast<std::uint16_t>(value);
  return true;
}

ParseResult parse_options(int argc, char** argv, CliOptions& out, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('=');
        arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--version") return ParseResult::kVersion;
    if (arg == "--leave-running" && !has_value) {
      out.leave_running = true;
    } else if (arg == "--store") {
      if (!take_value()) return ParseResult::kUsageError;
      if (value.empty()) {
        error = "--store needs a directory";
        return ParseResult::kUsageError;
      }
      out.store = std::string(value);
    } else if (arg == "--http") {
      if (!take_value()) return ParseResult::kUsageError;
      HttpAddress addr;
      if (!parse_http_address(value, addr, error)) return ParseResult::kUsageError;
      out.http = addr;
    } else if (arg == "--delayed-start-after") {
      if (!take_value()) return ParseResult::kUsageError;
      long seconds = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 0 ||
          seconds > kMaxDelaySeconds) {
        error = "--delayed-start-after needs a whole number of seconds from 0 to " +
                std::to_string(kMaxDelaySeconds) + ", not '" + std::string(value) + "'";
        return ParseResult::kUsageError;
      }
      out.delayed_start_after_s = static_cast<int>(seconds);
    } else {
      error = "unknown argument '" + std::string(argv[i]) + "'";
      return ParseResult::kUsageError;
    }
  }
  return ParseResult::kRun;
}

} // namespace vemod
