// Front entry points for the start type, delayed start and recovery settings.

#include "api/checks.hpp"

using namespace vemo;
using vemo::api::missing;
using vemo::api::refuse;

namespace {

// Range tests on unsigned values, so that a negative value fails like one above the range.
bool in_range(int value, unsigned low, unsigned high) noexcept {
  // Subtracting low shifts the range to start at zero, and anything below it wraps to a huge
  // value. For 2 to 4, 3 gives 1 <= 2 and passes, while 1 wraps and fails. low must not exceed
  // high, or the right side wraps too.
  return static_cast<unsigned>(value) - low <= high - low;
}

} // namespace

extern "C" {

VEMO_API int vemo_service_set_start_type(const char* service_name, int start_type) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  if (!in_range(start_type, 2, 4))
    return refuse("invalid start_type (use 2=Auto, 3=Manual, 4=Disabled)");
  return vemo_plat_set_start_type(service_name, start_type);
}

VEMO_API int vemo_service_set_delayed_start(const char* service_name, int delayed) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  // Other nonzero values are refused, not read as "on".
  if (!in_range(delayed, 0, 1)) return refuse("delayed must be 0 (off) or 1 (on)");
  return vemo_plat_set_delayed_start(service_name, delayed);
}

VEMO_API int vemo_service_set_recovery(const char* service_name, int first, int second,
                                       int subsequent, int reset_seconds) noexcept {
  if (!api::begin_call()) return -1;
  if (missing(service_name)) return refuse("service_name is required");
  // All three actions are tested before the back end is called, so one bad value stops the whole
  // change.
  if (!in_range(first, 0, 3) || !in_range(second, 0, 3) || !in_range(subsequent, 0, 3))
    return refuse("invalid recovery action (use 0=none, 1=restart, 2=reboot, 3=run command)");
  // Zero passes, and no upper limit is set here.
  if (reset_seconds < 0) return refuse("reset_seconds must not be negative");
  return vemo_plat_set_recovery(service_name, first, second, subsequent, reset_seconds);
}

VEMO_API const char* vemo_service_get_recovery_json(const char* service_name) noexcept {
  // The lambda runs only once the initialisation and name checks have passed, and before
  // service_report returns, so capturing by reference is enough. A nonzero result leaves "{}" in
  // the buffer.
  return api::service_report(service_name, [&](char* buf, size_t size) {
    return vemo_plat_get_recovery_json(service_name, buf, size);
  });
}

} // extern "C"
