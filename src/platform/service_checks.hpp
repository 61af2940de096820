// The opening test of the back-end operations that refuse a missing name with a message of
// their own before the service-name rule runs.
#pragma once

#include "api/errors.hpp"
#include "platform/store.hpp"
#include "platform/text.hpp"

namespace vemo {

// "service_name is required" for a null or empty name, then require_service.
[[nodiscard]] inline bool require_named_service(const char* name) noexcept {
  if (missing(name)) {
    set_error("service_name is required");
    return false;
  }
  return require_service(name);
}

} // namespace vemo
