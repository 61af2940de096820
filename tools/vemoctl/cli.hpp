// Shared pieces of vemoctl: parsed arguments, exit codes, messages and output helpers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemoctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitUsage = 2;

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options; // flags map to ""; a repeated option, the last
  std::map<std::string, std::vector<std::string>> values; // every value of an option, in order

  [[nodiscard]] bool has(const std::string& key) const { return options.count(key) != 0; }
  [[nodiscard]] std::optional<std::string> get(const std::string& key) const {
    auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  // Every value the option was given, in the order given; empty when it was not.
  [[nodiscard]] std::vector<std::string> all(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
};

// "vemoctl: " and the library's last message on standard error; returns 1.
int fail_with_library_message();
// "vemoctl: " and a message on standard error; returns 1.
int fail_with_message(const std::string& message);
// A usage error: the message and a pointer to the command's help; returns 2.
int usage_error(const Args& args, const std::string& message);

// Parses a whole decimal number within [min, max]; false when the text is not one.
bool parse_whole_number(const std::string& text, long long min, long long max, long long& out);
// Stores the option's value in out when the option is given and is a whole number within
// [min, max], and leaves out alone when it is not given; both return true. Otherwise prints
// the usage error, stores its exit code in exit_code and returns false.
bool read_number_option(const Args& args, const std::string& key, long long min, long long max,
                        long long& out, int& exit_code);

// Text from the store or the command line as people are shown it, in tables, lines and
// messages, so that it can neither drive a terminal nor forge a line: a line feed, tab or
// carriage return is written "\n", "\t" or "\r", a backslash "\\", and every other control
// character, DEL, C1 control, invisible character that reorders or hides text (bidi controls,
// zero-width characters, the line and paragraph separators) and byte that is no part of a
// UTF-8 character as "\x" and two lower-case hex digits per byte. Everything else is kept. A text
// wider than max_columns (one column per character of the escaped text) is cut to that width, the
// cut marked "...".
std::string shown(std::string_view text, std::size_t max_columns = std::string_view::npos);
// The columns that a text made by shown fills.
std::size_t columns_of(std::string_view shown_text);
// A text made by shown, with blanks after it up to width columns.
std::string padded(std::string shown_text, std::size_t width);
// A JSON document as people are shown it: JSON escapes its other control characters already,
// and DEL, the C1 controls and the invisible characters that shown escapes are escaped the
// JSON way too ("\u007F", "\u009B", "\u202E"), so the text is still the same document.
std::string json_for_people(std::string_view json);

bool stdout_is_terminal();
// The text in an ANSI colour, only on a terminal and never with NO_COLOR set.
std::string paint(const std::string& text, const char* ansi);

// Short names for the table and the status line.
const char* status_word(int status);
const char* status_color(int status);
const char* start_type_word(int start_type);

// The service list, of any size. Nothing on failure, with the library's message set.
std::optional<std::string> service_list_json();
// The configuration document of one service, of any size. Nothing on failure, with the
// library's message set.
std::optional<std::string> service_config_json(const std::string& name);
// Whether a front report call (configuration, recovery) gave its "{}" fallback, which it puts
// in place of a document it could not make; every document it makes has members.
bool is_report_fallback(const char* text);

// Says on standard error that the service has no AppStdout, and where its output goes (as
// "goes nowhere once it is started"); says nothing when it has one.
void note_output_nowhere(const std::string& name, const char* where);

// Every command.
int cmd_install(const Args&);
int cmd_remove(const Args&);
int cmd_start(const Args&);
int cmd_stop(const Args&);
int cmd_restart(const Args&);
int cmd_pause(const Args&);
int cmd_continue(const Args&);
int cmd_reload(const Args&);
int cmd_reset_failed(const Args&);
int cmd_status(const Args&);
int cmd_list(const Args&);
int cmd_show(const Args&);
int cmd_recovery(const Args&);
int cmd_wait(const Args&);
int cmd_logs(const Args&);
int cmd_param(const Args&);
int cmd_params(const Args&);
int cmd_config(const Args&);
int cmd_failure(const Args&);
int cmd_run(const Args&);

} // namespace vemoctl
