/*
 * Escapes text piece by piece for display. shown walks the text with next_shown_piece, which
 * measures the character at the front with utf8_char_length and then keeps or escapes it.
 * code_point decodes without checking, so it relies on that measuring having come first. Escapes
 * are built in a buffer the caller owns, so making a piece allocates nothing.
 */
#include "shown_text.hpp"

namespace vemo::tools {

std::size_t utf8_char_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0, least = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1fu, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0fu, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a cut sequence.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: e2 80 ae gives 0x2, 0x80, then 0x202e.
    code = code << 6 | (byte(i) & 0x3fu);
  }
  // least catches overlong forms: e0 80 af decodes to 0x2f, below 0x800.
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

char32_t code_point(std::string_view character) noexcept {
  // char may be signed, so the mask drops the sign bits that the cast would spread.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(character[i]) & 0xffu; };
  switch (character.size()) {
  case 1: return byte(0);
  case 2: return (byte(0) & 0x1fu) << 6 | (byte(1) & 0x3fu);
  case 3: return (byte(0) & 0x0fu) << 12 | (byte(1) & 0x3fu) << 6 | (byte(2) & 0x3fu);
  default:
    return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3fu) << 12 | (byte(2) & 0x3fu) << 6 |
           (byte(3) & 0x3fu);
  }
}

bool is_hidden_character(std::string_view character) noexcept {
  // ASCII controls are left to next_shown_piece, which tests single bytes itself.
  if (character.size() < 2) return false;
  const char32_t c = code_point(character);
  // The C1 controls; then the bidi embeddings, overrides, isolates and marks, the zero-width
  // characters and the line and paragraph separators, which some terminals take for a new
  // line. With them a name could show as another, or a line as two.
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

std::string_view next_shown_piece(std::string_view text, ShownPiece& room,
                                  std::size_t& consumed) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[0]);
  // The backslash is escaped too, so a literal "\n" in the text cannot pass for an escaped line
  // feed.
  if (c == '\\' || c == '\n' || c == '\t' || c == '\r') {
    room[0] = '\\';
    room[1] = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
    consumed = 1;
    return {room.data(), 2};
  }
  const std::size_t length = utf8_char_length(text);
  const bool control =
      length == 1 ? c < 0x20 || c == 0x7f : is_hidden_character(text.substr(0, length));
  if (length != 0 && !control) {
    consumed = length;
    return text.substr(0, length);
  }
  // A control is escaped byte by byte, and so is a byte that begins no character.
  consumed = length == 0 ? 1 : length;
  // Four characters per byte, so a four-byte character just fills room. A bad byte is consumed
  // alone, and a valid character right after it is still recognised.
  for (std::size_t k = 0; k < consumed; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    room[4 * k] = '\\';
    room[4 * k + 1] = 'x';
    room[4 * k + 2] = kHex[b >> 4];
    room[4 * k + 3] = kHex[b & 0xfu];
  }
  return {room.data(), 4 * consumed};
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ShownPiece room;
  // consumed is at least 1, so the loop ends; each piece is appended before the next call
  // overwrites room.
  for (std::size_t i = 0, consumed = 0; i < text.size(); i += consumed)
    out += next_shown_piece(text.substr(i), room, consumed);
  return out;
}

} // namespace vemo::tools
