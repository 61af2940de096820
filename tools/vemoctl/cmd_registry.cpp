// vemoctl commands over the store: install, remove, list, show, parameters, settings.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cli.hpp"
#include "json.hpp"
#include "password.hpp"
#include "platform/ops/run_as.hpp"
#include "service_params.hpp"
#include "start_limit.hpp"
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

constexpr const char* kProcessGroupParam = "AppProcessGroup";
constexpr const char* kArgvParam = "AppArgv";
constexpr std::size_t kMaxArgvArguments = 62; // what a launch takes
constexpr std::size_t kMaxArgvBytes = 4095;

// Whom stop, pause and continue signal, by the library's rule: the whole process group when
// the service's AppProcessGroup is "1", the process alone for any other value or none.
const char* signals_word(yyjson_val* config) {
  yyjson_val* mode = yyjson_obj_get(yyjson_obj_get(config, "parameters"), kProcessGroupParam);
  return yyjson_equals_str(mode, "1") ? "process group" : "process only";
}

// The arguments an AppArgv text holds, by the library's rule: one per line, an empty line an
// empty argument, a line feed at the very end only ending the last line.
std::vector<std::string> argv_lines(const std::string& text) {
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.size(), text.find('\n', at));
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// AppArgv among the parameters shown as the array of the arguments it holds, so that each
// argument stands alone; false when it cannot be.
bool argv_as_array(yyjson_mut_doc* doc, yyjson_mut_val* root) {
  yyjson_mut_val* params = yyjson_mut_obj_get(root, "parameters");
  yyjson_mut_val* value = yyjson_mut_obj_get(params, kArgvParam);
  if (!yyjson_mut_is_str(value)) return true;
  yyjson_mut_val* args = yyjson_mut_arr(doc);
  if (args == nullptr) return false;
  for (const auto& arg :
       argv_lines(std::string(yyjson_mut_get_str(value), yyjson_mut_get_len(value))))
    if (!yyjson_mut_arr_add_strncpy(doc, args, arg.data(), arg.size())) return false;
  return yyjson_mut_obj_replace(params, yyjson_mut_str(doc, kArgvParam), args);
}

// The configuration document indented for people, with a member "signals" at its end that
// says whom control signals, and AppArgv as an array; the document merely indented when it
// cannot be changed so.
std::string config_for_people(const std::string& text) {
  Doc doc = parse_json(text);
  MutDoc copy(doc ? yyjson_doc_mut_copy(doc.get(), nullptr) : nullptr);
  yyjson_mut_val* root = copy ? yyjson_mut_doc_get_root(copy.get()) : nullptr;
  if (!yyjson_mut_is_obj(root) ||
      !yyjson_mut_obj_add_str(copy.get(), root, "signals",
                              signals_word(yyjson_doc_get_root(doc.get()))) ||
      !argv_as_array(copy.get(), root))
    return pretty_json(text);
  const auto out = written(copy, YYJSON_WRITE_PRETTY_TWO_SPACES);
  return out ? *out : pretty_json(text);
}

// Sets a parameter of a service just installed. Should that fail, the service is removed again
// rather than left otherwise than asked; left says how it is when even that fails.
int set_after_install(const std::string& name, const char* param, const std::string& value,
                      const char* left) {
  if (vemo_service_set_param(name.c_str(), param, value.c_str()) == 0) return kExitOk;
  const std::string reason = vemo_last_error();
  if (vemo_service_remove(name.c_str(), 0) == 0)
    return fail_with_message(reason + "; " + name + " is not installed");
  return fail_with_message(reason + "; " + name + " is installed, but " + left);
}

// The directory of --log as an absolute path, since the service runs in a directory of its
// own; nothing when the working directory cannot be had.
std::optional<std::string> absolute_dir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  if (dir[0] == '/') return dir;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + (dir == "." ? "" : dir);
}

