// Front entry points for the service list and the configuration report; on any failure the
// thread's JSON buffer holds "[]" or "{}".
#include <span>

#include "api/checks.hpp"
#include "platform/paths.hpp"

using namespace vemo;
using vemo::api::missing;
using vemo::api::refuse;

extern "C" {

VEMO_API const char* vemo_service_list_json(void) noexcept {
  size_t size = 0;
  char* buf = vemo_tls_json_buf(&size);
  if (!api::enter() || vemo_plat_list_json(buf, size) != 0) api::fallback({buf, size}, "[]");
  return buf;
}

VEMO_API const char* vemo_service_get_config_json(const char* service_name) noexcept {
  size_t size = 0;
  char* buf = vemo_tls_json_buf(&size);
  const std::span<char> out(buf, size);
  if (!api::enter()) {
    api::fallback(out, "{}");
    return buf;
  }
  if (missing(service_name)) {
    (void)refuse("service_name is required");
    api::fallback(out, "{}");
    return buf;
  }
  if (!check_service_name(service_name) || vemo_plat_config_json(service_name, buf, size) != 0)
    api::fallback(out, "{}");
  return buf;
}

} // extern "C"
