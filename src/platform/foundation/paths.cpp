// The store root and the name rules.
#include "platform/foundation/paths.hpp"

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "platform/foundation/sys.hpp"

namespace vemo {

char g_mock_root[kPathSize];

namespace {

// Set while no other thread uses the library (vemo_init's contract); atomic so that a host
// that breaks the rule gets no data race, relaxed since nothing else is published with it.
std::atomic<int> g_root_fd{-1};
std::atomic<uid_t> g_root_owner{0};

} // namespace

int root_fd() noexcept { return g_root_fd.load(std::memory_order_relaxed); }

bool root_is_set() noexcept { return g_mock_root[0] != '\0' && root_fd() >= 0; }

void set_root(int fd) noexcept {
  struct stat st {};
  g_root_owner.store(fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_uid : 0, std::memory_order_relaxed);
  const int old = g_root_fd.exchange(fd, std::memory_order_relaxed);
  if (old >= 0) (void)::close(old);
}

void close_root() noexcept {
  const int old = g_root_fd.exchange(-1, std::memory_order_relaxed);
  if (old >= 0) (void)::close(old);
}

uid_t root_owner() noexcept { return g_root_owner.load(std::memory_order_relaxed); }

bool is_store_owner(uid_t uid) noexcept { return uid == 0 || uid == root_owner(); }

bool is_valid_service_name(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool is_valid_param_name(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool check_store_ready() noexcept {
  if (root_is_set()) return true;
  // Without a root every path would be relative to the working directory: refuse instead.
  set_error(VEMO_ERR_NOT_INITIALIZED, "store root is not set: call vemo_init first");
  return false;
}

bool check_service_name(const char* name) noexcept {
  if (!check_store_ready()) return false;
  if (name == nullptr) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "service_name is required");
    return false;
  }
  if (!is_valid_service_name(name)) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "invalid service name: \"%s\"", name);
    return false;
  }
  return true;
}

bool check_param_name(const char* param) noexcept {
  if (is_valid_param_name(param)) return true;
  set_error(VEMO_ERR_INVALID_ARGUMENT, "invalid parameter name");
  return false;
}

} // namespace vemo
