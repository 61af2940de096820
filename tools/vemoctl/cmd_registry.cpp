// vemoctl commands over the store: install, remove, list, show, parameters, settings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "cli.hpp"
#include "json.hpp"
#include "vemo/vemo.h"

namespace vemoctl {
namespace {

int parse_start_type(const std::string& word) {
  if (word == "auto" || word == "2") return VEMO_START_AUTO;
  if (word == "manual" || word == "3") return VEMO_START_MANUAL;
  if (word == "disabled" || word == "4") return VEMO_START_DISABLED;
  return -1;
}

const char* const kActions[] = {"none", "restart", "reboot", "command"};

int parse_action(const std::string& word) {
  for (int i = 0; i < 4; ++i)
    if (word == kActions[i] || word == std::to_string(i)) return i;
  return -1;
}

const char* action_word(long long action) {
  return action >= 0 && action < 4 ? kActions[action] : "?";
}

// The configuration document of one service, or nothing with the library's message set.
std::optional<std::string> config_json(const std::string& name) {
  const char* text = vemo_service_get_config_json(name.c_str());
  if (vemo_last_error()[0] != '\0') return std::nullopt;
  return std::string(text);
}

// Fits text into width columns, marking a cut with "...".
std::string fit(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  if (width <= 3) return text.substr(0, width);
  return text.substr(0, width - 3) + "...";
}

// Reads a password without echo from the terminal, or the first line of standard input.
bool read_password(bool from_stdin, std::string& out) {
  out.clear();
  out.reserve(256); // one buffer, wiped after use: growth would leave copies behind
  if (!from_stdin && ::isatty(STDIN_FILENO) != 1) return true; // no password offered
  termios saved{};
  const bool terminal = !from_stdin && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    // Echo goes off before the prompt appears, so nothing typed after the prompt is shown.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
  }
  int c = 0;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n')
    out.push_back(static_cast<char>(c));
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (terminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  return true;
}

// Overwrites a secret before its memory is released.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i)
    p[i] = '\0';
  secret.clear();
}

} // namespace

int cmd_install(const Args& a) {
  int start_type = VEMO_START_MANUAL;
  if (auto t = a.get("--start-type")) {
    start_type = parse_start_type(*t);
    if (start_type < 0) return usage_error(a, "--start-type is auto, manual or disabled");
  }
  const auto args = a.get("--args");
  const auto display = a.get("--display-name");
  const auto description = a.get("--description");
  if (vemo_service_install(a.pos[0].c_str(), a.pos[1].c_str(), args ? args->c_str() : nullptr,
                           display ? display->c_str() : nullptr,
                           description ? description->c_str() : nullptr, start_type) != 0)
    return fail_library();
  return kExitOk;
}

int cmd_remove(const Args& a) {
  return vemo_service_remove(a.pos[0].c_str(), a.has("--force") ? 1 : 0) == 0 ? kExitOk
                                                                              : fail_library();
}

int cmd_list(const Args& a) {
  const auto text = list_json();
  if (!text) return fail_library();
  if (a.has("--json")) {
    std::printf("%s\n", text->c_str());
    return kExitOk;
  }
  Doc doc = parse_json(*text);
  if (!doc) return fail("the service list is not valid JSON");
  struct Row {
    std::string name, status, start, display;
    int code;
  };
  std::vector<Row> rows;
  yyjson_val* arr = yyjson_doc_get_root(doc.get());
  size_t idx = 0, max = 0;
  yyjson_val* item = nullptr;
  yyjson_arr_foreach(arr, idx, max, item) {
    const int code = static_cast<int>(json_int(item, "status", -1));
    rows.push_back({json_str(item, "name"), status_word(code),
                    start_type_word(static_cast<int>(json_int(item, "start_type", 3))),
                    json_str(item, "display_name"), code});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.name < y.name; });
  if (rows.empty()) {
    std::printf("no services\n");
    return kExitOk;
  }
  size_t name_w = 4;
  for (const auto& r : rows)
    name_w = std::max(name_w, r.name.size());
  name_w = std::min<size_t>(name_w, 32);
  const size_t status_w = 10, start_w = 8;
  const size_t display_w = 80 - name_w - status_w - start_w - 6;
  std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(name_w), "NAME",
              static_cast<int>(status_w), "STATUS", static_cast<int>(start_w), "START",
              "DISPLAY NAME");
  for (const auto& r : rows) {
    std::string status = r.status;
    status.resize(status_w, ' ');
    std::printf("%-*s  %s  %-*s  %s\n", static_cast<int>(name_w), fit(r.name, name_w).c_str(),
                paint(status, status_color(r.code)).c_str(), static_cast<int>(start_w),
                r.start.c_str(), fit(r.display, display_w).c_str());
  }
  return kExitOk;
}

int cmd_show(const Args& a) {
  const auto text = config_json(a.pos[0]);
  if (!text) return fail_library();
  std::printf("%s\n", a.has("--json") ? text->c_str() : pretty_json(*text).c_str());
  return kExitOk;
}

int cmd_recovery(const Args& a) {
  const char* text = vemo_service_get_recovery_json(a.pos[0].c_str());
  if (vemo_last_error()[0] != '\0') return fail_library();
  if (a.has("--json")) {
    std::printf("%s\n", text);
    return kExitOk;
  }
  Doc doc = parse_json(text);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  std::printf("first failure:       %s\n", action_word(json_int(root, "first", 0)));
  std::printf("second failure:      %s\n", action_word(json_int(root, "second", 0)));
  std::printf("subsequent failures: %s\n", action_word(json_int(root, "subsequent", 0)));
  std::printf("reset period:        %lld s\n", json_int(root, "reset_seconds", 0));
  return kExitOk;
}

