// vemoctl: the command table, argument parsing, help and dispatch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "../common/readable_store.hpp"
#include "cli.hpp"
#include "facts.hpp"
#include "password.hpp"
#include "vemo/vemo.h"
#include "vemod_link.hpp"

namespace vemoctl {
namespace {

static_assert(kPasswordMax == 4095, "the help of config, the manual and README name this limit");

// The system store: the one that the host's vemod manages, which its systemd unit runs on
// (StateDirectory=vemo). -S is short for --store with this directory.
constexpr const char* kSystemStore = "/var/lib/vemo";

struct Command {
  const char* name;
  std::vector<const char*> aliases;
  const char* usage;
  const char* summary;
  const char* details;
  std::vector<const char*> value_options; // --name VALUE
  std::vector<const char*> flag_options;  // --name
  int min_pos;
  int max_pos; // -1: no limit
  int (*run)(const Args&);
  // --name [N]: the next word is its value only when it is a whole number, so "--wait" alone
  // takes the command's default and "--wait 500" a time of its own.
  std::vector<const char*> number_options = {};
  // The positional argument (counted from 0) that is taken as it is, even when it begins
  // with "-", as a value does; -1 for none. A "--" there still ends the options.
  int verbatim_pos = -1;
};

const std::vector<Command>& commands() {
  // One row per command: a table reads best unwrapped.
  // clang-format off
  static const std::vector<Command> table = {
      {"install", {"create"}, "install NAME EXE [--args STRING | --arg A...] [--display-name S] [--description S] [--start-type auto|manual|disabled] [--log DIR] [--process-group] [--account NAME [--password-stdin]] [--limit-nofile L] [--limit-nproc L] [--limit-core L] [--limit-as L] [--limit-cpu L] [--nice N] [--oom-score-adjust N] [--umask MODE] [--start-limit N/S]",
       "install a service",
       "Records a new service in the store with status stopped; nothing is started.\n"
       "The start type defaults to manual. --log DIR sends the program's output to\n"
       "DIR/NAME.out.log and DIR/NAME.err.log (AppStdout and AppStderr); without it, what the\n"
       "program prints goes nowhere once it is started, and install says so.\n"
       "--process-group sets the AppProcessGroup parameter to 1: stop, pause, continue and\n"
       "remove --force then signal the service's whole process group (its program and what\n"
       "that started in the group), not the program alone.\n"
       "--start-limit N/S sets the AppStartLimit parameter: vemod starts the service on its\n"
       "own (boot, restarts) at most N times within S seconds, then leaves it stopped as\n"
       "failed until it is started or reset-failed (0 or none: no limit; without it, 10/10).\n\n"
       "The argument string (--args, later the AppParameters parameter) is split at every\n"
       "blank and tab into at most 62 arguments, with no quoting: quotes and backslashes\n"
       "reach the program as they are, and no argument can hold a blank, so\n"
       "--args '-g \"daemon off;\"' gives nginx the three arguments -g, \"daemon and off;\".\n"
       "install warns of quotes in the string. --arg A, once for each argument (instead of\n"
       "--args), stores the arguments themselves, one per line of the AppArgv parameter, and\n"
       "each reaches the program whole: --arg -g --arg 'daemon off;'. An argument cannot\n"
       "hold a line feed, the last one cannot be empty or end with a carriage return (the\n"
       "store drops those), and a launch takes at most 62 of 4095 bytes in all. The word\n"
       "after --args or --arg is its value, even when it begins with \"-\" (--args\n"
       "\"-m http.server\"); after \"--\", every word is an argument, not an option.\n\n"
       "--account NAME stores the account the program runs as (as config --account; one that\n"
       "is not built in takes --password-stdin, a password that is never used): under root a\n"
       "Linux user (\".\\svcweb\" is the user svcweb), LocalService and NetworkService the\n"
       "unprivileged user (nobody), LocalSystem root. --limit-nofile, --limit-nproc,\n"
       "--limit-core, --limit-as and --limit-cpu L (AppLimitNOFILE ...: N for soft and hard,\n"
       "SOFT:HARD, infinity for any number), --nice N (AppNice, -20..19), --oom-score-adjust N\n"
       "(AppOOMScoreAdjust, -1000..1000) and --umask MODE (AppUMask, octal) set limits that\n"
       "the program gets before it runs; param set checks the same values.",
       {"--args", "--arg", "--display-name", "--description", "--start-type", "--log", "--account", "--limit-nofile", "--limit-nproc", "--limit-core", "--limit-as", "--limit-cpu", "--nice", "--oom-score-adjust", "--umask", "--start-limit"}, {"--process-group", "--password-stdin"}, 2, 2, cmd_install},
      {"remove", {"delete"}, "remove NAME [--force]", "remove a service",
       "Deletes the service's directory. A service recorded as running is refused unless\n"
       "--force is given; its process then gets SIGTERM, and SIGKILL 200 ms later.",
       {}, {"--force"}, 1, 1, cmd_remove},
      {"start", {"up"}, "start NAME [--wait [MS] | --no-wait]", "start a service",
       "Launches the service's program as a child of vemoctl, in a session of its own (or has\n"
       "the store's vemod launch it as its own child, when one manages the store), and\n"
       "watches it for 200 ms (--wait MS for another time, --no-wait not at all): a program\n"
       "that ends within that time fails the start, and says its exit code or signal. A\n"
       "program that cannot be run, or a directory that cannot be entered, fails it at once\n"
       "with the system's reason. One that ends at once with exit code 0 has most likely\n"
       "forked into the background: run such a program in the foreground. A service that is\n"
       "running already is left as it is, and start says so and succeeds.",
       {}, {"--no-wait"}, 1, 1, cmd_start, {"--wait"}},
      {"stop", {"down"}, "stop NAME [--timeout MS]", "stop a service",
       "Sends SIGTERM, waits up to --timeout ms (default 10000) for the process to end, then\n"
       "sends SIGKILL. A paused service is continued right after SIGTERM, so it can end cleanly.\n"
       "A service under 'vemoctl run' stops its child within that time. A service that is\n"
       "not running is left as it is, and stop says so and succeeds.",
       {"--timeout"}, {}, 1, 1, cmd_stop},
      {"restart", {}, "restart NAME [--timeout MS] [--wait [MS] | --no-wait]",
       "stop, then start a service",
       "Stops the service as 'stop' does, if it runs, then starts it as 'start' does.",
       {"--timeout"}, {"--no-wait"}, 1, 1, cmd_restart, {"--wait"}},
      {"pause", {}, "pause NAME", "pause a running service (SIGSTOP)",
       "Suspends the service's process with SIGSTOP.", {}, {}, 1, 1, cmd_pause},
      {"continue", {"resume"}, "continue NAME", "continue a paused service (SIGCONT)",
       "Resumes a paused service's process with SIGCONT.", {}, {}, 1, 1, cmd_continue},
      {"reload", {}, "reload NAME", "ask a running service to reload (SIGHUP)",
       "Sends the service's process SIGHUP, or the signal that its AppReloadSignal parameter\n"
       "names (USR1, SIGUSR1 or a number), by the rules of pause: to the program that 'run'\n"
       "supervises, to the whole group with AppProcessGroup 1. A service that is not running\n"
       "or paused fails.", {}, {}, 1, 1, cmd_reload},
      {"reset-failed", {}, "reset-failed NAME", "clear a service's failed state in vemod",
       "A service that vemod left stopped because it reached its start limit (the\n"
       "AppStartLimit parameter, N/S: N starts of vemod's own within S seconds, 10/10 when\n"
       "it is not set) is failed no longer, and its failure count is 0 again; nothing is\n"
       "started. A start does the same and starts it. Needs the store's vemod.",
       {}, {}, 1, 1, cmd_reset_failed},
      {"status", {"query"}, "status [NAME...] [--json]", "show the status of services",
       "Prints one line per service, every service when no name is given: its status and,\n"
       "while it runs, its pid and uptime (from when its process was recorded); when vemod\n"
       "keeps the service, also its restarts and how its program last ended, and \"failed\" with\n"
       "when, for one it left stopped at its start limit (see reset-failed). --json prints\n"
       "the same as a JSON array, one object per service. Exit status: 0 running or paused,\n"
       "3 not running, 4 no such service, 1 any other failure (the first service that is not\n"
       "running decides).",
       {}, {"--json"}, 0, -1, cmd_status},
      {"list", {"ls"}, "list [--json [--details]]", "list all services",
       "A table sorted by name, with the pid and uptime of each running service (and its\n"
       "restarts and last exit when vemod keeps it). --json prints the library's document\n"
       "as it is, in its order; --json --details its entries sorted by name, each with the\n"
       "members of 'status --json' added.", {},
       {"--json", "--details"}, 0, 0, cmd_list},
      {"show", {}, "show NAME [--json]", "show a service's configuration",
       "The configuration document with all parameters, indented, with one member more:\n"
       "\"signals\" says whether stop, pause and continue reach the service's \"process group\"\n"
       "(AppProcessGroup is 1) or its \"process only\"; AppArgv is shown as the array of\n"
       "its arguments. --json prints the library's document as it is, compact.", {},
       {"--json"}, 1, 1, cmd_show},
      {"recovery", {}, "recovery NAME [--json]", "show a service's recovery settings",
       "The recovery actions and reset period (stored and reported only).", {}, {"--json"}, 1, 1,
       cmd_recovery},
      {"wait", {}, "wait NAME --for running|stopped [--timeout MS]",
       "wait until a service is running or stopped",
       "Polls the status until it matches; fails after --timeout ms (default 30000).",
       {"--for", "--timeout"}, {}, 1, 1, cmd_wait},
      {"logs", {}, "logs NAME [--stderr | --both] [-n N | --all] [-f] | logs prune NAME --keep N",
       "print, follow or prune a service's log",
       "Prints the last 50 lines (-n N for another number, --all for the whole file) of the\n"
       "file named by the service's AppStdout parameter (AppStderr with --stderr). --both\n"
       "merges the two files when they are separate, by the time their lines begin with (a\n"
       "date and time, or a time of day); a line without one follows the line before it,\n"
       "so files whose lines carry no time come one after the other. -f goes on to print\n"
       "what is added, across rotations. 'logs prune' deletes the oldest rotated files\n"
       "(FILE-YYYYMMDD-HHMMSS, or FILE-YYYYMMDD-HHMMSS.N for later ones of the same second)\n"
       "of both logs and keeps the newest N of each.",
       {"--keep", "-n"}, {"--stderr", "--both", "--all", "-f", "--follow"}, 1, 2, cmd_logs},
      {"param", {}, "param get|set|reset NAME PARAM [VALUE], param set --stdin NAME PARAM",
       "read or change one parameter",
       "get prints the value; set stores VALUE (empty when omitted); reset deletes it. VALUE\n"
       "is taken as it is, also when it begins with \"-\" (param set web AppParameters\n"
       "\"-c file\"), so --stdin goes before NAME: it reads the value from standard input,\n"
       "all of it but the line feeds at its end, so that a secret stays off the command line;\n"
       "a value of more than 4095 bytes or with a NUL byte is refused. AppParameters is split\n"
       "at blanks without quoting (see 'help install').",
       {}, {"--stdin"}, 3, 4, cmd_param, {}, 3},
      {"params", {}, "params NAME", "list a service's parameters",
       "One line per parameter, NAME=VALUE, sorted by name.", {}, {}, 1, 1, cmd_params},
      {"config", {}, "config NAME [--start-type T] [--delayed on|off] [--display-name S] [--description S] [--depends A,B,...] [--account NAME [--password-stdin]]",
       "change a service's settings",
       "Changes only what is given, and nothing when any of it fails: everything is checked\n"
       "first. An account other than the built-in ones needs a password:\n"
       "--password-stdin reads it from standard input; on a terminal vemoctl asks for it.\n"
       "It is at most 4095 bytes long, and never stored: only the fact that one was given.",
       {"--start-type", "--delayed", "--display-name", "--description", "--depends", "--account"},
       {"--password-stdin"}, 1, 1, cmd_config},
      {"failure", {}, "failure NAME [--first A] [--second A] [--subsequent A] [--reset-seconds N]",
       "set a service's recovery actions",
       "Actions: none, restart, reboot, command. Settings not given keep their values.\n"
       "vemod, the store's manager, carries them out; without it they are stored only.",
       {"--first", "--second", "--subsequent", "--reset-seconds"}, {}, 1, 1, cmd_failure},
      {"run", {}, "run NAME", "run a service in the foreground under the supervisor",
       "Relaunches the program whenever it ends, with a growing delay, and rotates its logs.\n"
       "Ctrl-C, SIGTERM or SIGHUP stops it; 'vemoctl stop NAME' from elsewhere does the same.\n"
       "A stop during a restart delay ends the delay at once. vemoctl ends only after its\n"
       "program: one that ignores SIGTERM is killed 5 s after the stop.",
       {}, {}, 1, 1, cmd_run},
  };
  // clang-format on
  return table;
}

const Command* find_command(const std::string& name) {
  for (const auto& c : commands()) {
    if (name == c.name) return &c;
    for (const char* a : c.aliases)
      if (name == a) return &c;
  }
  return nullptr;
}

void print_overview(FILE* out) {
  std::fprintf(out, "usage: vemoctl [--store DIR | -S] [--direct] COMMAND [ARGS]\n\nCommands:\n");
  for (const auto& c : commands())
    std::fprintf(out, "  %-12s %s\n", c.name, c.summary);
  std::fprintf(out, "  %-12s %s\n", "version", "print the versions of vemoctl and libvemo");
  std::fprintf(out, "  %-12s %s\n", "help", "show help for a command");
  std::fprintf(
      out,
      "\n--store DIR sets the store root for this call (default: $VALDORIN_VEMO_MOCK_DIR,\n"
      "or /tmp/valdorin_vemo_mock). -S (--system) is --store %s, the store\n"
      "of the system's vemod, which root uses by default where it exists and\n"
      "$VALDORIN_VEMO_MOCK_DIR is unset. While a vemod manages the store, start, stop,\n"
      "restart, pause, continue, reload and status go through it; --direct has vemoctl\n"
      "act on the store itself. Run 'vemoctl help COMMAND' for a command's options.\n",
      kSystemStore);
}

// The message for a word that names no command; returns 2.
int unknown_command(const std::string& word) {
  std::fprintf(stderr, "vemoctl: unknown command '%s'; run 'vemoctl help'\n", shown(word).c_str());
  return kExitUsage;
}

// The overview without topics, otherwise the help of the command the first topic names.
int print_help(const std::vector<std::string>& topics) {
  if (topics.empty()) {
    print_overview(stdout);
    return kExitOk;
  }
  const Command* c = find_command(topics[0]);
  if (c == nullptr) return unknown_command(topics[0]);
  std::printf("usage: vemoctl %s\n\n%s.\n\n%s\n", c->usage, c->summary, c->details);
  if (!c->aliases.empty()) {
    std::printf("\nAlso:");
    for (const char* a : c->aliases)
      std::printf(" %s", a);
    std::printf("\n");
  }
  return kExitOk;
}

// Whether a word is a whole number of decimal digits, as the value of a number option is.
bool is_whole_number(const std::string& word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// Whether a word is a positional argument by its look: "-" and any word that begins with no "-".
bool is_positional(const std::string& word) { return word.size() < 2 || word[0] != '-'; }

bool contains(const std::vector<const char*>& list, const std::string& item) {
  for (const char* x : list)
    if (item == x) return true;
  return false;
}

// The command line, sorted.
struct CommandLine {
  Args args;
  const Command* command = nullptr; // set for the commands of the table only
  std::string store;                // the --store directory; empty when not given
  bool store_given = false;         // --store, even with an empty directory
  bool system_store = false;        // -S or --system
  bool direct = false;              // --direct: the library acts, not the store's vemod
};

// The store root of a call, or nothing for the library's own choice ($VALDORIN_VEMO_MOCK_DIR,
// else /tmp/valdorin_vemo_mock). --store DIR names one, and -S the system store. Without
// either, root uses the system store where it exists and VALDORIN_VEMO_MOCK_DIR is unset or
// empty, so that root's vemoctl reaches the services of the host's vemod as systemctl reaches
// systemd's. Other users, and root on a host without a system store, keep the library's choice:
// the system store is root's, and the library's default root stays what it always was.
std::optional<std::string> store_of_call(const CommandLine& line) {
  if (line.system_store) return kSystemStore;
  if (!line.store.empty()) return line.store;
  const char* env = std::getenv("VALDORIN_VEMO_MOCK_DIR");
  if (env != nullptr && env[0] != '\0') return std::nullopt;
  struct stat st {};
  if (::geteuid() == 0 && ::stat(kSystemStore, &st) == 0 && S_ISDIR(st.st_mode))
    return kSystemStore;
  return std::nullopt;
}

// The first pass over the words after the program name: takes out the global --store (or -S)
// and the command word (-h and -V stand for help and version there); the rest goes to rest, in
// order. --store is an option like the command's own: it may stand before or after the command
// word, but a word after "--" or the value of one of the command's options is never taken for
// it, so "start -- --store=DIR NAME" and "install NAME EXE --args --store=DIR" keep the store.
// Returns the exit code of a usage error, if any.
std::optional<int> take_global_words(const std::vector<std::string>& words, CommandLine& line,
                                     std::vector<std::string>& rest) {
  Args& args = line.args;
  const Command* cmd = nullptr;
  int positionals = 0; // the command's positional arguments so far
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // Everything from here on is an argument; the command word may still be among them.
      rest.push_back(w);
      for (++i; i < words.size(); ++i) {
        if (args.command.empty())
          args.command = words[i];
        else
          rest.push_back(words[i]);
      }
      break;
    }
    if (cmd != nullptr && positionals == cmd->verbatim_pos) {
      // A value, whatever it looks like ("param set web AppParameters --store=X").
      rest.push_back(w);
      ++positionals;
    } else if (w == "--store") {
      if (i + 1 >= words.size()) return usage_error(args, "--store needs a directory");
      line.store = words[++i];
      line.store_given = true;
    } else if (w.rfind("--store=", 0) == 0) {
      line.store = w.substr(8);
      line.store_given = true;
    } else if (w == "-S" || w == "--system") {
      line.system_store = true;
    } else if (w == "--direct") {
      line.direct = true;
    } else if (args.command.empty() && (w == "-h" || w == "--help")) {
      args.command = "help";
    } else if (args.command.empty() && (w == "-V" || w == "--version")) {
      args.command = "version";
    } else if (args.command.empty() && (w.empty() || w[0] != '-')) {
      args.command = w;
      cmd = find_command(w);
    } else {
      rest.push_back(w);
      // The value of one of the command's options goes with it, whatever it looks like.
      if (cmd != nullptr && contains(cmd->value_options, w) && i + 1 < words.size())
        rest.push_back(words[++i]);
      else if (cmd != nullptr && contains(cmd->number_options, w) && i + 1 < words.size() &&
               is_whole_number(words[i + 1]))
        rest.push_back(words[++i]);
      else if (cmd != nullptr && is_positional(w)) // "-" and words that begin with none
        ++positionals;
    }
  }
  if (line.system_store && line.store_given)
    return usage_error(args, "-S (--system) and --store cannot be used together");
  return std::nullopt;
}

// The second pass: sorts the words left after the command word into the command's options
// (--name VALUE, --name=VALUE, flags, and -h or --help) and its positional arguments, which
// are all words after "--". Returns the exit code of a usage error, if any.
std::optional<int> take_command_words(const Command& cmd, const std::vector<std::string>& words,
                                      Args& args) {
  bool only_positional = false;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    const bool verbatim = static_cast<int>(args.positional.size()) == cmd.verbatim_pos && w != "--";
    if (only_positional || verbatim || is_positional(w)) {
      args.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      only_positional = true;
      continue;
    }
    if (w == "-h" || w == "--help") {
      args.options["--help"] = "";
      continue;
    }
    std::string value;
    bool inline_value = false;
    if (const auto eq = w.find('='); eq != std::string::npos && w.rfind("--", 0) == 0) {
      value = w.substr(eq + 1);
      w = w.substr(0, eq);
      inline_value = true;
    }
    if (contains(cmd.value_options, w)) {
      if (!inline_value) {
        if (i + 1 >= words.size()) return usage_error(args, w + " needs a value");
        value = words[++i];
      }
      args.options[w] = value;
      args.values[w].push_back(value);
    } else if (contains(cmd.number_options, w)) {
      // Without a number after it, the option stands alone and its value is empty.
      if (!inline_value && i + 1 < words.size() && is_whole_number(words[i + 1]))
        value = words[++i];
      args.options[w] = value;
    } else if (contains(cmd.flag_options, w) && !inline_value) {
      args.options[w] = "";
    } else {
      return usage_error(args, "unknown option '" + w + "'");
    }
  }
  return std::nullopt;
}

