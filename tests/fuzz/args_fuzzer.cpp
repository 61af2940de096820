// Fuzz target for argument splitting, on the argument string as a launch prepares it (to its
// first NUL, cut at 4095 bytes): at most 62 tokens, each non-empty, free of blanks and tabs,
// in place and in order; the null after the last; the text changed only where a blank became
// a token's end; and the tokens are the string's first 62 blank-separated words.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/launch.hpp"

namespace {

using vemo::fuzz::require;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A word of the string: where it starts and how long it is.
struct Word {
  std::size_t at;
  std::size_t len;
};

std::vector<Word> words(const std::string& text) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i]))
      ++i;
    out.push_back({start, i - start});
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = vemo::fuzz::c_string(data, size);
  // On the heap, sized as the launch sizes them, so that a sanitizer sees either end.
  std::vector<char> buf(vemo::kArgsBufSize);
  (void)vemo::copy_truncated(buf, input);
  const std::string text(buf.data());
  require(text.size() <= vemo::kArgsBufSize - 1, "the argument string was not cut at 4095 bytes");

  char exe[] = "exe";
  char poison[] = "untouched";
  std::vector<char*> argv(vemo::kArgvEntries, poison);
  argv[0] = exe;
  const int n = vemo::split_args(buf.data(), argv.data());

  require(n >= 0 && n <= vemo::kMaxArgTokens, "more than 62 tokens");
  const auto count = static_cast<std::size_t>(n);
  require(argv[0] == exe, "argv[0] was changed");
  require(argv[count + 1] == nullptr, "no null after the last token");
  for (std::size_t i = count + 2; i < argv.size(); ++i)
    require(argv[i] == poison, "an entry after the null was written");

  const std::vector<Word> expected = words(text);
  const auto most = static_cast<std::size_t>(vemo::kMaxArgTokens);
  const std::size_t want = expected.size() < most ? expected.size() : most;
  require(count == want, "not the first 62 words");

  const char* const begin = buf.data();
  const char* const end = begin + text.size();
  const char* previous_end = begin;
  for (std::size_t i = 0; i < count; ++i) {
    const char* token = argv[i + 1];
    require(token >= previous_end && token < end, "a token outside the string or out of order");
    const std::size_t len = std::strlen(token);
    require(len > 0, "an empty token");
    require(std::strpbrk(token, " \t") == nullptr, "a blank inside a token");
    require(static_cast<std::size_t>(token - begin) == expected[i].at && len == expected[i].len,
            "a token that is not the next word in place");
    previous_end = token + len;
  }

  // Only blanks that end a token became NULs; every other byte is as it was, the NUL at the
  // string's end included.
  std::size_t cut = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (buf[k] == text[k]) continue;
    require(buf[k] == '\0' && is_blank(text[k]), "a byte other than a blank was changed");
    ++cut;
  }
  require(buf[text.size()] == '\0', "the string's end was moved");
  require(cut <= count, "more blanks cut than tokens");
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t after = expected[i].at + expected[i].len;
    require(after == text.size() || buf[after] == '\0', "a token that does not end in place");
  }
  return 0;
}
