// Whom a service's process runs as and within which limits, decided in the parent.
#include "platform/ops/run_as.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/limits.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/identity.hpp"
#include "vemo/vemo.h"

namespace vemo {

namespace {

std::atomic<int> g_start_as_account{0};

constexpr std::size_t kSettingBufSize = 64;
constexpr std::size_t kUserNameSize = 256;

// A plain decimal of at least one digit, nothing before or after it, that fits out.
bool parse_count(const char* p, const char* end, rlim_t& out) noexcept {
  if (p == end) return false;
  rlim_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const auto digit = static_cast<rlim_t>(*p - '0');
    if (v > (RLIM_INFINITY - 1 - digit) / 10) return false; // RLIM_INFINITY is no number
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool parse_limit_part(const char* p, const char* end, rlim_t& out) noexcept {
  constexpr const char kInfinity[] = "infinity";
  if (static_cast<std::size_t>(end - p) == sizeof kInfinity - 1 &&
      std::memcmp(p, kInfinity, sizeof kInfinity - 1) == 0) {
    out = RLIM_INFINITY;
    return true;
  }
  return parse_count(p, end, out);
}

// An optionally signed decimal within [lo, hi], nothing before or after it.
bool parse_bounded(const char* text, int lo, int hi, int& out) noexcept {
  const char* p = text;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p == '\0') return false;
  long v = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || v > 100000) return false;
    v = v * 10 + (*p - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

bool is_rlimit_param(const char* param, int& index) noexcept {
  for (int i = 0; i < kRlimitCount; ++i) {
    if (std::strcmp(param, kRlimitParams[i].param) == 0) {
      index = i;
      return true;
    }
  }
  return false;
}

// ASCII letters only, whatever locale the host has set.
bool equal_ignoring_ascii_case(const char* a, const char* b) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

// The account without an "NT AUTHORITY\" in front, for the well-known names.
const char* without_authority(const char* account) noexcept {
  constexpr const char kAuthority[] = "NT AUTHORITY\\";
  constexpr std::size_t n = sizeof kAuthority - 1;
  char head[n + 1];
  if (std::strlen(account) < n) return account;
  std::memcpy(head, account, n);
  head[n] = '\0';
  return equal_ignoring_ascii_case(head, kAuthority) ? account + n : account;
}

enum class AccountKind : unsigned char { kSystem, kService, kUser };

AccountKind kind_of(const char* account) noexcept {
  const char* bare = without_authority(account);
  if ((bare == account && equal_ignoring_ascii_case(account, "LocalSystem")) ||
      (bare != account && equal_ignoring_ascii_case(bare, "SYSTEM")))
    return AccountKind::kSystem;
  if (equal_ignoring_ascii_case(bare, "LocalService") ||
      equal_ignoring_ascii_case(bare, "NetworkService"))
    return AccountKind::kService;
  return AccountKind::kUser;
}

// The passwd entry of name, with the memory its strings live in.
struct PasswdEntry {
  passwd pw{};
  char* buf = nullptr;
  PasswdEntry() noexcept = default;
  PasswdEntry(const PasswdEntry&) = delete;
  PasswdEntry& operator=(const PasswdEntry&) = delete;
  ~PasswdEntry() { std::free(buf); }

  // 1 found, 0 no such user, -1 with errno when the lookup failed.
  int look_up(const char* name) noexcept {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
    for (;;) {
      std::free(buf);
      buf = static_cast<char*>(std::malloc(size));
      if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      passwd* found = nullptr;
      const int r = ::getpwnam_r(name, &pw, buf, size, &found);
      if (r == ERANGE && size < (std::size_t{1} << 24)) {
        size *= 2;
        continue;
      }
      if (r != 0 && r != ENOENT && r != ESRCH && r != EBADF && r != EPERM) {
        errno = r;
        return -1;
      }
      return found != nullptr ? 1 : 0;
    }
  }
};

// The supplementary groups of the user, as initgroups would set them, into setup.
bool fill_groups(const char* user, gid_t gid, ChildSetup& setup) noexcept {
  int n = 32;
  for (int tries = 0; tries < 16; ++tries) {
    std::free(setup.groups);
    setup.groups = static_cast<gid_t*>(std::malloc(static_cast<std::size_t>(n) * sizeof(gid_t)));
    if (setup.groups == nullptr) return false;
    int got = n;
    if (::getgrouplist(user, gid, setup.groups, &got) >= 0) {
      setup.n_groups = got;
      return true;
    }
    n = got > n ? got : n * 2; // got is the number needed, where the C library tells it
  }
  return false;
}

bool fill_env(const passwd& pw, const char* env_extra, ChildSetup& setup) noexcept {
  const char* home = pw.pw_dir != nullptr && pw.pw_dir[0] != '\0' ? pw.pw_dir : "/";
  const char* shell = pw.pw_shell != nullptr && pw.pw_shell[0] != '\0' ? pw.pw_shell : "/bin/sh";
  const char* extra = env_extra == nullptr ? "" : env_extra;
  const int n = std::snprintf(nullptr, 0, "HOME=%s\nUSER=%s\nLOGNAME=%s\nSHELL=%s\n%s", home,
                              pw.pw_name, pw.pw_name, shell, extra);
  if (n < 0) return false;
  setup.env = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
  if (setup.env == nullptr) return false;
  (void)std::snprintf(setup.env, static_cast<std::size_t>(n) + 1,
                      "HOME=%s\nUSER=%s\nLOGNAME=%s\nSHELL=%s\n%s", home, pw.pw_name, pw.pw_name,
                      shell, extra);
  return true;
}

void set_lookup_error(const char* account, int err) noexcept {
  const ErrnoText t(err);
  set_error(VEMO_ERR_SYSTEM, "cannot run as %s: the user database failed: %s", account, t.text);
}

// Fills the switch to the Linux user named user, for the stored account (messages only).
int switch_to_user(const char* account, const char* user, const char* env_extra,
                   ChildSetup& setup) noexcept {
  PasswdEntry entry;
  const int found = entry.look_up(user);
  if (found < 0) {
    set_lookup_error(account, errno);
    return -1;
  }
  if (found == 0) {
    set_error(VEMO_ERR_BAD_DATA, "cannot run as %s: no user named %s", account, user);
    return -1;
  }
  const passwd& pw = entry.pw;
  if (::geteuid() != 0) {
    // Without privileges a caller can only be itself: the account must name it.
    if (pw.pw_uid == ::geteuid()) return 0;
    set_error(VEMO_ERR_ACCESS, "cannot run as %s: not permitted", account);
    return -1;
  }
  // The groups are looked up here, in the parent: getgrouplist reads files and may ask NSS
  // modules, which allocate and lock; the child only hands the list to setgroups.
  if (!fill_groups(pw.pw_name, pw.pw_gid, setup) || !fill_env(pw, env_extra, setup)) {
    set_lookup_error(account, errno != 0 ? errno : ENOMEM);
    return -1;
  }
  setup.switch_ids = true;
  setup.uid = pw.pw_uid;
  setup.gid = pw.pw_gid;
  (void)copy_truncated(setup.user, pw.pw_name);
  return 0;
}

// The user that LocalService and NetworkService run as: the store-wide setting, read as every
// store file is (no link followed, the store owner's or root's only), or "nobody".
void unprivileged_user(char (&out)[kUserNameSize]) noexcept {
  if (!read_file_at(root_fd(), kUnprivilegedAccountFile, out) || out[0] == '\0')
    (void)copy_truncated(out, kDefaultUnprivilegedUser);
}

} // namespace

const char* setting_name(int setting) noexcept {
  if (setting >= 0 && setting < kRlimitCount) return kRlimitParams[setting].param;
  if (setting == kSettingNice) return param::kAppNice;
  if (setting == kSettingOOMScoreAdjust) return param::kAppOOMScoreAdjust;
  return "a setting";
}

bool parse_rlimit(const char* text, rlimit& out) noexcept {
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  const char* colon = std::strchr(text, ':');
  rlim_t soft = 0;
  rlim_t hard = 0;
  if (colon == nullptr) {
    if (!parse_limit_part(text, end, soft)) return false;
    hard = soft;
  } else if (!parse_limit_part(text, colon, soft) || !parse_limit_part(colon + 1, end, hard)) {
    return false;
  }
  // RLIM_INFINITY is the highest value, so the one comparison covers it too.
  if (soft > hard) return false;
  out.rlim_cur = soft;
  out.rlim_max = hard;
  return true;
}

bool parse_nice(const char* text, int& out) noexcept {
  return text != nullptr && parse_bounded(text, -20, 19, out);
}

bool parse_oom_score_adjust(const char* text, int& out) noexcept {
  return text != nullptr && parse_bounded(text, -1000, 1000, out);
}

bool parse_umask(const char* text, mode_t& out) noexcept {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return false;
  unsigned v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '7') return false;
    v = v * 8 + static_cast<unsigned>(*p - '0');
  }
  if (v > 0777) return false;
  out = static_cast<mode_t>(v);
  return true;
}