// The exit code of a usage error when the command has too few or too many positional
// arguments; nothing when their number is right.
std::optional<int> check_positional_count(const Command& cmd, const Args& args) {
  const int n = static_cast<int>(args.positional.size());
  if (n < cmd.min_pos) return usage_error(args, "missing arguments");
  if (cmd.max_pos >= 0 && n > cmd.max_pos) return usage_error(args, "too many arguments");
  return std::nullopt;
}

// Sorts the command line into line; returns the exit code of a usage error, if any. Only
// the commands of the table have their options and arguments checked, and not when their
// help is asked for.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine& line) {
  std::vector<std::string> rest;
  if (const auto usage = take_global_words({argv + 1, argv + argc}, line, rest)) return usage;
  Args& args = line.args;
  if (args.command.empty() || args.command == "help" || args.command == "version") {
    args.positional = std::move(rest);
    return std::nullopt;
  }
  line.command = find_command(args.command);
  if (line.command == nullptr) return unknown_command(args.command);
  args.command = line.command->name;
  if (const auto usage = take_command_words(*line.command, rest, args)) return usage;
  if (args.has("--help")) return std::nullopt;
  return check_positional_count(*line.command, args);
}

// One line on standard error when the store root that vemo_init took lets other users read or
// search it (a root made by an older version, 0755): the files of its services may hold
// secrets. Standard output is left as it is, so --json stays the document alone.
void warn_if_others_may_read_store() {
  struct stat st {};
  const int root = store_root_fd();
  if (root < 0 || ::fstat(root, &st) != 0 || !vemo::tools::others_may_read(st.st_mode)) return;
  const std::string path = store_root_path();
  std::fprintf(stderr, "vemoctl: warning: %s\n",
               vemo::tools::readable_store_warning(path, shown(path)).c_str());
}

