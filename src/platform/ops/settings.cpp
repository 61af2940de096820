// Start type, delayed start and recovery settings of a service, and the recovery report.
#include <cstring>

#include "core/errors.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/ops/service_checks.hpp"
#include "platform/ops/settings.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/text.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

constexpr std::size_t kNumberBufSize = 32;    // start_type and delayed
constexpr std::size_t kRecoveryBufSize = 128; // the recovery line, and its JSON document

} // namespace

bool parse_recovery(const char* text, int (&values)[4]) noexcept {
  int parsed[4] = {};
  const char* p = text;
  for (int& v : parsed) {
    // One signed decimal after optional white space, as "%d" reads it, clamped to the int range.
    if (!parse_int_at(p, v)) {
      for (int& out : values)
        out = 0; // fewer than four: all four read as 0
      return false;
    }
  }
  for (int i = 0; i < 4; ++i)
    values[i] = parsed[i];
  return true;
}

bool read_delayed_flag(const ServiceDir& dir) noexcept {
  char text[kNumberBufSize];
  return dir.read(file::kDelayed, text) && text[0] == '1';
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_set_start_type(const char* service_name, int start_type) noexcept {
  ServiceDir dir;
  if (!open_named_service(dir, service_name)) return -1;
  char text[kNumberBufSize];
  (void)format_truncated(text, "%d\n", start_type);
  return dir.write(file::kStartType, text);
}

VEMO_API int vemo_plat_set_delayed_start(const char* service_name, int delayed) noexcept {
  ServiceDir dir;
  if (!open_named_service(dir, service_name)) return -1;
  return dir.write(file::kDelayed, delayed != 0 ? "1" : "0");
}

VEMO_API int vemo_plat_get_delayed_start(const char* service_name, int* delayed) noexcept {
  if (delayed == nullptr) return -1;
  *delayed = 0;
  ServiceDir dir;
  if (!open_named_service(dir, service_name)) return -1;
  char text[kNumberBufSize];
  if (!dir.read(file::kDelayed, text)) {
    // A service that never had the flag set is off; that is no failure worth a message.
    clear_error();
    return 0;
  }
  *delayed = text[0] == '1' ? 1 : 0;
  return 0;
}

VEMO_API int vemo_plat_set_recovery(const char* service_name, int first, int second, int subsequent,
                                    int reset_seconds) noexcept {
  ServiceDir dir;
  if (!open_service(dir, service_name)) return -1;
  char text[kRecoveryBufSize];
  (void)format_truncated(text, "%d %d %d %d\n", reset_seconds < 0 ? 0 : reset_seconds, first,
                         second, subsequent);
  return dir.write(file::kRecovery, text);
}

VEMO_API int vemo_plat_get_recovery_json(const char* service_name, char* out_json,
                                         size_t out_capacity) noexcept {
  if (out_json == nullptr || out_capacity == 0) return -1;
  ServiceDir dir;
  if (!open_service(dir, service_name)) return -1;
  int values[4] = {};
  char line[kRecoveryBufSize];
  if (dir.read(file::kRecovery, line)) (void)parse_recovery(line, values);

  // 51 bytes of keys and punctuation plus four ints of at most 11 characters always fit.
  char doc[kRecoveryBufSize];
  (void)format_truncated(doc, "{\"reset_seconds\":%d,\"first\":%d,\"second\":%d,\"subsequent\":%d}",
                         values[0], values[1], values[2], values[3]);
  const std::size_t len = std::strlen(doc);
  // A cut document is no JSON: refuse as the other reports do, and leave the buffer alone.
  if (len + 1 > out_capacity) {
    set_error(VEMO_ERR_BUFFER_TOO_SMALL, "JSON buffer too small");
    return -1;
  }
  std::memcpy(out_json, doc, len + 1);
  return 0;
}

} // extern "C"
