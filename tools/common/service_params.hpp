// The parameters that vemod and vemoctl read beyond the library's own, each with the one rule
// by which both take its value; vemoctl checks a value by it before it stores one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemo_tools {

inline constexpr int kDefaultReadyTimeoutMs = 90000; // as long as systemd waits for a start
inline constexpr int kMaxReadyFd = 1023;             // stays below the usual select() limit

enum class ReadyMode : unsigned char { kNone, kNotify, kFd };

struct Readiness {
  ReadyMode mode = ReadyMode::kNone;
  int fd_number = 0; // with kFd
  int timeout_ms = kDefaultReadyTimeoutMs;
};

// A decimal number within [lo, hi] and nothing else (no blanks, no sign but '-'). nullopt
// otherwise.
std::optional<long long> parse_decimal_in(std::string_view text, long long lo, long long hi);

// AppReadiness: "none" (or empty), "notify", or "fd:N" with N from 3 to 1023; blanks around it
// are ignored. nullopt when it is none of them.
std::optional<Readiness> parse_readiness(std::string_view text);
// AppReadyTimeout: milliseconds from 1 to INT_MAX. nullopt otherwise.
std::optional<int> parse_ready_timeout(std::string_view text);
// AppReloadSignal: "HUP", "SIGHUP", "hup" or a decimal number from 1 to the last real-time
// signal, blanks around it ignored. 0 when it names no signal.
int parse_reload_signal(std::string_view text);

// Why value cannot be stored as the parameter param ("" when it can, or when param has no rule
// of its own): "AppReadiness must be none, notify or fd:N (N from 3 to 1023), not 'x'".
std::string param_value_problem(std::string_view param, std::string_view value);

} // namespace vemo_tools
