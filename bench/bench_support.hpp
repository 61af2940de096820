// Shared pieces of the benchmarks: a scratch store, and telling when a child has exec'd.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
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

// A small number kept in a file of the store (a pid, a status), read through the file system
// only; -1 when the file is missing or holds no number.
inline int read_number_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  (void)::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* end = nullptr;
  const long v = std::strtol(buf, &end, 10);
  return end == buf || v < 0 || v > 0x7fffffff ? -1 : static_cast<int>(v);
}

// The pid a service's start recorded in the store at root.
inline int service_pid(const std::string& root, const char* name) {
  return read_number_file(root + "/" + name + "/pid");
}

} // namespace vemo::bench
