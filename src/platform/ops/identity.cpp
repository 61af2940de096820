// Display name, description, dependency list and account of a service.
#include "platform/ops/identity.hpp"

#include <cstring>
#include <string_view>

#include "core/errors.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/ops/service_checks.hpp"
#include "platform/foundation/text.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

// The exported setters open the service's directory, store each value as a file of its own there,
// and end with the result of their last write. Dependency text is first rebuilt into a canonical
// list in a stack buffer. An account given without a password is accepted only if it is one of the
// fixed names below or matches the account already stored, which is why that setter reads the
// store before it writes. No state is kept in memory between calls.
constexpr std::size_t kDependenciesMax = kDependenciesBufSize - 1;

// Accounts that need no password; compared ignoring ASCII letter case.
constexpr const char* kWellKnownAccounts[] = {
    "LocalSystem",
    "NT AUTHORITY\\NetworkService",
    "NT AUTHORITY\\LocalService",
    "NT AUTHORITY\\SYSTEM",
};

// ASCII letters only, whatever locale the host has set: strcasecmp would follow it.
bool equal_ignoring_ascii_case(const char* a, const char* b) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  // At least one string has ended here, so this is true only when both have: a mere prefix such as
  // "Local" does not match "LocalSystem".
  return *a == *b;
}

bool needs_no_password(const ServiceDir& dir, const char* account) noexcept {
  for (const char* known : kWellKnownAccounts) {
    if (equal_ignoring_ascii_case(account, known)) return true;
  }
  char current[kAccountBufSize];
  // With nothing stored this yields the default account, so current is never empty and an empty
  // account cannot match it.
  read_account(dir, current);
  return equal_ignoring_ascii_case(account, current);
}

} // namespace

std::size_t normalize_dependencies(const char* text,
                                   std::span<char, kDependenciesBufSize> out) noexcept {
  std::size_t n = 0;
  out[0] = '\0';
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p != '\0') {
    const char* nl = std::strchr(p, '\n');
    std::string_view line(p, nl != nullptr ? static_cast<std::size_t>(nl - p) : std::strlen(p));
    p = nl != nullptr ? nl + 1 : p + line.size();
    // A line holding just a CR becomes empty here and is skipped by the next check, so
    // "a\r\n\r\nb" gives "a\nb" and length 3.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1); // one CR only
    if (line.empty()) continue;
    const std::size_t sep = n == 0 ? 0 : 1;
    // The joining LF counts too: at n = 4090 a 4-byte name fits exactly (4090 + 1 + 4 = 4095),
    // while a 5-byte one ends the list. No name is ever cut in half.
    if (n + sep + line.size() > kDependenciesMax) break; // later lines are dropped too
    if (sep != 0) out[n++] = '\n';
    std::memcpy(out.data() + n, line.data(), line.size());
    n += line.size();
  }
  // n is at most 4095, so the terminator stays inside the 4096-byte buffer.
  out[n] = '\0';
  return n;
}

void read_account(const ServiceDir& dir, std::span<char, kAccountBufSize> out) noexcept {
  if (!dir.read(file::kAccount, out) || out[0] == '\0') (void)copy_truncated(out, kDefaultAccount);
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_set_identity(const char* service_name, const char* display_name,
                                    const char* description) noexcept {
  ServiceDir dir;
  if (!open_named_service(dir, service_name)) return -1;
  const char* shown = missing(display_name) ? service_name : display_name;
  if (dir.write(file::kDisplayName, shown) != 0) return -1;
  if (description == nullptr) return 0; // a null description leaves the stored one alone
  return dir.write(file::kDescription, description);
}

VEMO_API int vemo_plat_set_dependencies(const char* service_name,
                                        const char* dependencies) noexcept {
  ServiceDir dir;
  if (!open_named_service(dir, service_name)) return -1;
  char list[kDependenciesBufSize];
  (void)normalize_dependencies(dependencies, list);
  // Null or blank input arrives here as "", which replaces the earlier list instead of keeping it.
  return dir.write(file::kDependencies, list);
}

VEMO_API int vemo_plat_set_account(const char* service_name, const char* account,
                                   const char* password) noexcept {
  if (missing(service_name)) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "service_name is required");
    return -1;
  }
  // The name is checked before the account, so when both are bad the error concerns the name.
  if (!check_service_name(service_name)) return -1;
  if (missing(account)) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "account is required");
    return -1;
  }
  ServiceDir dir;
  if (!dir.open(service_name)) return -1;

  // The password itself goes nowhere: only the marker records that one was given.
  if (!missing(password)) {
    // The account goes first: if this write fails, the marker is left untouched.
    if (dir.write(file::kAccount, account) != 0) return -1;
    return dir.write(file::kPasswordSet, "1");
  }
  if (!needs_no_password(dir, account)) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "password required for %s", account);
    return -1;
  }
  return dir.write(file::kAccount, account);
}

} // extern "C"
