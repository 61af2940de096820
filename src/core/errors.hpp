// The per-thread error message and its code, which every layer reports its failures in.
#pragma once

#include <cstdarg>

#include "vemo/vemo.h"

namespace vemo {

// Formats the calling thread's message with vsnprintf semantics, cut to 511 bytes, and sets
// its code (a VEMO_ERR_* value).
void set_error(int code, const char* fmt, ...) noexcept VEMO_PRINTF(2, 3);
void set_error_v(int code, const char* fmt, va_list ap) noexcept VEMO_PRINTF(2, 0);
// Empties the message and sets the code to VEMO_ERR_NONE.
void clear_error() noexcept;

// The code of the calling thread's message.
[[nodiscard]] int error_code() noexcept;

} // namespace vemo
