// Fuzz target for the pid identity record, on the input as a .pid-identity file of those bytes
// reads (at most 79 bytes, trailing CR and LF removed, to the first NUL). Checked: a record is
// accepted exactly when it is 36 bytes without a blank, one blank and only decimal digits
// (at least one) up to its end, of a value that fits 64 bits; an accepted one gives that boot
// id and that count; and it formats back to the same record (without leading zeros), which
// parses to the same identity.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/foundation/process.hpp"

namespace {

using vemo::fuzz::is_digit;
using vemo::fuzz::require;

constexpr std::size_t kBootIdLen = 36;
constexpr const char* kU64Max = "18446744073709551615";

struct Model {
  bool ok;
  std::string boot_id;
  std::string digits; // without leading zeros, "0" for zero
  unsigned long long ticks;
};

Model model(const std::string& text) {
  Model m{};
  if (text.size() < kBootIdLen + 2 || text[kBootIdLen] != ' ') return m;
  if (text.find(' ') != kBootIdLen) return m;
  const std::string digits = text.substr(kBootIdLen + 1);
  for (const char c : digits)
    if (!is_digit(c)) return m;
  const std::size_t first = digits.find_first_not_of('0');
  m.digits = first == std::string::npos ? "0" : digits.substr(first);
  const std::string max = kU64Max;
  if (m.digits.size() > max.size() || (m.digits.size() == max.size() && m.digits > max)) return m;
  for (const char c : m.digits)
    m.ticks = m.ticks * 10 + static_cast<unsigned long long>(c - '0');
  m.boot_id = text.substr(0, kBootIdLen);
  m.ok = true;
  return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = vemo::fuzz::stored_text(data, size, vemo::kIdentityTextSize);

  vemo::ProcessIdentity id{};
  const bool ok = vemo::parse_identity(text.c_str(), id);
  const Model want = model(text);
  require(ok == want.ok, "accepted or refused unlike the record's form");
  if (!ok) return 0;
  require(std::strlen(id.boot_id) == kBootIdLen && want.boot_id == id.boot_id, "another boot id");
  require(id.start_ticks == want.ticks, "another start time");
  require(vemo::same_identity(id, id), "an identity unlike itself");

  char formatted[vemo::kIdentityTextSize];
  vemo::format_identity(id, formatted);
  const std::size_t len = std::strlen(formatted);
  require(len > 0 && formatted[len - 1] == '\n', "a record without its line feed");
  const std::string reread = vemo::fuzz::stored_text(
      reinterpret_cast<const std::uint8_t*>(formatted), len, vemo::kIdentityTextSize);
  require(reread == want.boot_id + " " + want.digits, "formats to another record");
  vemo::ProcessIdentity again{};
  require(vemo::parse_identity(reread.c_str(), again), "a formatted record was refused");
  require(vemo::same_identity(id, again), "a formatted record reads as another identity");
  return 0;
}
