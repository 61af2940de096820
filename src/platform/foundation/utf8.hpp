// Text for the JSON documents, which must be UTF-8, from store files that may hold any bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vemo {

struct Utf8Repair {
  std::size_t size; // bytes of the repaired text
  bool changed;     // false: the repaired text is the first size bytes of the text as they are
};

// text as a document shows it: each ill-formed UTF-8 sequence (each maximal part of one, as
// Unicode counts them: a stray continuation byte, an overlong form, a surrogate, a code point
// above U+10FFFF, a character that ends too soon) becomes U+FFFD. cut tells that a read stopped
// text at its limit; an incomplete character at its very end is then dropped instead. The
// repaired text goes into out when out holds it all (an empty out only measures it); its size
// is at most three times text.size(). Well-formed text is kept byte for byte.
Utf8Repair repair_utf8(std::string_view text, bool cut, std::span<char> out) noexcept;

} // namespace vemo
