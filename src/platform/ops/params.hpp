// The named parameters that the library itself reads or writes, and their defaults.
#pragma once

namespace vemo {

namespace param {
inline constexpr const char* kApplication = "Application";     // replaces exe_path when set
inline constexpr const char* kAppParameters = "AppParameters"; // replaces app_args when set
inline constexpr const char* kAppArgv = "AppArgv";             // argv, a line each; replaces both
inline constexpr const char* kAppDirectory = "AppDirectory";   // the working directory
inline constexpr const char* kAppStdout = "AppStdout";         // log of standard output
inline constexpr const char* kAppStderr = "AppStderr";         // log of standard error
inline constexpr const char* kAppEnvironmentExtra = "AppEnvironmentExtra"; // NAME=VALUE lines
inline constexpr const char* kAppThrottle = "AppThrottle";       // base restart delay, ms
inline constexpr const char* kAppRotateFiles = "AppRotateFiles"; // rotate logs before a launch
inline constexpr const char* kAppRotateBytes = "AppRotateBytes"; // size that rotates a log
inline constexpr const char* kAppProcessGroup = "AppProcessGroup"; // "1": signal the group
} // namespace param

inline constexpr int kDefaultThrottleMs = 1500;
inline constexpr int kDefaultRotateFiles = 0;
inline constexpr unsigned long long kDefaultRotateBytes = 10485760;
// The grace between SIGTERM and SIGKILL of a stop that names none.
inline constexpr int kDefaultGraceMs = 5000;

} // namespace vemo
