// A service's log writer: a process of its own per launch that holds the read ends of the
// service's output pipes and copies them into its logs (vemo_service_log_pump), so that vemod is
// never in the data path, and a vemod that is killed and started again changes nothing for the
// service's output.
#pragma once

#include <string>

#include "sys.hpp"

namespace vemod {

// The hidden mode of vemod's own program that a writer runs: "vemod --log-writer NAME".
inline constexpr const char* kLogWriterMode = "--log-writer";

// A writer spawned before its service's start, waiting on its channel for the read ends.
struct LogWriter {
  int pid = -1;
  UniqueFd channel;
};

// Spawns a writer for the service: /proc/self/exe in the hidden mode, in a session of its own.
// False with errno when none could be made.
bool spawn_log_writer(const std::string& name, LogWriter& out);
// Hands the writer the read ends (-1: none) and closes the channel; the caller still closes its
// copies. False with errno when they did not reach it. Closing the channel without handing
// anything over ends the writer.
bool hand_over(LogWriter& writer, int stdout_fd, int stderr_fd);

// The writer's program: receives the read ends, copies them until both reach end of file, and
// exits 0 (1 when something was lost or refused, said on standard error).
int run_log_writer(int argc, char** argv);

} // namespace vemod
