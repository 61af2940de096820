// The per-thread error message and its code: set, cleared and read by every layer.
#include "core/errors.hpp"

#include <cstdio>

#include "core/thread_state.hpp"

namespace vemo {

void set_error_v(int code, const char* fmt, va_list ap) noexcept {
  ThreadState& s = thread_state();
  // vsnprintf cuts at the buffer; the last byte is NUL in every case.
  (void)std::vsnprintf(s.err, sizeof s.err, fmt, ap);
  s.err[sizeof s.err - 1] = '\0';
  s.err_code = code;
}

void set_error(int code, const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(code, fmt, ap);
  va_end(ap);
}

void clear_error() noexcept {
  // A thread that never had a message has nothing to clear, and gets no buffers for it.
  if (ThreadState* s = existing_thread_state()) {
    s->err[0] = '\0';
    s->err_code = VEMO_ERR_NONE;
  }
}

int error_code() noexcept {
  const ThreadState* s = existing_thread_state();
  return s == nullptr ? VEMO_ERR_NONE : s->err_code;
}

} // namespace vemo

extern "C" {

VEMO_API const char* vemo_last_error(void) noexcept {
  const vemo::ThreadState* s = vemo::existing_thread_state();
  return s == nullptr ? "" : s->err;
}

VEMO_API int vemo_last_error_code(void) noexcept { return vemo::error_code(); }

VEMO_API void vemo_set_error(const char* format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  vemo::set_error_v(VEMO_ERR_OTHER, format, ap);
  va_end(ap);
}

VEMO_API void vemo_clear_error(void) noexcept { vemo::clear_error(); }

} // extern "C"
