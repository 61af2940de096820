// Fuzz target for the decimal parsing of the store's numbers, on the input as a C string.
// Checked against models written digit by digit: parse_int_at reads what strtol reads
// (white space, a sign, digits), clamped to the int range, moves past exactly that and touches
// nothing without digits; parse_int is its value or 0; parse_pid accepts exactly a plain
// decimal of 1 to INT_MAX (digits only), whose value it is; parse_u64 reads as strtoull does.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/foundation/text.hpp"

namespace {

using vemo::fuzz::is_c_space;
using vemo::fuzz::is_digit;
using vemo::fuzz::require;

constexpr int kPoison = 0x5a5a5a5a;

struct Decimal {
  bool found;      // a digit after the white space and the sign
  std::size_t end; // just past the last digit
  bool negative;
  bool over_int;                // the magnitude passes INT_MAX
  bool over_u64;                // the magnitude passes ULLONG_MAX
  unsigned long long magnitude; // meaningful when not over_u64
};

Decimal read_decimal(const std::string& text) {
  Decimal d{};
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i]))
    ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  if (i >= text.size() || !is_digit(text[i])) return d;
  d.found = true;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const auto digit = static_cast<unsigned long long>(text[i] - '0');
    if (!d.over_u64 && d.magnitude > (ULLONG_MAX - digit) / 10) d.over_u64 = true;
    if (!d.over_u64) d.magnitude = d.magnitude * 10 + digit;
  }
  d.end = i;
  d.over_int = d.over_u64 || d.magnitude > static_cast<unsigned long long>(INT_MAX);
  return d;
}

int clamped_int(const Decimal& d) {
  if (d.negative) {
    if (d.over_u64 || d.magnitude > static_cast<unsigned long long>(INT_MAX) + 1) return INT_MIN;
    return static_cast<int>(-static_cast<long long>(d.magnitude));
  }
  return d.over_int ? INT_MAX : static_cast<int>(d.magnitude);
}

// strtoull: a value past the range is ULLONG_MAX, a negative one wraps.
unsigned long long as_strtoull(const Decimal& d) {
  if (!d.found) return 0;
  if (d.over_u64) return ULLONG_MAX;
  return d.negative ? 0 - d.magnitude : d.magnitude;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = vemo::fuzz::c_string(data, size);
  const char* const text = input.c_str();
  const Decimal d = read_decimal(input);

  const char* p = text;
  int value = kPoison;
  const bool found = vemo::parse_int_at(p, value);
  require(found == d.found, "parse_int_at found digits unlike strtol");
  if (found) {
    require(p == text + d.end, "parse_int_at did not stop after the last digit");
    require(value == clamped_int(d), "parse_int_at read another value");
  } else {
    require(p == text, "parse_int_at moved without digits");
    require(value == kPoison, "parse_int_at wrote a value without digits");
  }
  require(vemo::parse_int(text) == (d.found ? clamped_int(d) : 0), "parse_int differs");

  // A pid: digits alone, from the first byte to the last, of 1 to INT_MAX.
  const bool plain = !input.empty() && d.found && d.end == input.size() && is_digit(input[0]);
  const bool pid_ok = plain && !d.over_int && d.magnitude >= 1;
  const int pid = vemo::parse_pid(text);
  require(pid == (pid_ok ? static_cast<int>(d.magnitude) : -1), "parse_pid differs");
  if (pid_ok) {
    // Its decimal is the text without leading zeros.
    char back[16];
    (void)std::snprintf(back, sizeof back, "%d", pid);
    require(input.substr(input.find_first_not_of('0')) == back, "parse_pid read another number");
  }

  require(vemo::parse_u64(text) == as_strtoull(d), "parse_u64 differs from strtoull");
  return 0;
}
