// vemoctl's messages, colours, number parsing, and the library's documents of any size.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "cli.hpp"
#include "shown_text.hpp"
#include "vemo/vemo.h"

namespace vemoctl {

std::size_t columns_of(std::string_view shown_text) {
  // Escapes are ASCII, so every byte but a UTF-8 continuation byte begins a character.
  std::size_t n = 0;
  for (const char c : shown_text)
    if ((static_cast<unsigned char>(c) & 0xc0u) != 0x80u) ++n;
  return n;
}

std::string shown(std::string_view text, std::size_t max_columns) {
  std::string out = vemo::tools::shown(text);
  if (max_columns == std::string_view::npos || columns_of(out) <= max_columns) return out;
  // Cut between two characters of the escaped text, never inside an escape.
  const bool marked = max_columns > 3;
  const std::size_t room = marked ? max_columns - 3 : max_columns;
  std::string cut;
  vemo::tools::ShownPiece scratch;
  for (std::size_t i = 0, consumed = 0, used = 0; i < text.size(); i += consumed) {
    const std::string_view piece = vemo::tools::next_shown_piece(text.substr(i), scratch, consumed);
    const std::size_t width = columns_of(piece);
    if (used + width > room) break; // nothing after a piece that does not fit
    cut += piece;
    used += width;
  }
  cut.append(marked ? 3 : 0, '.');
  return cut;
}

std::string padded(std::string shown_text, std::size_t width) {
  const std::size_t now = columns_of(shown_text);
  if (now < width) shown_text.append(width - now, ' ');
  return shown_text;
}

std::string json_for_people(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == 0x7f) {
      out += "\\u007F";
    } else if (const std::size_t n = c < 0x80 ? 1 : vemo::tools::utf8_char_length(json.substr(i));
               n > 1 && vemo::tools::is_hidden_character(json.substr(i, n))) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04X",
                    static_cast<unsigned>(vemo::tools::code_point(json.substr(i, n))));
      out += escaped;
      i += n - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int fail_with_library_message() {
  std::fprintf(stderr, "vemoctl: %s\n", shown(vemo_last_error()).c_str());
  return kExitFail;
}

int fail_with_message(const std::string& message) {
  std::fprintf(stderr, "vemoctl: %s\n", shown(message).c_str());
  return kExitFail;
}

int usage_error(const Args& args, const std::string& message) {
  std::fprintf(stderr, "vemoctl: %s\n", shown(message).c_str());
  if (args.command.empty())
    std::fprintf(stderr, "Run 'vemoctl help' for the commands.\n");
  else
    std::fprintf(stderr, "Run 'vemoctl help %s' for its usage.\n", shown(args.command).c_str());
  return kExitUsage;
}

bool parse_whole_number(const std::string& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool read_number_option(const Args& args, const std::string& key, long long min, long long max,
                        long long& out, int& exit_code) {
  const auto v = args.get(key);
  if (!v) return true;
  if (parse_whole_number(*v, min, max, out)) return true;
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

namespace {

// A JSON document that the back end writes through write(buffer, capacity, &needed), as the
// vemo_plat_*_json_sized calls do: into the thread's JSON buffer, and when that is too small,
// once more into a buffer of the size the first call said the document needs. A second
// failure means the document grew in between, or something else went wrong.
template <typename Write> std::optional<std::string> sized_json(Write&& write) {
  std::size_t capacity = 0;
  char* buf = vemo_tls_json_buf(&capacity);
  std::size_t needed = 0;
  if (write(buf, capacity, &needed) == 0) return std::string(buf);
  if (vemo_last_error_code() != VEMO_ERR_BUFFER_TOO_SMALL || needed <= capacity)
    return std::nullopt;
  const auto large = std::make_unique_for_overwrite<char[]>(needed);
  if (write(large.get(), needed, &needed) != 0) return std::nullopt;
  return std::string(large.get());
}

} // namespace

std::optional<std::string> service_list_json() {
  // vemo_init has run, which is the only check the front makes before the back end lists.
  return sized_json([](char* out, std::size_t capacity, std::size_t* needed) {
    return vemo_plat_list_json_sized(out, capacity, needed);
  });
}

std::optional<std::string> service_config_json(const std::string& name) {
  // The front checks the name and gives most documents at the first try; only one too large
  // for the thread's buffer goes to the back end, whose size report the front does not pass on.
  const char* text = vemo_service_get_config_json(name.c_str());
  if (!is_report_fallback(text)) return std::string(text);
  if (vemo_last_error_code() != VEMO_ERR_BUFFER_TOO_SMALL) return std::nullopt;
  return sized_json([&](char* out, std::size_t capacity, std::size_t* needed) {
    return vemo_plat_config_json_sized(name.c_str(), out, capacity, needed);
  });
}

bool is_report_fallback(const char* text) { return std::strcmp(text, "{}") == 0; }

} // namespace vemoctl
