// Fixed-buffer text helpers: copying and formatting with explicit truncation, trimming and
// the decimal parsing that the store's numeric files use.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/strings.hpp"
#include "vemo/vemo.h"

namespace vemo {

// Copies src into dst, cut to fit; dst is always NUL-terminated. True when all of src fitted.
[[nodiscard]] bool copy_truncated(std::span<char> dst, std::string_view src) noexcept;

// snprintf into dst; always NUL-terminated. True when the whole text fitted.
[[nodiscard]] bool format_truncated(std::span<char> dst, const char* fmt, ...) noexcept
    VEMO_PRINTF(2, 3);

// Removes every trailing CR and LF byte of the NUL-terminated text of length len; returns
// the new length.
std::size_t trim_crlf(char* text, std::size_t len) noexcept;

// Parses a decimal integer from the start of text as strtol does (leading white space and a
// sign accepted, stops at the first other byte, 0 without digits), clamped to the int range.
int parse_int(const char* text) noexcept;

// The same for one number at p, which moves past it; false (p unchanged) without digits.
bool parse_int_at(const char*& p, int& out) noexcept;

// A pid file's number: only a plain decimal of 1 or more, without blanks, sign or anything
// after it, that fits an int; -1 for any other text.
[[nodiscard]] int parse_pid(const char* text) noexcept;

// The same as an unsigned 64-bit value, as strtoull does.
unsigned long long parse_u64(const char* text) noexcept;

} // namespace vemo
