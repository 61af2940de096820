// Front entry points for the service list and the configuration report; on any failure the
// thread's JSON buffer holds "[]" or "{}".
#include "api/checks.hpp"

using namespace vemo;

extern "C" {

VEMO_API const char* vemo_service_list_json(void) noexcept {
  size_t size = 0;
  char* buf = vemo_tls_json_buf(&size);
  if (!api::begin_call() || vemo_plat_list_json(buf, size) != 0) api::fallback({buf, size}, "[]");
  return buf;
}

VEMO_API const char* vemo_service_get_config_json(const char* service_name) noexcept {
  return api::service_report(service_name, [&](char* buf, size_t size) {
    return vemo_plat_config_json(service_name, buf, size);
  });
}

} // extern "C"
