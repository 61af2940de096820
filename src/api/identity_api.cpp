// Front entry points for the display name, description, dependencies and account.
#include "api/checks.hpp"
#include "platform/paths.hpp"

using namespace vemo;
using vemo::api::missing;
using vemo::api::refuse;

extern "C" {

VEMO_API int vemo_service_set_identity(const char* service_name, const char* display_name,
                                       const char* description) noexcept {
  if (!api::enter()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  if (!check_service_name(service_name)) return -1;
  return vemo_plat_set_identity(service_name, missing(display_name) ? service_name : display_name,
                                description);
}

VEMO_API int vemo_service_set_dependencies(const char* service_name,
                                           const char* dependencies) noexcept {
  if (!api::enter()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  if (!check_service_name(service_name)) return -1;
  return vemo_plat_set_dependencies(service_name, dependencies);
}

VEMO_API int vemo_service_set_account(const char* service_name, const char* account,
                                      const char* password) noexcept {
  if (!api::enter()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  if (!check_service_name(service_name)) return -1;
  if (missing(account)) return refuse("account is required");
  return vemo_plat_set_account(service_name, account, password);
}

} // extern "C"
