// Shared pieces of the benchmarks: a scratch store, and telling when a child has exec'd.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "vemo/vemo.h"

namespace vemo::bench {

// A store root of its own for a benchmark: made in the temporary directory, with the library
// initialised on it, and removed afterwards; the earlier root, if any, comes back.
class ScratchStore {
public:
  ScratchStore() {
    if (const char* prev = std::getenv("VALDORIN_VEMO_MOCK_DIR")) previous_ = prev;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    vemo_cleanup();
    ::setenv("VALDORIN_VEMO_MOCK_DIR", root_.c_str(), 1);
    if (vemo_init() != 0) std::abort();
  }
  ~ScratchStore() {
    vemo_cleanup();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (previous_) {
      ::setenv("VALDORIN_VEMO_MOCK_DIR", previous_->c_str(), 1);
      (void)vemo_init();
    } else {
      ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
    }
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }

private:
  std::string root_;
  std::optional<std::string> previous_;
};

// One scratch store for the whole run of a benchmark program, removed at exit.
inline ScratchStore& shared_store() {
  static ScratchStore s;
  return s;
}

// True once the child has replaced itself with the program.
inline bool runs_program(int pid, const char* program) {
  char link[64];
  char target[256];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, program) == 0;
}

} // namespace vemo::bench
