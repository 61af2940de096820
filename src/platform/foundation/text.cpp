// Fixed-buffer text helpers: copying and formatting with explicit truncation, trimming and
// the decimal parsing that the store's numeric files use.
#include "platform/foundation/text.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vemo {

bool copy_truncated(std::span<char> dst, std::string_view src) noexcept {
  if (dst.empty()) return src.empty();
  // One byte is kept for the NUL: "abcd" into 4 bytes copies 3 and returns false.
  const std::size_t n = src.size() < dst.size() ? src.size() : dst.size() - 1;
  std::memcpy(dst.data(), src.data(), n);
  dst[n] = '\0';
  return n == src.size();
}

bool format_truncated(std::span<char> dst, const char* fmt, ...) noexcept {
  if (dst.empty()) return false;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(dst.data(), dst.size(), fmt, ap);
  va_end(ap);
  if (n < 0) {
    dst[0] = '\0';
    return false;
  }
  // vsnprintf returns the length the whole text needs without its NUL, so a result equal to the
  // buffer size already means a cut.
  return static_cast<std::size_t>(n) < dst.size();
}

std::size_t trim_crlf(char* text, std::size_t len) noexcept {
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n'))
    text[--len] = '\0';
  return len;
}

bool parse_int_at(const char*& p, int& out) noexcept {
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  if (end == p) return false;
  p = end;
  // Where long is wider than int this clamps; strtol itself saturates at the range of long.
  out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return true;
}

int parse_int(const char* text) noexcept {
  int v = 0;
  return parse_int_at(text, v) ? v : 0;
}

int parse_pid(const char* text) noexcept {
  long long v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Testing after each digit keeps v within int before the next multiplication, so no length of
    // input can overflow it.
    if (v > INT_MAX) return -1;
  }
  // Empty text, "0" and "12" followed by a newline all give -1, so line ends must be stripped
  // first; "007" gives 7.
  return p == text || *p != '\0' || v < 1 ? -1 : static_cast<int>(v);
}

unsigned long long parse_u64(const char* text) noexcept { return std::strtoull(text, nullptr, 10); }

} // namespace vemo
