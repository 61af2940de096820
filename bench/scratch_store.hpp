// A store root of its own for a benchmark: made in the temporary directory, with the library
// initialised on it, and removed afterwards; the earlier root, if any, comes back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "vemo/vemo.h"

namespace vemo::bench {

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

} // namespace vemo::bench