bool check_setting_value(const char* param, const char* value) noexcept {
  if (param == nullptr) return true;
  if (value == nullptr) value = "";
  int index = 0;
  rlimit rl{};
  int n = 0;
  mode_t m = 0;
  if (is_rlimit_param(param, index)) {
    if (parse_rlimit(value, rl)) return true;
    set_error(VEMO_ERR_INVALID_ARGUMENT,
              "%s is a number, SOFT:HARD (soft not above hard) or infinity, not '%s'", param,
              value);
    return false;
  }
  if (std::strcmp(param, param::kAppNice) == 0) {
    if (parse_nice(value, n)) return true;
    set_error(VEMO_ERR_INVALID_ARGUMENT, "%s is a whole number from -20 to 19, not '%s'", param,
              value);
    return false;
  }
  if (std::strcmp(param, param::kAppOOMScoreAdjust) == 0) {
    if (parse_oom_score_adjust(value, n)) return true;
    set_error(VEMO_ERR_INVALID_ARGUMENT, "%s is a whole number from -1000 to 1000, not '%s'",
              param, value);
    return false;
  }
  if (std::strcmp(param, param::kAppUMask) == 0) {
    if (parse_umask(value, m)) return true;
    set_error(VEMO_ERR_INVALID_ARGUMENT, "%s is an octal mode from 0 to 0777, not '%s'", param,
              value);
    return false;
  }
  return true;
}

