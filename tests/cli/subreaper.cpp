// Runs a command as a child subreaper: services that a vemoctl process started and left behind
// are reparented here and reaped, as init would on a user's machine.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Kills what is still ours once the command has ended, so that a leftover service cannot
// keep the harness waiting.
void kill_adopted() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char line[512] = {};
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* close_paren = ok ? std::strrchr(line, ')') : nullptr;
    int ppid = 0;
    char state = 0;
    if (close_paren != nullptr && std::sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid())
      ::kill(pid, SIGKILL);
  }
  ::closedir(d);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vemo_subreaper COMMAND [ARGS]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl");
    return 2;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[1], argv + 1);
    std::perror("exec");
    ::_exit(127);
  }
  int result = 1;
  bool command_done = false;
  for (;;) {
    if (command_done) kill_adopted();
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break; // nobody left
    }
    if (pid == child) {
      result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      command_done = true;
    }
  }
  return result;
}
