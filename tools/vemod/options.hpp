// vemod's command line.
#pragma once

#include <string>

namespace vemod {

inline constexpr const char* kUsage =
    "usage: vemod [--store DIR] [--delayed-start-after SECONDS] [--leave-running]\n"
    "       vemod --help | --version\n";

struct CliOptions {
  std::string store; // empty: the library's default root
  int delayed_start_after_s = 120;
  bool leave_running = false;
};

enum class ParseResult { kRun, kHelp, kVersion, kUsageError };

// Accepts "--store DIR" and "--store=DIR" (the same for --delayed-start-after); SECONDS is a
// whole number from 0 to 31536000 (a year). error says what is wrong for kUsageError.
ParseResult parse_options(int argc, char** argv, CliOptions& out, std::string& error);

} // namespace vemod
