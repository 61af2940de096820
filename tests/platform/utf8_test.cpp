// The repair of text that is not UTF-8, as the reports write it.
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/utf8.hpp"

namespace vemo::test {
namespace {

// Runs each row of one table through repair_utf8 twice: first with an empty output, which only
// measures, then with a buffer that takes the bytes. Both calls must report the same size and
// changed flag, and the written bytes must match the row's want. A last call with a buffer one
// byte short must write nothing.
const std::string kFffd = "\xEF\xBF\xBD";

// A sequence that starts validly and then stops is one replacement: E2 82 before z gives one. A
// byte that cannot follow its lead does not join it: 80 may not follow E0, so E0 80 AF gives
// three.
TEST(Utf8Repair, EachIllFormedPartBecomesOneReplacementAndACutCharacterGoes) {
  const struct {
    const char* label;
    std::string text;
    // True when the text may have been cut off inside a character: an unfinished but so far valid
    // last character is then dropped instead of replaced.
    bool cut;
    std::string want;
  } cases[] = {
      {"empty", "", false, ""},
      {"ASCII", "plain text\t~", false, "plain text\t~"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!", false,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!"},
      {"the edges of each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80",
       false, "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"},
      {"U+D7FF and U+E000 beside the surrogates", "\xED\x9F\xBF\xEE\x80\x80", false,
       "\xED\x9F\xBF\xEE\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", false, "\xF4\x8F\xBF\xBF"},
      {"a whole character at a cut end stays", "ab\xE2\x82\xAC", true, "ab\xE2\x82\xAC"},
      {"stray continuation bytes, one each", "a\x80\xBF!", false, "a" + kFffd + kFffd + "!"},
      {"overlong two bytes", "\xC0\xAF\xC1\xBF", false, kFffd + kFffd + kFffd + kFffd},
      {"overlong three bytes", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, kFffd + kFffd + kFffd + kFffd},
      {"surrogates D800 and DFFF", "\xED\xA0\x80x\xED\xBF\xBF", false,
       kFffd + kFffd + kFffd + "x" + kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"lead bytes F5 to FF", "\xF5\xF8\xFE\xFF", false, kFffd + kFffd + kFffd + kFffd},
      {"a character ending too soon mid-text is one replacement", "a\xE2\x82z\xF0\x9F\x98 ", false,
       "a" + kFffd + "z" + kFffd + " "},
      {"a lead byte before another lead", "\xE2\xC3\xA9", false, kFffd + "\xC3\xA9"},
      {"the same at a cut end goes", "ab\xF0\x9F\x98", true, "ab"},
      {"a lone lead byte at a cut end goes", "ab\xE2", true, "ab"},
      {"an end too soon is replaced without a cut", "ab\xF0\x9F\x98", false, "ab" + kFffd},
      {"only the last character goes at a cut", "\xE2\x82z\xE2\x82", true, kFffd + "z"},
      {"a stray byte at a cut end is replaced", "ab\x80", true, "ab" + kFffd},
      {"an overlong start at a cut end is replaced", "ab\xE0\x80", true, "ab" + kFffd + kFffd},
      {"a surrogate start at a cut end is replaced", "ab\xED\xA0", true, "ab" + kFffd + kFffd},
      {"an invalid lead at a cut end is replaced", "ab\xC1", true, "ab" + kFffd},
      {"a NUL byte is text", std::string("a\0b", 3), false, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Utf8Repair measured = repair_utf8(c.text, c.cut, {});
    EXPECT_EQ(c.want.size(), measured.size);
    // Unchanged means the result is the text's own first bytes, so the caller needs no copy.
    const bool unchanged = c.text.compare(0, c.want.size(), c.want) == 0;
    // Dropping a cut tail is not a change: ab F0 9F 98 becomes ab, size 2, with changed false.
    EXPECT_EQ(!unchanged, measured.changed);
    // The worst case is one three-byte replacement per input byte: C0 AF C1 BF grows from 4 bytes
    // to 12.
    EXPECT_LE(measured.size, 3 * c.text.size());

    // The two spare characters must survive, which shows that nothing, not even a terminating NUL,
    // is written past the measured size.
    std::string out(measured.size + 2, '#');
    const Utf8Repair written = repair_utf8(c.text, c.cut, out);
    EXPECT_EQ(measured.size, written.size);
    EXPECT_EQ(measured.changed, written.changed);
    EXPECT_EQ(c.want + "##", out);

    if (measured.size > 0) { // too small an out is left alone
      // The size check above also keeps this subtraction from wrapping round for an empty result.
      std::string small(measured.size - 1, '#');
      (void)repair_utf8(c.text, c.cut, small);
      EXPECT_EQ(std::string(measured.size - 1, '#'), small);
    }
  }
}

} // namespace
} // namespace vemo::test
