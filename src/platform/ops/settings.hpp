// Internals of the settings operations, exposed for tests.
#pragma once

#include "platform/foundation/store.hpp"

namespace vemo {

// Reads the recovery line: four decimal integers (reset period, first, second, subsequent),
// each after optional white space, anything after the fourth ignored. With fewer than four,
// all four values are 0 and the result is false.
bool parse_recovery(const char* text, int (&values)[4]) noexcept;

// The delayed-start flag: on when the flag file starts with "1"; off when it does not or
// cannot be read.
[[nodiscard]] bool read_delayed_flag(const ServiceDir& dir) noexcept;

} // namespace vemo
