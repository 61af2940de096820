// Helpers for the report tests: JSON validity, directory order and a pid that has ended.
#pragma once

#include <string>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yyjson.h>

namespace vemo::test {

// True when text is one complete JSON document.
inline bool is_json(const std::string& text) {
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  const bool ok = doc != nullptr;
  yyjson_doc_free(doc);
  return ok;
}

// Entry names of a directory in the order readdir returns them, dot-names left out.
inline std::vector<std::string> dir_order(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  return names;
}

// The pid of a child that has ended and been reaped: the probe no longer finds it.
inline pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The buffer's content up to its first NUL, or all of it when there is none.
inline std::string until_nul(const std::vector<char>& buf) {
  std::string s;
  for (char c : buf) {
    if (c == '\0') break;
    s.push_back(c);
  }
  return s;
}

} // namespace vemo::test
