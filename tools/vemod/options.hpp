// vemod's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemod {

inline constexpr const char* kUsage =
    "usage: vemod [--store DIR] [--delayed-start-after SECONDS] [--leave-running]\n"
    "             [--http [ADDRESS:]PORT]\n"
    "       vemod --help | --version\n";

// Where the status page listens: a literal IPv4 address, or an IPv6 one in brackets.
struct HttpAddress {
  std::string host; // as inet_pton reads it, without brackets
  bool v6 = false;
  std::uint16_t port = 0;
};

// "PORT" (the loopback address 127.0.0.1), "ADDRESS:PORT" or "[ADDRESS]:PORT"; PORT from 1 to
// 65535. No host name is looked up: the address is the one that is meant, or an error.
bool parse_http_address(std::string_view text, HttpAddress& out, std::string& error);

struct CliOptions {
  std::string store; // empty: the library's default root
  int delayed_start_after_s = 120;
  bool leave_running = false;
  std::optional<HttpAddress> http; // none: no status page
};

enum class ParseResult { kRun, kHelp, kVersion, kUsageError };

// Accepts "--store DIR" and "--store=DIR" (the same for --delayed-start-after); SECONDS is a
// whole number from 0 to 31536000 (a year). error says what is wrong for kUsageError.
ParseResult parse_options(int argc, char** argv, CliOptions& out, std::string& error);

} // namespace vemod
