// vemod's event log: one line per event on standard error, "<RFC 3339 time> <who>: <event>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemod {

// The name vemod's own lines carry.
inline constexpr std::string_view kSelf = "vemod";

// Writes one whole line; safe from any thread, and lines never interleave. who (a service name,
// or kSelf) and event are shown by the rule of every text that vemoctl shows (shown_text.hpp),
// so that nothing in a name, a path or a message can forge a line, drive a terminal or show as
// some other text.
void log_event(std::string_view who, std::string_view event);
// printf-style convenience.
void log_eventf(std::string_view who, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Local time of the unix time seconds (and milliseconds) as RFC 3339:
// "2025-03-01T14:02:03.123+01:00".
std::string rfc3339(std::int64_t seconds, int millis);

} // namespace vemod
