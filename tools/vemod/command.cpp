#include "command.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "sys.hpp"

namespace vemod {

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t')
      ++i;
    // Blanks at the end leave start at text.size(), so no empty word is added: " a  b " gives "a"
    // and "b", and blanks alone give no words.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> merged_environment(char** base, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // An entry without '=' is all name, since substr then takes the whole string.
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = base; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra)
      replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int launch_command(const CommandLaunch& c) {
  if (c.words.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& w : c.words)
    argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = merged_environment(environ, c.env);
  std::vector<char*> envp;
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn makes only system calls in the child and reports a failed exec or chdir
  // as its result. Every descriptor of ours is close-on-exec, so the command gets the three
  // below and nothing else.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  const int out = c.output_fd >= 0 ? c.output_fd : STDERR_FILENO;
  int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  if (err == 0)
    err = posix_spawn_file_actions_addchdir_np(&actions,
                                               c.work_dir.empty() ? "/" : c.work_dir.c_str());
  if (err == 0) err = set_detached(attr);
  pid_t pid = -1;
  if (err == 0) err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

} // namespace vemod
