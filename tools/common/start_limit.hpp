// A service's start limit, the parameter AppStartLimit: "N/S", at most N starts of vemod's own
// within S seconds; the next one is not made, and the service is left stopped as failed. vemoctl
// checks a value before it stores it, and vemod reads the stored one, by this one rule.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::tools {

inline constexpr const char* kStartLimitParam = "AppStartLimit";

struct StartLimit {
  int starts = 0;  // 0: no limit
  int seconds = 0; // the window the starts are counted in

  [[nodiscard]] bool off() const { return starts == 0; }
  bool operator==(const StartLimit&) const = default;
};

inline constexpr int kMaxLimitStarts = 1000;
inline constexpr int kMaxLimitSeconds = 86400;

// 10 starts in 10 s: a recovery paced at one start a second or slower never trips it, and
// AppThrottle's default of 1500 ms with it, so only loops made tighter than the default stop.
inline constexpr StartLimit kDefaultStartLimit{10, 10};

// The limit a value stands for: "N/S" with N from 1 to 1000 and S from 1 to 86400, or "0",
// "0/0" or "none" for no limit; blanks around the value are ignored. Nothing when it is none of
// these.
inline std::optional<StartLimit> parse_start_limit(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text == "0" || text == "0/0" || text == "none") return StartLimit{};
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view part, int max) -> std::optional<int> {
    if (part.empty() || part.size() > 6 || part.front() == '+' || part.front() == '-')
      return std::nullopt;
    int v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size() || v < 1 || v > max)
      return std::nullopt;
    return v;
  };
  const auto starts = number(text.substr(0, slash), kMaxLimitStarts);
  const auto seconds = number(text.substr(slash + 1), kMaxLimitSeconds);
  if (!starts || !seconds) return std::nullopt;
  return StartLimit{*starts, *seconds};
}

// What a value that parse_start_limit refuses should have been, for an error message.
inline constexpr const char* kStartLimitForm =
    "N/S (at most N starts of vemod's own within S seconds, N from 1 to 1000, S from 1 to "
    "86400), or 0 or none for no limit";

inline std::string start_limit_text(const StartLimit& l) {
  return l.off() ? std::string("none") : std::to_string(l.starts) + "/" + std::to_string(l.seconds);
}

} // namespace vemo::tools
