// The store root, the names of a service's files and the name rules.
#pragma once

#include <sys/types.h>

#include "core/limits.hpp"

namespace vemo {

// The store root as it was given, cut at 1023 bytes; for messages. Empty until
// vemo_plat_init has decided it.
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
// Beside pid: the boot id and start time of the process it names, so that a pid the system
// has since handed to another process is never taken for the service's.
inline constexpr const char* kPidIdentity = ".pid-identity";
// Beside pid while a dispatcher runs the service: the pid of the program its supervisor runs.
inline constexpr const char* kProgramPid = ".program-pid";
// Locked (flock) by every operation that changes a service's process or its record.
inline constexpr const char* kLock = ".lock";
// Locked by the log pump of a launch for as long as it copies, so that the next launch's pump
// waits for the last of the previous one's output.
inline constexpr const char* kLogPumpLock = ".log-pump.lock";
inline constexpr const char* kDelayed = "delayed";
inline constexpr const char* kRecovery = "recovery";
inline constexpr const char* kAccount = "account";
inline constexpr const char* kPasswordSet = "password_set";
inline constexpr const char* kDependencies = "dependencies";
inline constexpr const char* kParamsDir = "params";
} // namespace file

// Every store operation works relative to a descriptor of the root opened when the root was
// decided, so no store path is ever built (or cut) but for a message.
[[nodiscard]] int root_fd() noexcept;
[[nodiscard]] bool root_is_set() noexcept;
// Makes the open directory fd (owned from now on) the root, in place of the one held so far.
void set_root(int fd) noexcept;
// Forgets the root: no store operation works until the next set_root.
void close_root() noexcept;
// The owner of the root that set_root was given. A service directory, and every file read in it,
// counts only when it is this user's or root's: anyone else's could hold a program of theirs
// that we would run.
[[nodiscard]] uid_t root_owner() noexcept;
// Whether a file or directory of uid may be trusted in this store: the root's owner's or root's.
[[nodiscard]] bool is_store_owner(uid_t uid) noexcept;

// Non-empty, no "/", neither "." nor "..".
[[nodiscard]] bool is_valid_service_name(const char* name) noexcept;
// Non-empty, only A-Z a-z 0-9 "-" "." "_".
[[nodiscard]] bool is_valid_param_name(const char* name) noexcept;

// What every back-end operation checks before it touches the store: a root has been set and
// the service name follows the rule. Sets the message and returns false otherwise.
[[nodiscard]] bool check_service_name(const char* name) noexcept;
// The root check alone, for operations that take no service name.
[[nodiscard]] bool check_store_ready() noexcept;
// The parameter name rule; "invalid parameter name" when it fails.
[[nodiscard]] bool check_param_name(const char* param) noexcept;

} // namespace vemo
