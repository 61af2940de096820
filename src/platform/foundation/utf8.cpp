// Text for the JSON documents, which must be UTF-8, from store files that may hold any bytes.
#include "platform/foundation/utf8.hpp"

#include <cstring>

namespace vemo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

enum class Kind { kWhole, kIllFormed, kEndsTooSoon };

struct Sequence {
  std::size_t size; // at least 1
  Kind kind;
};

// The sequence that s (not empty) begins with: a whole character; the maximal part of an
// ill-formed one, which is one U+FFFD; or the start of a character that s ends inside.
Sequence sequence_at(std::string_view s) noexcept {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  // The range the second byte must fall in; it is narrower than 80..BF after E0 (overlong),
  // ED (surrogates D800..DFFF), F0 (overlong) and F4 (beyond U+10FFFF).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) return {1, Kind::kWhole};
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, Kind::kIllFormed}; // a continuation byte, C0 and C1 (overlong), F5..FF
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i == s.size()) return {i, Kind::kEndsTooSoon};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {i, Kind::kIllFormed};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need, Kind::kWhole};
}

// Walks text, handing emit the pieces of the repaired text in order.
template <typename Emit> Utf8Repair walk(std::string_view text, bool cut, Emit emit) noexcept {
  Utf8Repair r{0, false};
  std::size_t kept = 0; // start of the whole characters not yet emitted
  std::size_t i = 0;
  auto keep_up_to_i = [&] {
    emit(text.substr(kept, i - kept));
    r.size += i - kept;
  };
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(text.substr(i));
    if (seq.kind == Kind::kWhole) {
      i += seq.size;
      continue;
    }
    keep_up_to_i();
    if (seq.kind == Kind::kEndsTooSoon && cut) return r; // the cut's half character goes
    emit(kReplacement);
    r.size += kReplacement.size();
    r.changed = true;
    i += seq.size;
    kept = i;
  }
  keep_up_to_i();
  return r;
}

} // namespace

Utf8Repair repair_utf8(std::string_view text, bool cut, std::span<char> out) noexcept {
  const Utf8Repair r = walk(text, cut, [](std::string_view) {});
  if (out.size() < r.size) return r;
  char* p = out.data();
  (void)walk(text, cut, [&p](std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  });
  return r;
}

} // namespace vemo
