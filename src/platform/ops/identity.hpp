// Internals of the identity operations that the reports share and the tests reach.
#pragma once

#include <cstddef>
#include <span>

#include "platform/foundation/store.hpp"

namespace vemo {

inline constexpr std::size_t kDependenciesBufSize = 4096; // the list holds at most 4095 bytes
inline constexpr std::size_t kAccountBufSize = 256;       // an account reads back as 255 bytes

inline constexpr const char* kDefaultAccount = "LocalSystem";

// Builds the stored dependency list from a caller's text: one name per line, a single
// trailing CR removed, empty lines skipped, names joined by LF, stopping before the first
// line that would take the total past 4095 bytes. Returns the length; out is always
// NUL-terminated. A null text gives "".
std::size_t normalize_dependencies(const char* text,
                                   std::span<char, kDependenciesBufSize> out) noexcept;

// The account stored for a service, cut to 255 bytes; "LocalSystem" when the file is
// missing, unreadable or empty.
void read_account(const ServiceDir& dir, std::span<char, kAccountBufSize> out) noexcept;

} // namespace vemo