// The AppArgv text of the --arg values, one per line, into text; the exit code of a usage error
// when the store could not give them back as they are or a launch could not take them all.
std::optional<int> argv_text(const Args& a, std::string& text) {
  const std::vector<std::string> args = a.all("--arg");
  if (a.has("--args")) return usage_error(a, "--arg and --args do not go together");
  for (const auto& arg : args) {
    if (arg.find('\n') != std::string::npos)
      return usage_error(a,
                         "an --arg cannot hold a line feed: AppArgv keeps one argument per line");
  }
  if (args.back().empty() || args.back().back() == '\r')
    return usage_error(a, "the last --arg cannot be empty or end with a carriage return, which "
                          "the store drops");
  if (args.size() > kMaxArgvArguments)
    return usage_error(a, "at most " + std::to_string(kMaxArgvArguments) +
                              " --arg: a launch takes no more");
  text.clear();
  for (size_t i = 0; i < args.size(); ++i)
    text += (i == 0 ? "" : "\n") + args[i];
  if (text.size() > kMaxArgvBytes)
    return usage_error(a, "the --arg values take " + std::to_string(text.size()) +
                              " bytes with their line feeds: a launch takes at most " +
                              std::to_string(kMaxArgvBytes));
  return std::nullopt;
}

// The install options that set a parameter of the limits, each checked by the library's own
// parser before anything is installed.
struct SettingOption {
  const char* option;
  const char* param;
};
constexpr SettingOption kSettingOptions[] = {
    {"--limit-nofile", vemo::param::kAppLimitNOFILE},
    {"--limit-nproc", vemo::param::kAppLimitNPROC},
    {"--limit-core", vemo::param::kAppLimitCORE},
    {"--limit-as", vemo::param::kAppLimitAS},
    {"--limit-cpu", vemo::param::kAppLimitCPU},
    {"--nice", vemo::param::kAppNice},
    {"--oom-score-adjust", vemo::param::kAppOOMScoreAdjust},
    {"--umask", vemo::param::kAppUMask},
};

// The exit code of a usage error when a value of the limit options does not parse.
std::optional<int> setting_options_error(const Args& a) {
  for (const auto& [option, param] : kSettingOptions) {
    const auto value = a.get(option);
    if (value && !vemo::check_setting_value(param, value->c_str()))
      return usage_error(a, std::string(option) + ": " + vemo_last_error());
  }
  return std::nullopt;
}

// Warns on standard error when an argument string holds quotes, which the library's split at
// blanks passes on as they are, and shows the arguments the program gets.
void warn_of_quotes(const std::string& args) {
  if (args.find_first_of("'\"") == std::string::npos) return;
  std::string given;
  for (size_t at = 0; (at = args.find_first_not_of(" \t", at)) != std::string::npos;) {
    const size_t end = std::min(args.size(), args.find_first_of(" \t", at));
    given += " [" + shown(args.substr(at, end - at)) + "]";
    at = end;
  }
  std::fprintf(stderr,
               "vemoctl: warning: the arguments are split at blanks, and quotes are passed on as "
               "they are: the program gets%s (give an argument with blanks whole with install "
               "--arg, or as a line of AppArgv)\n",
               given.c_str());
}

} // namespace

void note_output_nowhere(const std::string& name, const char* where) {
  const char* value = vemo_service_get_param(name.c_str(), "AppStdout");
  if (value[0] != '\0' || vemo_last_error_code() != VEMO_ERR_NOT_SET) return;
  std::fprintf(stderr,
               "vemoctl: %s has no AppStdout: its output %s (install --log DIR, or 'vemoctl "
               "param set %s AppStdout FILE', keeps it)\n",
               shown(name).c_str(), where, shown(name).c_str());
}

namespace {
std::optional<int> take_password(const Args& a, const std::string& current_account,
                                 Password& password);
} // namespace

