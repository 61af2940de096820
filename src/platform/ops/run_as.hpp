// Whom a service's process runs as and within which limits: the stored account turned into a
// uid, a gid and groups, and the limit parameters parsed, all in the parent, so that the child
// has nothing left to do but system calls.
#pragma once

#include <cstddef>

#include <sys/resource.h>
#include <sys/types.h>

#include "platform/foundation/store.hpp"

namespace vemo {

namespace param {
inline constexpr const char* kAppLimitNOFILE = "AppLimitNOFILE"; // N, SOFT:HARD or infinity
inline constexpr const char* kAppLimitNPROC = "AppLimitNPROC";
inline constexpr const char* kAppLimitCORE = "AppLimitCORE";
inline constexpr const char* kAppLimitAS = "AppLimitAS";
inline constexpr const char* kAppLimitCPU = "AppLimitCPU";
inline constexpr const char* kAppNice = "AppNice";                     // -20 .. 19
inline constexpr const char* kAppOOMScoreAdjust = "AppOOMScoreAdjust"; // -1000 .. 1000
inline constexpr const char* kAppUMask = "AppUMask";                   // octal, 0 .. 0777
} // namespace param

// The store-wide setting: a file of the store root naming the Linux user that LocalService
// and NetworkService run as under root; "nobody" when it is missing or empty.
inline constexpr const char* kUnprivilegedAccountFile = ".unprivileged_account";
inline constexpr const char* kDefaultUnprivilegedUser = "nobody";

// The limits a child can be given, in the order the child sets them.
inline constexpr int kRlimitCount = 5;
struct RlimitParam {
  const char* param;
  int resource;
};
inline constexpr RlimitParam kRlimitParams[kRlimitCount] = {
    {param::kAppLimitNOFILE, RLIMIT_NOFILE}, {param::kAppLimitNPROC, RLIMIT_NPROC},
    {param::kAppLimitCORE, RLIMIT_CORE},     {param::kAppLimitAS, RLIMIT_AS},
    {param::kAppLimitCPU, RLIMIT_CPU},
};
// What the child reports as the setting it could not apply: an index of kRlimitParams, or one
// of these.
inline constexpr int kSettingNice = kRlimitCount;
inline constexpr int kSettingOOMScoreAdjust = kRlimitCount + 1;

// The parameter a child reports it could not apply (kRlimitParams' index, or kSetting*).
[[nodiscard]] const char* setting_name(int setting) noexcept;

// The parsers behind the parameters, for the start and for vemoctl's checks alike. Each is
// false for any text that is not wholly its form; the numbers are decimal.
// N (soft and hard), SOFT:HARD, "infinity" in place of any number; soft not above hard.
[[nodiscard]] bool parse_rlimit(const char* text, rlimit& out) noexcept;
[[nodiscard]] bool parse_nice(const char* text, int& out) noexcept;
[[nodiscard]] bool parse_oom_score_adjust(const char* text, int& out) noexcept;
[[nodiscard]] bool parse_umask(const char* text, mode_t& out) noexcept;
// Whether value is one that param may take: true for a parameter that is none of those
// above; false with "PARAM ... : VALUE" (VEMO_ERR_INVALID_ARGUMENT) otherwise.
[[nodiscard]] bool check_setting_value(const char* param, const char* value) noexcept;

// Everything a child is to apply before exec beyond what spawn_child always did.
struct ChildSetup {
  ChildSetup() noexcept = default;
  ChildSetup(const ChildSetup&) = delete;
  ChildSetup& operator=(const ChildSetup&) = delete;
  ~ChildSetup();

  bool limit_set[kRlimitCount] = {};
  rlimit limits[kRlimitCount] = {};
  bool nice_set = false;
  int nice = 0;
  bool oom_set = false;
  char oom_text[16] = ""; // what is written to /proc/self/oom_score_adj
  std::size_t oom_len = 0;
  bool umask_set = false;
  mode_t umask = 0;

  // The switch of identity: setgroups, setgid, setuid, in that order. Off: the caller's.
  bool switch_ids = false;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t* groups = nullptr; // malloc'd, n_groups of them
  int n_groups = 0;
  char user[256] = ""; // the Linux user, for messages
  // HOME, USER, LOGNAME and SHELL of the user, as lines, followed by AppEnvironmentExtra so
  // that the service's own lines win; null without a switch.
  char* env = nullptr;

  // Whether anything is asked at all.
  [[nodiscard]] bool any() const noexcept;
  // AppLimitNOFILE is set: it wins over the start's open_files.
  [[nodiscard]] bool sets_open_files() const noexcept { return limit_set[0]; }
};

// Reads the limit parameters of the service into setup; -1 with "cannot use PARAM VALUE: ..."
// and nothing launched when a stored value does not parse.
int load_child_limits(const ServiceDir& dir, ChildSetup& setup) noexcept;

// Turns the service's stored account into the identity its process gets, by the rules of a
// start that honours accounts (README, "Accounts"): -1 with the reason when the account names
// no user or the caller may not run as it. env_extra is the service's AppEnvironmentExtra.
int resolve_child_account(const ServiceDir& dir, const char* env_extra,
                          ChildSetup& setup) noexcept;

// The process-wide setting of vemo_set_start_as_account.
[[nodiscard]] bool start_as_account() noexcept;

} // namespace vemo
