// The store root and every path in the store: the only place that joins path components.
#include "platform/paths.hpp"

#include <cstring>

#include "api/errors.hpp"
#include "platform/text.hpp"

namespace vemo {

// Prefix of the paths built from a service name. Static storage starts it zeroed, so the first
// byte alone tells root_is_set whether a root has been stored.
char g_mock_root[kPathSize];

bool root_is_set() noexcept { return g_mock_root[0] != '\0'; }

bool service_dir(Path& out, const char* name) noexcept {
  // format_truncated yields true when the whole text fitted, so cut is its inverse.
  out.cut = !format_truncated(out.s, "%s/%s", g_mock_root, name);
  return !out.cut;
}

bool service_file(Path& out, const char* name, const char* file) noexcept {
  out.cut = !format_truncated(out.s, "%s/%s/%s", g_mock_root, name, file);
  return !out.cut;
}

bool param_file(Path& out, const char* name, const char* param) noexcept {
  // With the default root, "web" and "AppThrottle" give
  // /tmp/valdorin_vemo_mock/web/params/AppThrottle.
  out.cut = !format_truncated(out.s, "%s/%s/%s/%s", g_mock_root, name, file::kParamsDir, param);
  return !out.cut;
}

bool child_path(Path& out, const char* dir, const char* entry) noexcept {
  out.cut = !format_truncated(out.s, "%s/%s", dir, entry);
  return !out.cut;
}

bool is_valid_service_name(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strchr(name, '/') != nullptr) return false;
  // "." would resolve to the root itself and ".." to its parent, so vemo_plat_remove would walk
  // far more than one service.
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
  set_error("store root is not set: call vemo_init first");
  return false;
}

bool check_service_name(const char* name) noexcept {
  if (!check_store_ready()) return false;
  // Null is split off because the message below prints the name; an empty name goes on to that
  // message and shows as "".
  if (name == nullptr) {
    set_error("service_name is required");
    return false;
  }
  if (!is_valid_service_name(name)) {
    set_error("invalid service name: \"%s\"", name);
    return false;
  }
  return true;
}

int param_path(Path& out, const char* name, const char* param) noexcept {
  // A null name fails here too, so callers pass theirs on untested; out is then left untouched.
  if (!is_valid_param_name(param)) {
    set_error("invalid parameter name");
    return -1;
  }
  param_file(out, name, param);
  return 0;
}

} // namespace vemo
