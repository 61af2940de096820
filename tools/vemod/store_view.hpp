// What vemod reads of the store. Settings come through the library's reports, as every other
// caller reads them; the status and pid files are read as they stand (the library's status
// call would first settle them, and vemod has to see what they said when a process ended).
// Nothing here writes to the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vemo/vemo.h>

namespace vemod {

// What the status and pid files hold.
struct Recorded {
  int status = -1;        // -1 when the file cannot be read
  int pid = -1;           // -1 when there is no plain positive decimal
  std::int64_t stamp = 0; // the pid file's modification time in ns: a new record has a new one

  [[nodiscard]] bool live() const { return is_live(status); }
  // RUNNING or PAUSED: a status that records a process.
  [[nodiscard]] static bool is_live(int status) {
    return status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED;
  }
};

Recorded read_recorded(int root_fd, const std::string& name);

// A directory of the root that is no service of the store's: one that another user owns or that
// others may write, and why (the library's message).
struct Refused {
  std::string name;
  std::string why;
};

// True when <root>/<name> is a directory (or a link to one) that the listings would show: the
// library takes it as a service directory. One that it refuses is told in *refused.
bool is_service_dir(int root_fd, const std::string& name, Refused* refused = nullptr);
// The names of the store's services, as the listings find them, and the directories that were
// refused; false when the root cannot be read.
bool list_services(int root_fd, std::vector<std::string>& names, std::vector<Refused>& refused);

// The settings vemod acts on, read through the library's configuration report.
struct Settings {
  bool ok = false;
  std::string error; // why they could not be read
  int start_type = 3;
  bool delayed = false;
  bool dependencies_known = true; // false when the dependency list exists but cannot be read
  std::vector<std::string> dependencies;
  // What the status page shows. The parameters are named only: their values may hold secrets.
  std::string display_name;
  std::string description;
  std::string account;
  std::string exe_path;
  std::vector<std::string> parameters; // sorted
};
Settings read_settings(int root_fd, const std::string& name);

// A parameter's value through the library; false when it is not set (or cannot be read).
bool read_param(const std::string& name, const char* param, std::string& value);

// The delay of a restart after a failure, in ms: the service's AppThrottle by the library's own
// rule, the one its supervisor follows (vemo::throttle_delay_ms).
int restart_throttle_ms(const std::string& name);

} // namespace vemod