int cmd_install(const Args& a) {
  int start_type = VEMO_START_MANUAL;
  if (auto t = a.get("--start-type")) {
    start_type = parse_start_type(*t);
    if (start_type < 0) return usage_error(a, "--start-type is auto, manual or disabled");
  }
  std::optional<std::string> log_dir;
  if (const auto dir = a.get("--log")) {
    if (dir->empty()) return usage_error(a, "--log needs a directory");
    log_dir = absolute_dir(*dir);
    if (!log_dir)
      return fail_with_message(std::string("cannot name the log directory: ") +
                               std::strerror(errno));
  }
  std::string argv;
  if (a.has("--arg")) {
    if (const auto usage = argv_text(a, argv)) return *usage;
  }
  if (const auto usage = setting_options_error(a)) return *usage;
  if (a.has("--password-stdin") && !a.has("--account"))
    return usage_error(a, "--password-stdin goes with --account");
  // A new service has no account yet: LocalSystem, by the library's rule.
  Password password;
  if (const auto failed = take_password(a, "LocalSystem", password)) return *failed;
  const auto start_limit = a.get("--start-limit");
  if (start_limit && !vemo::tools::parse_start_limit(*start_limit))
    return usage_error(a, std::string("--start-limit is ") + vemo::tools::kStartLimitForm);
  const std::string& name = a.positional[0];
  const auto args = a.get("--args");
  const auto display = a.get("--display-name");
  const auto description = a.get("--description");
  if (vemo_service_install(name.c_str(), a.positional[1].c_str(), args ? args->c_str() : nullptr,
                           display ? display->c_str() : nullptr,
                           description ? description->c_str() : nullptr, start_type) != 0)
    return fail_with_library_message();
  if (args) warn_of_quotes(*args);
  if (a.has("--arg")) {
    if (const int rc = set_after_install(name, kArgvParam, argv, "without its arguments");
        rc != kExitOk)
      return rc;
  }
  if (a.has("--process-group")) {
    if (const int rc =
            set_after_install(name, kProcessGroupParam, "1", "signalled as a process only");
        rc != kExitOk)
      return rc;
  }
  for (const auto& [option, param] : kSettingOptions) {
    if (const auto value = a.get(option)) {
      if (const int rc = set_after_install(name, param, *value, "without its limits");
          rc != kExitOk)
        return rc;
    }
  }
  if (const auto account = a.get("--account")) {
    if (vemo_service_set_account(name.c_str(), account->c_str(), password.text()) != 0) {
      const std::string reason = vemo_last_error();
      if (vemo_service_remove(name.c_str(), 0) == 0)
        return fail_with_message(reason + "; " + name + " is not installed");
      return fail_with_message(reason + "; " + name + " is installed, but as LocalSystem");
    }
  }
  if (start_limit) {
    if (const int rc = set_after_install(name, vemo::tools::kStartLimitParam, *start_limit,
                                         "with the default start limit");
        rc != kExitOk)
      return rc;
  }
  if (log_dir) {
    for (const auto& [param, suffix] :
         {std::pair{"AppStdout", ".out.log"}, std::pair{"AppStderr", ".err.log"}})
      if (const int rc =
              set_after_install(name, param, *log_dir + "/" + name + suffix, "without its logs");
          rc != kExitOk)
        return rc;
  } else {
    note_output_nowhere(name, "goes nowhere once it is started");
  }
  return kExitOk;
}

int cmd_remove(const Args& a) {
  return vemo_service_remove(a.positional[0].c_str(), a.has("--force") ? 1 : 0) == 0
             ? kExitOk
             : fail_with_library_message();
}

int cmd_show(const Args& a) {
  const auto text = service_config_json(a.positional[0]);
  if (!text) return fail_with_library_message();
  // --json stays the library's document, byte for byte.
  std::printf("%s\n",
              a.has("--json") ? text->c_str() : json_for_people(config_for_people(*text)).c_str());
  return kExitOk;
}

int cmd_recovery(const Args& a) {
  const char* text = vemo_service_get_recovery_json(a.positional[0].c_str());
  if (is_report_fallback(text)) return fail_with_library_message();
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

namespace {

// The largest value that reads back whole: the library reads up to this many bytes of a value.
constexpr size_t kMaxStdinValue = 4095;
constexpr size_t kMaxStdinInput = 1 << 20;

// Reads all of standard input into value for param set --stdin; the exit code of the failure,
// or nothing. A value that would be cut when read back, or that holds a NUL byte (where the
// C interface would cut it), is refused rather than stored cut.
std::optional<int> read_stdin_value(std::string& value) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail_with_message(std::string("cannot read the value from standard input: ") +
                               std::strerror(errno));
    if (n == 0) break;
    value.append(buf, static_cast<size_t>(n));
    // Line feeds at the end do not count, so the input is read to its end; this much is
    // refused whatever follows.
    if (value.size() > kMaxStdinInput)
      return fail_with_message("the value on standard input is longer than 4095 bytes");
  }
  if (value.find('\0') != std::string::npos)
    return fail_with_message("the value on standard input holds a NUL byte");
  // The store drops the line feeds and carriage returns that end a value.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (value.size() > kMaxStdinValue)
    return fail_with_message("the value on standard input is longer than 4095 bytes");
  return std::nullopt;
}

} // namespace

