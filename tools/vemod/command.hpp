// A service's FailureCommand: its words and its launch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemod {

// Words as an argument string is split: at runs of blanks and tabs, with no quoting or
// escapes (a quote or backslash is an ordinary character).
std::vector<std::string> split_words(std::string_view text);

struct CommandLaunch {
  std::vector<std::string> words; // the program (searched in PATH) and its arguments
  std::string work_dir;           // "/" when the service names none
  int output_fd = -1;             // standard output and error of the command
  std::vector<std::string> env;   // NAME=VALUE entries set over vemod's own environment
};

// Launches the command in a session of its own, with standard input from /dev/null, every
// signal at its default and none blocked. The pid, or -1 with errno (the program or the
// directory could not be used).
int launch_command(const CommandLaunch& c);

// The environment of a child: base with each NAME=VALUE of extra set over it.
std::vector<std::string> merged_environment(char** base, const std::vector<std::string>& extra);

} // namespace vemod
