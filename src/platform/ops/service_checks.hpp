// The opening of the back-end operations on one service.
#pragma once

#include "core/errors.hpp"
#include "core/strings.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/store.hpp"

namespace vemo {

// The name rule, then the service directory ("service not found: NAME").
[[nodiscard]] inline bool open_service(ServiceDir& dir, const char* name) noexcept {
  return check_service_name(name) && dir.open(name);
}

// As open_service, with "service_name is required" for a null or empty name first.
[[nodiscard]] inline bool open_named_service(ServiceDir& dir, const char* name) noexcept {
  if (missing(name)) {
    set_error(VEMO_ERR_INVALID_ARGUMENT, "service_name is required");
    return false;
  }
  return open_service(dir, name);
}

} // namespace vemo
