// What the fuzz targets share: the failure of a property, and the inputs in the forms the
// library receives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/text.hpp"

namespace vemo::fuzz {

// Ends the run with the property that failed; libFuzzer keeps the input, the replay fails.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

// The input as a caller's C string: it ends at its first NUL.
inline std::string c_string(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {}; // the replay driver hands an empty file over as a null pointer
  const auto* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  return {text,
          nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - text)};
}

// The input split at its first NUL: the C string before it, and the rest (absent when the
// input holds no NUL).
struct TwoParts {
  std::string first;
  bool has_second;
  std::string second; // itself cut at its own first NUL
};

inline TwoParts two_parts(const std::uint8_t* data, std::size_t size) {
  TwoParts parts{c_string(data, size), false, {}};
  if (parts.first.size() < size) {
    parts.has_second = true;
    parts.second = c_string(data + parts.first.size() + 1, size - parts.first.size() - 1);
  }
  return parts;
}

// The input as a store file of these bytes reads into a buffer of buf_size: at most
// buf_size - 1 bytes, the trailing CR and LF bytes removed, and the text up to the first NUL.
inline std::string stored_text(const std::uint8_t* data, std::size_t size, std::size_t buf_size) {
  const std::size_t n = size < buf_size - 1 ? size : buf_size - 1;
  std::vector<char> buf(buf_size, '\0');
  if (n > 0) std::memcpy(buf.data(), data, n);
  (void)trim_crlf(buf.data(), n);
  return buf.data();
}

// C's white space, as strtol skips it in the "C" locale.
inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace vemo::fuzz
