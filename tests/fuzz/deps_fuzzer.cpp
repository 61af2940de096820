// Fuzz target for dependency normalisation: the result stays inside its buffer, is
// NUL-terminated, holds no empty entry, loses exactly one CR per line, never exceeds 4095
// bytes, and equals a plain model of the same rule.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/ops/identity.hpp"

namespace {

constexpr std::size_t kMax = vemo::kDependenciesBufSize - 1;
constexpr std::size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "dependency normalisation: %s\n", what);
  std::abort();
}

// The rule written the obvious way, with strings.
std::string model(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + line.size();
    if (grown > kMax) break;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Each input line as the rule keeps it, for the line-by-line check.
std::vector<std::string> kept_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The library takes a C string: the input ends at its first NUL, as a caller's would.
  std::string input(reinterpret_cast<const char*>(data), size);
  input.resize(std::strlen(input.c_str()));

  // Guard bytes after the buffer catch a write past it even without a sanitizer.
  std::vector<unsigned char> region(vemo::kDependenciesBufSize + kGuard, kGuardByte);
  char* out = reinterpret_cast<char*>(region.data());
  const std::size_t n = vemo::normalize_dependencies(
      input.c_str(), std::span<char, vemo::kDependenciesBufSize>(out, vemo::kDependenciesBufSize));
  for (std::size_t i = vemo::kDependenciesBufSize; i < region.size(); ++i)
    check(region[i] == kGuardByte, "wrote past the buffer");
  check(n <= kMax, "longer than 4095 bytes");
  check(out[n] == '\0', "not NUL-terminated at its length");
  check(std::strlen(out) == n, "a NUL inside the result");

  const std::string result(out, n);
  check(result.empty() || (result.front() != '\n' && result.back() != '\n'),
        "an empty first or last entry");
  check(result.find("\n\n") == std::string::npos, "an empty entry");

  // Every entry is the next kept input line: same order, one CR removed, nothing skipped
  // before the cut.
  const std::vector<std::string> lines = kept_lines(input);
  std::size_t entry = 0, pos = 0;
  while (pos < result.size()) {
    const std::size_t nl = result.find('\n', pos);
    const std::string got =
        result.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? result.size() : nl + 1;
    check(entry < lines.size() && got == lines[entry], "an entry that is not the next line");
    ++entry;
  }
  if (entry < lines.size())
    check(n + (n == 0 ? 0 : 1) + lines[entry].size() > kMax, "stopped before a line that fits");

  check(result == model(input), "differs from the model");
  return 0;
}
