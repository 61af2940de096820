/*
 * Builds each event's line in full, local time stamp first and both texts passed through shown(),
 * then writes it to standard error under one process-wide lock.
 */
#include "log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "shown_text.hpp"
#include "sys.hpp"

namespace vemod {
namespace {

std::mutex g_log_mu; // keeps the order of lines the order of events

} // namespace

std::string rfc3339(std::int64_t seconds, int millis) {
  const auto t = static_cast<time_t>(seconds);
  tm local{};
  ::localtime_r(&t, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // The sign is printed apart, so the division needs the magnitude: -12600 s gives '-', 3 and 30,
  // hence "-03:30".
  const long off = offset < 0 ? -offset : offset;
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", stamp, millis, offset < 0 ? '-' : '+',
                off / 3600, off / 60 % 60);
  return out;
}

void log_event(std::string_view who, std::string_view event) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Division truncates, so 999999999 ns gives 999 and the milliseconds keep to three digits.
  std::string line = rfc3339(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000));
  line += ' ';
  line += vemo::tools::shown(who);
  line += ": ";
  line += vemo::tools::shown(event);
  line += '\n';
  // Taken only once the line is complete, so threads wait for each other's write, not for the
  // formatting.
  const std::lock_guard<std::mutex> hold(g_log_mu);
  (void)write_all(STDERR_FILENO, line.data(), line.size());
}

void log_eventf(std::string_view who, const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  // Cuts the event at 2047 bytes, before log_event escapes it.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log_event(who, text);
}

} // namespace vemod