ChildSetup::~ChildSetup() {
  std::free(groups);
  std::free(env);
}

bool ChildSetup::any() const noexcept {
  for (const bool set : limit_set)
    if (set) return true;
  return nice_set || oom_set || umask_set || switch_ids;
}

int load_child_limits(const ServiceDir& dir, ChildSetup& setup) noexcept {
  char value[kSettingBufSize];
  const auto stored = [&](const char* param) {
    if (!dir.read_param(param, value)) return false;
    return true;
  };
  const auto refuse = [&] {
    // The parser's message, as a start tells it: the value is the service's, not the caller's.
    char reason[kErrorBufSize];
    (void)copy_truncated(reason, vemo_last_error());
    set_error(VEMO_ERR_BAD_DATA, "cannot start %s: %s", dir.name(), reason);
    return -1;
  };
  for (int i = 0; i < kRlimitCount; ++i) {
    if (!stored(kRlimitParams[i].param)) continue;
    if (!check_setting_value(kRlimitParams[i].param, value)) return refuse();
    setup.limit_set[i] = parse_rlimit(value, setup.limits[i]);
  }
  if (stored(param::kAppNice)) {
    if (!check_setting_value(param::kAppNice, value)) return refuse();
    setup.nice_set = parse_nice(value, setup.nice);
  }
  if (stored(param::kAppOOMScoreAdjust)) {
    int adj = 0;
    if (!check_setting_value(param::kAppOOMScoreAdjust, value)) return refuse();
    setup.oom_set = parse_oom_score_adjust(value, adj);
    const int n = std::snprintf(setup.oom_text, sizeof setup.oom_text, "%d\n", adj);
    setup.oom_len = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (stored(param::kAppUMask)) {
    if (!check_setting_value(param::kAppUMask, value)) return refuse();
    setup.umask_set = parse_umask(value, setup.umask);
  }
  return 0;
}

int resolve_child_account(const ServiceDir& dir, const char* env_extra,
                          ChildSetup& setup) noexcept {
  char account[kAccountBufSize];
  read_account(dir, account); // no account file: LocalSystem
  switch (kind_of(account)) {
  case AccountKind::kSystem: return 0; // the caller itself, root under root
  case AccountKind::kService: {
    // Without privileges there is no one else to become: the well-known accounts are the caller.
    if (::geteuid() != 0) return 0;
    char user[kUserNameSize];
    unprivileged_user(user);
    return switch_to_user(account, user, env_extra, setup);
  }
  case AccountKind::kUser: break;
  }
  // ".\svcweb" and "HOST\svcweb" both name the local user svcweb.
  const char* slash = std::strrchr(account, '\\');
  const char* user = slash != nullptr ? slash + 1 : account;
  if (*user == '\0') {
    set_error(VEMO_ERR_BAD_DATA, "cannot run as %s: it names no user", account);
    return -1;
  }
  return switch_to_user(account, user, env_extra, setup);
}

bool start_as_account() noexcept { return g_start_as_account.load() != 0; }

} // namespace vemo

extern "C" {

VEMO_API void vemo_set_start_as_account(int on) noexcept {
  vemo::g_start_as_account.store(on != 0 ? 1 : 0);
}

} // extern "C"