int cmd_param(const Args& a) {
  const std::string& verb = a.positional[0];
  const char* name = a.positional[1].c_str();
  const char* param = a.positional[2].c_str();
  if (a.has("--stdin") && verb != "set") return usage_error(a, "--stdin goes with param set");
  if (verb == "get") {
    if (a.positional.size() != 3) return usage_error(a, "param get takes NAME and PARAM");
    // An empty value is a failure only when the library says why.
    const char* value = vemo_service_get_param(name, param);
    if (value[0] == '\0' && vemo_last_error_code() != VEMO_ERR_NONE)
      return fail_with_library_message();
    // Into a pipe or a file the value goes byte for byte; a terminal is shown it escaped.
    std::printf("%s\n", stdout_is_terminal() ? shown(value).c_str() : value);
    return kExitOk;
  }
  if (verb == "set") {
    // A value on standard input stays out of the command line, which other users can read.
    std::string from_stdin;
    const char* value = a.positional.size() > 3 ? a.positional[3].c_str() : "";
    if (a.has("--stdin")) {
      if (a.positional.size() > 3) return usage_error(a, "param set takes VALUE or --stdin, not both");
      if (auto failed = read_stdin_value(from_stdin)) return *failed;
      value = from_stdin.c_str();
    }
    // A value that vemod could not take is refused here, before anything is stored.
    if (const std::string problem = vemo_tools::param_value_problem(param, value); !problem.empty())
      return fail_with_message(problem);
    if (!vemo::check_setting_value(param, value)) return fail_with_library_message();
    if (vemo_service_set_param(name, param, value) != 0) return fail_with_library_message();
    if (std::strcmp(param, "AppParameters") == 0) warn_of_quotes(value);
    return kExitOk;
  }
  if (verb == "reset") {
    if (a.positional.size() != 3) return usage_error(a, "param reset takes NAME and PARAM");
    return vemo_service_reset_param(name, param) == 0 ? kExitOk : fail_with_library_message();
  }
  return usage_error(a, "param takes get, set or reset, not '" + verb + "'");
}

int cmd_params(const Args& a) {
  const auto text = service_config_json(a.positional[0]);
  if (!text) return fail_with_library_message();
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
    std::printf("%s=%s\n", shown(k).c_str(), shown(v).c_str());
  return kExitOk;
}

namespace {

// The start settings a config call changes.
struct StartSettings {
  int start_type = 0; // 0: left as it is
  int delayed = -1;   // -1: left as it is
};

// The exit code of a usage error when config has nothing to change, or a password to read for
// no account; nothing when the options go together.
std::optional<int> config_option_error(const Args& a) {
  static const char* const settings[] = {"--start-type",  "--delayed", "--display-name",
                                         "--description", "--depends", "--account"};
  if (std::none_of(std::begin(settings), std::end(settings),
                   [&](const char* key) { return a.has(key); }))
    return usage_error(a, "config needs at least one setting to change");
  if (a.has("--password-stdin") && !a.has("--account"))
    return usage_error(a, "--password-stdin goes with --account");
  return std::nullopt;
}

// Reads --start-type and --delayed into out; the exit code of a usage error when either is
// not one of its words, nothing otherwise.
std::optional<int> parse_start_settings(const Args& a, StartSettings& out) {
  if (auto t = a.get("--start-type")) {
    out.start_type = parse_start_type(*t);
    if (out.start_type < 0) return usage_error(a, "--start-type is auto, manual or disabled");
  }
  if (auto d = a.get("--delayed")) {
    if (*d == "on" || *d == "1")
      out.delayed = 1;
    else if (*d == "off" || *d == "0")
      out.delayed = 0;
    else
      return usage_error(a, "--delayed is on or off");
  }
  return std::nullopt;
}

int store_start_settings(const std::string& name, const StartSettings& settings) {
  if (settings.start_type != 0 &&
      vemo_service_set_start_type(name.c_str(), settings.start_type) != 0)
    return fail_with_library_message();
  if (settings.delayed >= 0 && vemo_service_set_delayed_start(name.c_str(), settings.delayed) != 0)
    return fail_with_library_message();
  return kExitOk;
}

// Stores --display-name and --description when either is given. The library takes an empty
// display name for the service name, so the current one is stored again when only the
// description changes.
int store_identity(const Args& a, const std::string& name, const std::string& current_display) {
  const auto display = a.get("--display-name");
  const auto description = a.get("--description");
  if (!display && !description) return kExitOk;
  if (vemo_service_set_identity(name.c_str(), display ? display->c_str() : current_display.c_str(),
                                description ? description->c_str() : nullptr) != 0)
    return fail_with_library_message();
  return kExitOk;
}

// Stores --depends, names separated by commas, as the library's one name per line.
int store_dependencies(const Args& a, const std::string& name) {
  auto lines = a.get("--depends");
  if (!lines) return kExitOk;
  std::replace(lines->begin(), lines->end(), ',', '\n');
  if (vemo_service_set_dependencies(name.c_str(), lines->c_str()) != 0)
    return fail_with_library_message();
  return kExitOk;
}

// The accounts that need no password, by the library's rule, compared ignoring the case of
// the ASCII letters only; the account the service has already needs none either.
bool needs_no_password(const std::string& account, const std::string& current) {
  static const char* const kWellKnown[] = {"LocalSystem", "NT AUTHORITY\\NetworkService",
                                           "NT AUTHORITY\\LocalService", "NT AUTHORITY\\SYSTEM"};
  const auto same = [&](std::string_view other) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return account.size() == other.size() &&
           std::equal(account.begin(), account.end(), other.begin(),
                      [&](char x, char y) { return lower(x) == lower(y); });
  };
  return same(current) || std::any_of(std::begin(kWellKnown), std::end(kWellKnown), same);
}

