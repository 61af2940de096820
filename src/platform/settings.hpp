// Internals of the settings operations, exposed for tests.
#pragma once

namespace vemo {

// Reads the recovery line: four decimal integers (reset period, first, second, subsequent),
// each after optional white space, anything after the fourth ignored. With fewer than four,
// all four values are 0 and the result is false.
bool parse_recovery(const char* text, int (&values)[4]) noexcept;

} // namespace vemo
