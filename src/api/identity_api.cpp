// Front entry points for the display name, description, dependencies and account.
#include "api/checks.hpp"

using namespace vemo;
using vemo::api::missing;
using vemo::api::refuse;

extern "C" {

VEMO_API int vemo_service_set_identity(const char* service_name, const char* display_name,
                                       const char* description) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_set_identity(service_name, missing(display_name) ? service_name : display_name,
                                description);
}

VEMO_API int vemo_service_set_dependencies(const char* service_name,
                                           const char* dependencies) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  return vemo_plat_set_dependencies(service_name, dependencies);
}

VEMO_API int vemo_service_set_account(const char* service_name, const char* account,
                                      const char* password) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  // The back end tests the name rule before the account, in that order.
  return vemo_plat_set_account(service_name, account, password);
}

} // extern "C"
