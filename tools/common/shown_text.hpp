// The one rule by which vemoctl and vemod show text that is not their own (service names, paths,
// parameters, the library's messages) to people, on a terminal or in a journal.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::tools {

// Text as people are shown it, so that it can neither drive a terminal nor forge a line, nor
// show as some other text: a line feed, tab or carriage return is written "\n", "\t" or "\r", a
// backslash "\\", and every other control character, DEL, C1 control (U+0080 to U+009F),
// invisible character that reorders or hides text (the bidi controls U+061C, U+200E, U+200F,
// U+202A to U+202E and U+2066 to U+2069, the zero-width characters U+200B to U+200D, U+2060 to
// U+2065 and U+FEFF, and the separators U+2028 and U+2029) and byte that is no part of a UTF-8
// character as "\x" and two lower-case hex digits per byte. Everything else is kept.
std::string shown(std::string_view text);

// Room for one piece of shown text: the escape of a character of at most four bytes.
using ShownPiece = std::array<char, 16>;

// The first piece of shown(text), for a text that is not empty: the character at its start as
// it is (a view into text), or its escape, written into room. consumed is set to the bytes of
// text that the piece stands for.
std::string_view next_shown_piece(std::string_view text, ShownPiece& room,
                                  std::size_t& consumed) noexcept;

// The length of the UTF-8 character at the start of text: 0 when text does not begin with one
// (a stray continuation byte, an overlong form, a surrogate, a cut sequence), 1 for ASCII.
std::size_t utf8_char_length(std::string_view text) noexcept;

// The code point of a character that utf8_char_length accepted.
char32_t code_point(std::string_view character) noexcept;

// Whether a character of more than one byte is one that shown escapes: a C1 control or one of
// the invisible characters.
bool is_hidden_character(std::string_view character) noexcept;

} // namespace vemo::tools
