// Fuzz target for the name rules, on the input as a C string. Checked against the rules as the
// README states them: a service name is accepted exactly when it is non-empty, holds no "/" and
// is neither "." nor ".."; a parameter name exactly when it is non-empty and every byte is one
// of A-Z a-z 0-9 "-" "." "_". The checks that report agree with the rules, and a refusal
// carries its kind and its message, the name in it cut with the message at 511 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>

#include "core/errors.hpp"
#include "core/limits.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/sys.hpp"
#include "vemo/vemo.h"

namespace {

using vemo::fuzz::require;

bool model_service_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

bool allowed_param_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool model_param_name(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!allowed_param_byte(c)) return false;
  return true;
}

// The service name check first asks for a root. One is opened once, for all inputs; it is
// never read or written, only known to be set.
bool open_a_root() {
  std::strcpy(vemo::g_mock_root, "/");
  const int fd = vemo::open_cloexec("/", O_PATH | O_DIRECTORY);
  vemo::set_root(fd);
  return fd >= 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root_open = open_a_root();
  require(root_open, "no root could be opened");

  const std::string name = vemo::fuzz::c_string(data, size);
  const bool service_ok = vemo::is_valid_service_name(name.c_str());
  const bool param_ok = vemo::is_valid_param_name(name.c_str());
  require(service_ok == model_service_name(name), "the service name rule differs");
  require(param_ok == model_param_name(name), "the parameter name rule differs");

  vemo::clear_error();
  require(vemo::check_param_name(name.c_str()) == param_ok, "the parameter check differs");
  if (param_ok) {
    require(vemo_last_error_code() == VEMO_ERR_NONE && vemo_last_error()[0] == '\0',
            "an accepted parameter name left a message");
  } else {
    require(vemo_last_error_code() == VEMO_ERR_INVALID_ARGUMENT &&
                std::strcmp(vemo_last_error(), "invalid parameter name") == 0,
            "a refused parameter name without its message");
  }

  vemo::clear_error();
  require(vemo::check_service_name(name.c_str()) == service_ok, "the service name check differs");
  if (service_ok) {
    require(vemo_last_error_code() == VEMO_ERR_NONE && vemo_last_error()[0] == '\0',
            "an accepted service name left a message");
  } else {
    const std::string message =
        ("invalid service name: \"" + name + "\"").substr(0, vemo::kErrorBufSize - 1);
    require(vemo_last_error_code() == VEMO_ERR_INVALID_ARGUMENT && message == vemo_last_error(),
            "a refused service name without its message");
  }
  return 0;
}