// Runs a command of the table against the store: the store of the call, when it has one, takes
// the place of the environment's store root.
int run_command(const Command& cmd, const Args& args, const std::optional<std::string>& store) {
  if (store) ::setenv("VALDORIN_VEMO_MOCK_DIR", store->c_str(), 1);
  if (vemo_init() != 0) return fail_with_library_message();
  // A start or run of vemoctl's runs the program as the service's account, as vemod's do.
  vemo_set_start_as_account(1);
  warn_if_others_may_read_store();
  const int rc = cmd.run(args);
  std::fflush(stdout);
  vemo_cleanup();
  return rc;
}

int run_main(int argc, char** argv) {
  CommandLine line;
  if (const auto usage = parse_command_line(argc, argv, line)) return *usage;
  const Args& args = line.args;
  if (args.command.empty()) {
    print_overview(stderr);
    return kExitUsage;
  }
  if (args.command == "help") return print_help(args.positional);
  if (args.command == "version") {
    std::printf("vemoctl %s (libvemo %s)\n", VEMO_VERSION_STRING, vemo_version());
    return kExitOk;
  }
  if (args.has("--help")) return print_help({line.command->name});
  set_direct(line.direct);
  return run_command(*line.command, args, store_of_call(line));
}

} // namespace
} // namespace vemoctl

int main(int argc, char** argv) {
  // Nothing of vemoctl's own is left running when it fails: the library throws nothing, and
  // what vemoctl may throw (memory that could not be had) is one line and exit status 1.
  try {
    return vemoctl::run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("vemoctl: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemoctl: %s\n", e.what());
  }
  return vemoctl::kExitFail;
}