int cmd_param(const Args& a) {
  const std::string& verb = a.pos[0];
  const char* name = a.pos[1].c_str();
  const char* param = a.pos[2].c_str();
  if (verb == "get") {
    if (a.pos.size() != 3) return usage_error(a, "param get takes NAME and PARAM");
    const char* value = vemo_service_get_param(name, param);
    if (vemo_last_error()[0] != '\0') return fail_library();
    std::printf("%s\n", value);
    return kExitOk;
  }
  if (verb == "set") {
    const char* value = a.pos.size() > 3 ? a.pos[3].c_str() : "";
    return vemo_service_set_param(name, param, value) == 0 ? kExitOk : fail_library();
  }
  if (verb == "reset") {
    if (a.pos.size() != 3) return usage_error(a, "param reset takes NAME and PARAM");
    return vemo_service_reset_param(name, param) == 0 ? kExitOk : fail_library();
  }
  return usage_error(a, "param takes get, set or reset, not '" + verb + "'");
}

int cmd_params(const Args& a) {
  const auto text = config_json(a.pos[0]);
  if (!text) return fail_library();
  Doc doc = parse_json(*text);
  yyjson_val* params = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "parameters") : nullptr;
  std::vector<std::pair<std::string, std::string>> items;
  size_t idx = 0, max = 0;
  yyjson_val *key = nullptr, *val = nullptr;
  yyjson_obj_foreach(params, idx, max, key, val) {
    items.emplace_back(std::string(yyjson_get_str(key), yyjson_get_len(key)),
                       std::string(yyjson_get_str(val), yyjson_get_len(val)));
  }
  std::sort(items.begin(), items.end());
  for (const auto& [k, v] : items)
    std::printf("%s=%s\n", k.c_str(), v.c_str());
  return kExitOk;
}

int cmd_config(const Args& a) {
  const char* name = a.pos[0].c_str();
  static const char* const known[] = {"--start-type",  "--delayed", "--display-name",
                                      "--description", "--depends", "--account"};
  if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return a.has(k); }))
    return usage_error(a, "config needs at least one setting to change");
  if (a.has("--password-stdin") && !a.has("--account"))
    return usage_error(a, "--password-stdin goes with --account");

  int start_type = 0, delayed = -1;
  if (auto t = a.get("--start-type")) {
    start_type = parse_start_type(*t);
    if (start_type < 0) return usage_error(a, "--start-type is auto, manual or disabled");
  }
  if (auto d = a.get("--delayed")) {
    if (*d == "on" || *d == "1")
      delayed = 1;
    else if (*d == "off" || *d == "0")
      delayed = 0;
    else
      return usage_error(a, "--delayed is on or off");
  }
  if (start_type != 0 && vemo_service_set_start_type(name, start_type) != 0) return fail_library();
  if (delayed >= 0 && vemo_service_set_delayed_start(name, delayed) != 0) return fail_library();
  if (a.has("--display-name") || a.has("--description")) {
    // An empty display name means the service name, so keep the current one when only the
    // description changes.
    std::string display;
    if (auto d = a.get("--display-name")) {
      display = *d;
    } else {
      const auto text = config_json(name);
      if (!text) return fail_library();
      Doc doc = parse_json(*text);
      display = json_str(doc ? yyjson_doc_get_root(doc.get()) : nullptr, "display_name");
    }
    const auto description = a.get("--description");
    if (vemo_service_set_identity(name, display.c_str(),
                                  description ? description->c_str() : nullptr) != 0)
      return fail_library();
  }
  if (auto deps = a.get("--depends")) {
    std::string lines = *deps;
    std::replace(lines.begin(), lines.end(), ',', '\n');
    if (vemo_service_set_dependencies(name, lines.c_str()) != 0) return fail_library();
  }
  if (auto account = a.get("--account")) {
    std::string password;
    read_password(a.has("--password-stdin"), password);
    const int rc = vemo_service_set_account(name, account->c_str(),
                                            password.empty() ? nullptr : password.c_str());
    wipe(password);
    if (rc != 0) return fail_library();
  }
  return kExitOk;
}

int cmd_failure(const Args& a) {
  const char* name = a.pos[0].c_str();
  const char* text = vemo_service_get_recovery_json(name);
  if (vemo_last_error()[0] != '\0') return fail_library();
  Doc doc = parse_json(text);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  int actions[3] = {static_cast<int>(json_int(root, "first", 0)),
                    static_cast<int>(json_int(root, "second", 0)),
                    static_cast<int>(json_int(root, "subsequent", 0))};
  const char* keys[3] = {"--first", "--second", "--subsequent"};
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    if (auto v = a.get(keys[i])) {
      actions[i] = parse_action(*v);
      if (actions[i] < 0)
        return usage_error(a, std::string(keys[i]) + " is none, restart, reboot or command");
      changed = true;
    }
  }
  long long reset = json_int(root, "reset_seconds", 0);
  int rc = kExitOk;
  if (!number_option(a, "--reset-seconds", 0, 2147483647, reset, rc)) return rc;
  if (!changed && !a.has("--reset-seconds"))
    return usage_error(a, "failure needs at least one action or --reset-seconds");
  if (vemo_service_set_recovery(name, actions[0], actions[1], actions[2],
                                static_cast<int>(reset)) != 0)
    return fail_library();
  return kExitOk;
}

} // namespace vemoctl
