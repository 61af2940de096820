// Fuzz target for the recovery line, on the input as a recovery file of those bytes reads (at
// most 127 bytes, trailing CR and LF removed, to the first NUL). Checked: the line is accepted
// exactly when it starts with four decimals as "%d" reads them (white space, a sign, digits),
// each then clamped to the int range, whatever follows the fourth; a refused line gives four
// zeros; and the values read, written back in the form the library writes, read back the same.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/ops/settings.hpp"

namespace {

using vemo::fuzz::is_c_space;
using vemo::fuzz::is_digit;
using vemo::fuzz::require;

constexpr std::size_t kRecoveryBufSize = 128; // as the recovery file is read
constexpr int kPoison = 0x5a5a5a5a;

// One decimal at pos, as strtol reads it, clamped; false without digits.
bool model_number(const std::string& text, std::size_t& pos, int& out) {
  std::size_t i = pos;
  while (i < text.size() && is_c_space(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !is_digit(text[i])) return false;
  long long magnitude = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1)
      magnitude = static_cast<long long>(INT_MAX) + 1;
  }
  const long long v = negative ? -magnitude : magnitude;
  out = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  pos = i;
  return true;
}

bool model(const std::string& text, int (&values)[4]) {
  std::size_t pos = 0;
  for (int& v : values)
    if (!model_number(text, pos, v)) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line = vemo::fuzz::stored_text(data, size, kRecoveryBufSize);

  int values[4] = {kPoison, kPoison, kPoison, kPoison};
  const bool ok = vemo::parse_recovery(line.c_str(), values);

  int want[4] = {};
  const bool want_ok = model(line, want);
  require(ok == want_ok, "accepted or refused unlike \"%d\" would");
  for (int i = 0; i < 4; ++i)
    require(values[i] == (ok ? want[i] : 0),
            ok ? "a value unlike the model" : "a refused line left a value");

  // Written in the form vemo_plat_set_recovery writes, the values read back the same.
  char written[kRecoveryBufSize];
  const int n = std::snprintf(written, sizeof written, "%d %d %d %d\n", values[0], values[1],
                              values[2], values[3]);
  require(n > 0 && static_cast<std::size_t>(n) < sizeof written, "a line that does not fit");
  const std::string reread = vemo::fuzz::stored_text(reinterpret_cast<const std::uint8_t*>(written),
                                                     static_cast<std::size_t>(n), kRecoveryBufSize);
  int again[4] = {kPoison, kPoison, kPoison, kPoison};
  require(vemo::parse_recovery(reread.c_str(), again), "a written line was refused");
  for (int i = 0; i < 4; ++i)
    require(again[i] == values[i], "a written line reads back otherwise");
  return 0;
}
