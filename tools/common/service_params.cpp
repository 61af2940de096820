/*
 * Turns the text of service parameters into typed values, and words the refusal of a text that
 * does not fit. Parsers that allow blanks cut them off first; numbers then go through
 * parse_decimal_in, whose range keeps the later casts to int lossless. param_value_problem runs
 * the same parsers, so a value it passes for one of its parameters is one they can read.
 */
#include "service_params.hpp"

#include <cctype>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>

#include "start_limit.hpp"

namespace vemo_tools {
namespace {

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
    t.remove_suffix(1);
  return t;
}

} // namespace

std::optional<long long> parse_decimal_in(std::string_view t, long long lo, long long hi) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so the test of end refuses "12x"; a
  // number too large for long long is reported in ec.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

std::optional<Readiness> parse_readiness(std::string_view text) {
  const std::string_view t = trimmed(text);
  Readiness r;
  if (t.empty() || t == "none") return r;
  if (t == "notify") {
    r.mode = ReadyMode::kNotify;
    return r;
  }
  if (t.substr(0, 3) == "fd:") {
    // Blanks were cut around the whole value only, so "fd: 5" is refused. The range starts at 3
    // because 0 to 2 are the standard streams.
    const auto n = parse_decimal_in(t.substr(3), 3, kMaxReadyFd);
    if (!n) return std::nullopt;
    r.mode = ReadyMode::kFd;
    r.fd_number = static_cast<int>(*n);
    return r;
  }
  return std::nullopt;
}

std::optional<int> parse_ready_timeout(std::string_view text) {
  const auto v = parse_decimal_in(trimmed(text), 1, INT_MAX);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

int parse_reload_signal(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text.size() > 16) return 0;
  if (text.find_first_not_of("0123456789") == std::string_view::npos)
    return static_cast<int>(parse_decimal_in(text, 1, SIGRTMAX).value_or(0));
  std::string upper;
  for (const char c : text)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // "sigusr1" is "SIGUSR1" by now and becomes "USR1", the form sigabbrev_np gives; a bare "SIG"
  // leaves nothing and ends as 0.
  if (upper.rfind("SIG", 0) == 0) upper.erase(0, 3);
  // Real-time signals have no abbreviation, so they are taken by number only.
  for (int sig = 1; !upper.empty() && sig < SIGRTMIN; ++sig)
    if (const char* abbrev = ::sigabbrev_np(sig); abbrev != nullptr && upper == abbrev) return sig;
  return 0;
}

std::string param_value_problem(std::string_view param, std::string_view value) {
  const std::string quoted = "'" + std::string(value) + "'";
  if (param == "AppReadiness" && !parse_readiness(value))
    return "AppReadiness must be none, notify or fd:N (N from 3 to " +
           std::to_string(kMaxReadyFd) + "), not " + quoted;
  if (param == "AppReadyTimeout" && !parse_ready_timeout(value))
    return "AppReadyTimeout must be a number of milliseconds from 1 to " +
           std::to_string(INT_MAX) + ", not " + quoted;
  if (param == "AppReloadSignal" && parse_reload_signal(value) == 0)
    return "AppReloadSignal must name a signal (HUP, SIGUSR1, 10), not " + quoted;
  if (param == vemo::tools::kStartLimitParam && !vemo::tools::parse_start_limit(value))
    return std::string(vemo::tools::kStartLimitParam) + " must be " + vemo::tools::kStartLimitForm +
           ", not " + quoted;
  return "";
}

} // namespace vemo_tools
