// The steps every front entry point runs before it calls the back end.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

#include "core/errors.hpp"
#include "core/strings.hpp"
#include "vemo/vemo.h"

namespace vemo::api {

// Set by a successful vemo_init, cleared by vemo_cleanup.
extern std::atomic<int> g_inited;

// A required string counts as missing when it is null or empty.
using vemo::missing;

// The opening of every front entry point: empties the message, and refuses when the library
// is not initialised.
[[nodiscard]] inline bool begin_call() noexcept {
  clear_error();
  if (g_inited.load(std::memory_order_relaxed) != 0) return true;
  set_error(VEMO_ERR_NOT_INITIALIZED, "library not initialized");
  return false;
}

// Fails an argument check with its fixed message; returns the int entry points' -1.
inline int refuse(const char* message) noexcept {
  set_error(VEMO_ERR_INVALID_ARGUMENT, "%s", message);
  return -1;
}

// Writes a text entry point's fallback into its buffer.
inline void fallback(std::span<char> buf, const char* text) noexcept {
  std::size_t i = 0;
  for (; text[i] != '\0' && i + 1 < buf.size(); ++i)
    buf[i] = text[i];
  buf[i] = '\0';
}

// A JSON report about one service: the thread's JSON buffer, the front checks, the back end,
// and "{}" in the buffer when any of them fails.
template <typename Report>
const char* service_report(const char* service_name, Report&& report) noexcept {
  size_t size = 0;
  char* buf = vemo_tls_json_buf(&size);
  bool ok = begin_call();
  if (ok && missing(service_name)) ok = refuse("service_name is required") == 0;
  if (ok) ok = report(buf, size) == 0;
  if (!ok) fallback({buf, size}, "{}");
  return buf;
}

} // namespace vemo::api
