// The per-thread error message that every layer reports its failures in.
#pragma once

#include <cstdarg>

#include "vemo/vemo.h"

namespace vemo {

// Formats the calling thread's message with vsnprintf semantics, cut to 511 bytes.
void set_error(const char* fmt, ...) noexcept VEMO_PRINTF(1, 2);
void set_error_v(const char* fmt, va_list ap) noexcept VEMO_PRINTF(1, 0);
void clear_error() noexcept;

} // namespace vemo
