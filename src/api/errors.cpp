// The per-thread error message: set, cleared and read by every layer.
#include "api/errors.hpp"

#include <cstdio>

#include "platform/limits.hpp"

namespace vemo {
namespace {

// Default TLS model: the library must stay loadable with dlopen.
thread_local char g_err[kErrorBufSize];

} // namespace

void set_error_v(const char* fmt, va_list ap) noexcept {
  // vsnprintf cuts at the buffer; the last byte is NUL in every case.
  (void)std::vsnprintf(g_err, sizeof g_err, fmt, ap);
  g_err[sizeof g_err - 1] = '\0';
}

void set_error(const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
}

void clear_error() noexcept { g_err[0] = '\0'; }

} // namespace vemo

extern "C" {

VEMO_API const char* vemo_last_error(void) noexcept { return vemo::g_err; }

VEMO_API void vemo_set_error(const char* format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  vemo::set_error_v(format, ap);
  va_end(ap);
}

VEMO_API void vemo_clear_error(void) noexcept { vemo::clear_error(); }

} // extern "C"
