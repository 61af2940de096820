// The store root and every path in the store: the only place that joins path components.
#pragma once

#include "platform/limits.hpp"

namespace vemo {

// The store root, decided by vemo_plat_init; empty until then.
extern char g_mock_root[kPathSize];

inline constexpr const char* kRootEnvVar = "VALDORIN_VEMO_MOCK_DIR";
inline constexpr const char* kDefaultRoot = "/tmp/valdorin_vemo_mock";

// Names of the files in a service directory.
namespace file {
inline constexpr const char* kExePath = "exe_path";
inline constexpr const char* kAppArgs = "app_args";
inline constexpr const char* kDisplayName = "display_name";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kStartType = "start_type";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kPid = "pid";
inline constexpr const char* kDelayed = "delayed";
inline constexpr const char* kRecovery = "recovery";
inline constexpr const char* kAccount = "account";
inline constexpr const char* kPasswordSet = "password_set";
inline constexpr const char* kDependencies = "dependencies";
inline constexpr const char* kParamsDir = "params";
} // namespace file

// A store path in a fixed buffer; longer paths are cut at 1023 bytes.
struct Path {
  char s[kPathSize];
  bool cut;
  [[nodiscard]] const char* c_str() const noexcept { return s; }
};

[[nodiscard]] bool root_is_set() noexcept;

// <root>/<name>. Each builder returns false when the path had to be cut.
bool service_dir(Path& out, const char* name) noexcept;
// <root>/<name>/<file>
bool service_file(Path& out, const char* name, const char* file) noexcept;
// <root>/<name>/params/<param>, without testing the parameter name.
bool param_file(Path& out, const char* name, const char* param) noexcept;
// <dir>/<entry>, for walking a directory listing.
bool child_path(Path& out, const char* dir, const char* entry) noexcept;

// Non-empty, no "/", neither "." nor "..".
[[nodiscard]] bool is_valid_service_name(const char* name) noexcept;
// Non-empty, only A-Z a-z 0-9 "-" "." "_".
[[nodiscard]] bool is_valid_param_name(const char* name) noexcept;

// What every back-end operation checks before it touches the store: a root has been set and
// the service name follows the rule. Sets the message and returns false otherwise.
[[nodiscard]] bool check_service_name(const char* name) noexcept;
// The root check alone, for operations that take no service name.
[[nodiscard]] bool check_store_ready() noexcept;

// Applies the parameter name rule and builds the parameter's path; -1 with
// "invalid parameter name" when the name fails the rule.
int param_path(Path& out, const char* name, const char* param) noexcept;

} // namespace vemo
