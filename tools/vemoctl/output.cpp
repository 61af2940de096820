// vemoctl's messages, colours, number parsing and the large-list fallback.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "cli.hpp"
#include "vemo/vemo.h"

namespace vemoctl {

int fail_library() {
  std::fprintf(stderr, "vemoctl: %s\n", vemo_last_error());
  return kExitFail;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "vemoctl: %s\n", message.c_str());
  return kExitFail;
}

int usage_error(const Args& args, const std::string& message) {
  std::fprintf(stderr, "vemoctl: %s\n", message.c_str());
  if (args.command.empty())
    std::fprintf(stderr, "Run 'vemoctl help' for the commands.\n");
  else
    std::fprintf(stderr, "Run 'vemoctl help %s' for its usage.\n", args.command.c_str());
  return kExitUsage;
}

bool parse_number(const std::string& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool number_option(const Args& args, const std::string& key, long long min, long long max,
                   long long& out, int& exit_code) {
  const auto v = args.get(key);
  if (!v) return true;
  if (parse_number(*v, min, max, out)) return true;
  exit_code = usage_error(args, key + " needs a whole number from " + std::to_string(min) + " to " +
                                    std::to_string(max) + ", not '" + *v + "'");
  return false;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string paint(const std::string& text, const char* ansi) {
  static const bool enabled = [] {
    const char* no_color = std::getenv("NO_COLOR");
    return stdout_is_terminal() && (no_color == nullptr || no_color[0] == '\0');
  }();
  if (!enabled || ansi == nullptr) return text;
  return std::string("\033[") + ansi + "m" + text + "\033[0m";
}

const char* status_word(int status) {
  switch (status) {
  case VEMO_SERVICE_STOPPED: return "stopped";
  case VEMO_SERVICE_START_PENDING: return "starting";
  case VEMO_SERVICE_STOP_PENDING: return "stopping";
  case VEMO_SERVICE_RUNNING: return "running";
  case VEMO_SERVICE_CONTINUE_PENDING: return "continuing";
  case VEMO_SERVICE_PAUSE_PENDING: return "pausing";
  case VEMO_SERVICE_PAUSED: return "paused";
  default: return "unknown";
  }
}

const char* status_color(int status) {
  switch (status) {
  case VEMO_SERVICE_RUNNING: return "32"; // green
  case VEMO_SERVICE_STOPPED: return nullptr;
  case VEMO_SERVICE_PAUSED: return "33"; // yellow
  default: return "35";                  // magenta: in between, or unknown
  }
}

const char* start_type_word(int start_type) {
  switch (start_type) {
  case VEMO_START_AUTO: return "auto";
  case VEMO_START_MANUAL: return "manual";
  case VEMO_START_DISABLED: return "disabled";
  default: return "?";
  }
}

std::optional<std::string> list_json() {
  const char* text = vemo_service_list_json();
  // The front empties the message first and sets one only on failure.
  if (vemo_last_error()[0] == '\0') return std::string(text);
  if (std::strcmp(vemo_last_error(), "JSON buffer too small") != 0) return std::nullopt;
  // The front's per-thread buffer holds 64 KiB; a larger store needs a buffer of our own.
  // Every try lists the whole store again, so start large: 16 MiB holds some 80000 services.
  for (std::size_t size = std::size_t{16} << 20; size <= (std::size_t{1} << 32); size <<= 1) {
    std::unique_ptr<char[]> buf(new char[size]);
    vemo_clear_error();
    if (vemo_plat_list_json(buf.get(), size) == 0) return std::string(buf.get());
    if (std::strcmp(vemo_last_error(), "JSON buffer too small") != 0) return std::nullopt;
  }
  return std::nullopt;
}

} // namespace vemoctl
