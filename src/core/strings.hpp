// String predicates that every layer applies to its callers' arguments.
#pragma once

namespace vemo {

// True for a null or empty string: how a required string counts as missing.
[[nodiscard]] inline bool missing(const char* s) noexcept { return s == nullptr || s[0] == '\0'; }

} // namespace vemo
