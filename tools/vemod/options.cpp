/*
 * Walks the arguments from left to right and writes each accepted option straight into out, so a
 * repeated option keeps its last value and a usage error leaves the earlier ones set.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace vemod {
namespace {

constexpr long kMaxDelaySeconds = 31536000;

} // namespace

ParseResult parse_options(int argc, char** argv, CliOptions& out, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    // The split is at the first '=', so "--store=/a=b" gives the value "/a=b".
    if (const std::size_t eq = arg.find('=');
        arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      // Moves the loop's own index, so the value is not parsed as an option next.
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--version") return ParseResult::kVersion;
    // A flag with a value, such as "--leave-running=1", falls through to the unknown argument
    // error.
    if (arg == "--leave-running" && !has_value) {
      out.leave_running = true;
    } else if (arg == "--store") {
      if (!take_value()) return ParseResult::kUsageError;
      if (value.empty()) {
        error = "--store needs a directory";
        return ParseResult::kUsageError;
      }
      out.store = std::string(value);
    } else if (arg == "--delayed-start-after") {
      if (!take_value()) return ParseResult::kUsageError;
      long seconds = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // from_chars stops at the first character that does not fit, so "12s" parses as 12 and only
      // the end check refuses it.
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 0 ||
          seconds > kMaxDelaySeconds) {
        error = "--delayed-start-after needs a whole number of seconds from 0 to " +
                std::to_string(kMaxDelaySeconds) + ", not '" + std::string(value) + "'";
        return ParseResult::kUsageError;
      }
      out.delayed_start_after_s = static_cast<int>(seconds);
    } else {
      error = "unknown argument '" + std::string(argv[i]) + "'";
      return ParseResult::kUsageError;
    }
  }
  return ParseResult::kRun;
}

} // namespace vemod
