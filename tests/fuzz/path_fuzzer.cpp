// Fuzz target for the program search over PATH. The input is the program name, then
// optionally a NUL and the PATH value (no NUL: PATH unset). Checked, as execvp searches: an
// empty name yields no candidate; a name with a "/" is the one candidate, as it is; a bare
// name yields one candidate per PATH entry, in order, "<dir>/<name>" or the name alone for an
// empty entry (the working directory), and never any other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/ops/launch.hpp"

namespace {

using vemo::fuzz::require;

std::vector<std::string> model(const std::string& exe, const std::string& path) {
  if (exe.empty()) return {};
  if (exe.find('/') != std::string::npos) return {exe};
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t colon = path.find(':', pos);
    const std::string dir =
        path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    out.push_back(dir.empty() ? exe : dir + "/" + exe);
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vemo::fuzz::TwoParts parts = vemo::fuzz::two_parts(data, size);
  const std::string& exe = parts.first;
  const char* search_path = parts.has_second ? parts.second.c_str() : nullptr;

  vemo::ExecCandidates candidates;
  require(candidates.build(exe.c_str(), search_path), "build failed");

  const int count = candidates.count();
  require(count >= 0, "a negative count");
  char* const* names = candidates.names();
  require(count == 0 || names != nullptr, "candidates without an array");
  std::vector<std::string> got;
  for (int i = 0; i < count; ++i)
    got.emplace_back(names[i]);

  const std::vector<std::string> want =
      model(exe, search_path == nullptr ? vemo::kDefaultSearchPath : search_path);
  require(got == want, "differs from execvp's search");
  if (exe.find('/') != std::string::npos)
    require(names[0] == exe.c_str(), "a name with a slash was copied, not used as it is");
  for (const std::string& name : got)
    require(name.size() >= exe.size() &&
                name.compare(name.size() - exe.size(), exe.size(), exe) == 0,
            "a candidate that does not end in the name");
  return 0;
}
