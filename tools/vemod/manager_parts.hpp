// What the parts of vemod's manager share: its tunables, and how an end reads in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/inotify.h>

namespace vemod::parts {

// Starts and the first halves of stops are short (a stop's wait for the end is the loop's): a
// few threads keep a boot or a shutdown of a thousand services quick, and each thread costs
// the library's 70 KiB of per-thread state.
inline constexpr std::size_t kJobThreads = 16;
inline constexpr std::int64_t kRescanMs = 1000; // the fallback when changes cannot be watched
inline constexpr std::int64_t kCommandLimitMs = 60000; // a failure command is killed after this
inline constexpr int kHurriedGraceMs = 1;              // after a second stop signal
// A process sent SIGKILL that has not ended by then (stuck in the kernel) is given up on.
inline constexpr std::int64_t kKilledWaitMs = 5000;
// What vemod keeps of a service is written this long after its first change since the last
// write.
inline constexpr std::int64_t kHistoryHoldMs = 100;
// A crash loop's ends and restarts after the first are logged as one line this often, so that
// a loop costs the log a line a minute instead of two lines a restart.
inline constexpr std::int64_t kLoopLogMs = 60000;
// A restart waiting for what the last process left in its session looks again this often.
inline constexpr std::int64_t kLeftoverPollMs = 20;

inline constexpr std::uint32_t kRootMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// No IN_MODIFY: a service that logs into its own directory must not wake vemod at each line.
// The status is rewritten in place and closed (IN_CLOSE_WRITE), the pid file renamed into
// place (IN_MOVED_TO) and deleted at a stop (IN_DELETE).
inline constexpr std::uint32_t kServiceMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A path that reaches name inside the root through vemod's descriptor of it.
inline std::string path_in_root(int root_fd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(root_fd) + "/" + name;
}

// How an end reads in a log line.
inline std::string ended_phrase(const std::string& exit, bool core = false) {
  if (exit == "unknown") return "ended (its exit status is unknown: it was not vemod's child)";
  if (exit.rfind("SIG", 0) == 0) return "was killed by " + exit + (core ? " (core dumped)" : "");
  return "exited with code " + exit;
}

} // namespace vemod::parts
