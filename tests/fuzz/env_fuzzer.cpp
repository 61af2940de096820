// Fuzz target for the extra environment lines (AppEnvironmentExtra) applied to an inherited
// environment. The input is the extra text, then optionally a NUL and the base environment as
// lines (a NUL with nothing after it: a host with no environment array at all; no NUL: a small
// fixed base). Checked: the result is a null-terminated array equal to a model of setenv with
// overwrite applied line by line; every entry from a line has a non-empty name, its "=", and no
// trailing CR or blank, and is at most 4095 bytes; the base is never written; and get() finds
// what getenv would find in the child.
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

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// The entry that names the variable: "NAME=" at its start.
bool names(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// setenv(NAME, VALUE, 1) for each line, written the obvious way.
std::vector<std::string> model(std::vector<std::string> env, const std::string& extra) {
  if (extra.empty()) return env;
  for (std::string line : split_lines(extra)) {
    if (line.empty() || line.size() >= vemo::kEnvLineSize) continue;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    bool replaced = false;
    for (std::string& entry : env) {
      if (!names(entry, name)) continue;
      entry = line;
      replaced = true;
      break;
    }
    if (!replaced) env.push_back(line);
  }
  return env;
}

const char* model_get(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env)
    if (names(entry, name)) return entry.c_str() + name.size() + 1;
  return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vemo::fuzz::TwoParts parts = vemo::fuzz::two_parts(data, size);
  const std::string& extra = parts.first;

  std::vector<std::string> base_text;
  if (!parts.has_second)
    base_text = {"PATH=/usr/bin:/bin", "HOME=/root", "A=1", "A=shadowed", "NOEQUALS"};
  else if (!parts.second.empty())
    base_text = split_lines(parts.second);
  const bool null_base = parts.has_second && parts.second.empty();

  // The base as environ holds it: writable strings, a null at the end; and a copy to compare.
  std::vector<std::vector<char>> storage;
  for (const std::string& e : base_text)
    storage.emplace_back(e.c_str(), e.c_str() + e.size() + 1);
  std::vector<char*> base;
  for (auto& s : storage)
    base.push_back(s.data());
  base.push_back(nullptr);

  vemo::ChildEnv env;
  require(env.build(null_base ? nullptr : base.data(), extra.c_str()), "build failed");

  char* const* envp = env.envp();
  require(envp != nullptr, "a null environment");
  std::vector<std::string> got;
  for (char* const* e = envp; *e != nullptr; ++e)
    got.emplace_back(*e);
  if (extra.empty() && !null_base) require(envp == base.data(), "no extra lines, yet a copy");

  const std::vector<std::string> want = model(base_text, extra);
  require(got == want, "differs from setenv applied line by line");
  require(got.size() <= base_text.size() + split_lines(extra).size(), "more entries than lines");

  for (std::size_t i = 0; i < base_text.size(); ++i)
    require(std::strcmp(storage[i].data(), base_text[i].c_str()) == 0, "the base was written");

  // Each entry is the base's own string, or a line of the extra text.
  for (char* const* e = envp; *e != nullptr; ++e) {
    bool from_base = false;
    for (const char* b : base)
      from_base = from_base || (b != nullptr && b == *e);
    if (from_base) continue;
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    require(eq != std::string::npos && eq > 0, "an entry from a line without a name");
    require(entry.back() != '\r' && entry.back() != ' ', "an entry with a trailing CR or blank");
    require(entry.size() < vemo::kEnvLineSize, "an entry from a line of 4096 bytes or more");
  }

  std::vector<std::string> queries = {"PATH", "HOME", "A"};
  for (const std::string& entry : want) {
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) queries.push_back(entry.substr(0, eq));
  }
  for (const std::string& name : queries) {
    const char* value = env.get(name.c_str());
    const char* expected = model_get(want, name);
    require((value == nullptr) == (expected == nullptr) &&
                (value == nullptr || std::strcmp(value, expected) == 0),
            "get() differs from getenv in the child");
  }
  return 0;
}