// Reads the password that --account needs into password, and checks it is there when the
// account needs one, before anything is stored; the exit code of a failure, if any.
std::optional<int> take_password(const Args& a, const std::string& current_account,
                                 Password& password) {
  const auto account = a.get("--account");
  if (!account) return std::nullopt;
  switch (password.read(a.has("--password-stdin"))) {
  case Password::Outcome::kRead:
  case Password::Outcome::kNone: break;
  case Password::Outcome::kTooLong:
    return fail_with_message("password too long: at most " + std::to_string(kPasswordMax) +
                             " bytes");
  case Password::Outcome::kFailed:
    return fail_with_message(std::string("cannot read the password: ") +
                             std::strerror(password.error()));
  }
  if (password.text() == nullptr && !needs_no_password(*account, current_account))
    return fail_with_message("password required for " + *account);
  return std::nullopt;
}

} // namespace

int cmd_config(const Args& a) {
  // Everything is checked before the first change, so that a config that fails changes
  // nothing: the options, the service, and the password an account needs.
  StartSettings start;
  if (const auto usage = config_option_error(a)) return *usage;
  if (const auto usage = parse_start_settings(a, start)) return *usage;
  const std::string& name = a.positional[0];
  const auto config = service_config_json(name);
  if (!config) return fail_with_library_message();
  Doc doc = parse_json(*config);
  yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (root == nullptr) return fail_with_message("the configuration of " + name + " is not JSON");
  Password password;
  if (const auto failed = take_password(a, json_str(root, "service_start_name"), password))
    return *failed;
  int rc = store_start_settings(name, start);
  if (rc == kExitOk) rc = store_identity(a, name, json_str(root, "display_name"));
  if (rc == kExitOk) rc = store_dependencies(a, name);
  if (rc == kExitOk && a.has("--account") &&
      vemo_service_set_account(name.c_str(), a.get("--account")->c_str(), password.text()) != 0)
    rc = fail_with_library_message();
  return rc;
}

int cmd_failure(const Args& a) {
  const char* name = a.positional[0].c_str();
  const char* text = vemo_service_get_recovery_json(name);
  if (is_report_fallback(text)) return fail_with_library_message();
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
  if (!read_number_option(a, "--reset-seconds", 0, 2147483647, reset, rc)) return rc;
  if (!changed && !a.has("--reset-seconds"))
    return usage_error(a, "failure needs at least one action or --reset-seconds");
  if (vemo_service_set_recovery(name, actions[0], actions[1], actions[2],
                                static_cast<int>(reset)) != 0)
    return fail_with_library_message();
  return kExitOk;
}

} // namespace vemoctl
