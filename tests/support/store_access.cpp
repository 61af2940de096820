// The store's state files of one service by name, for tests.
#include "support/store_access.hpp"

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/foundation/paths.hpp"

namespace vemo::test {

int read_status(const char* name) {
  ServiceDir d;
  return d.open_quietly(name) ? d.read_status() : -1;
}

int write_status(const char* name, int status) {
  ServiceDir d;
  return d.open_quietly(name) ? d.write_status(status) : -1;
}

int read_pid(const char* name) {
  ServiceDir d;
  return d.open_quietly(name) ? d.read_pid() : -1;
}

void write_pid(const char* name, int pid) {
  ServiceDir d;
  if (!d.open_quietly(name)) return;
  // As a hand or an older version writes it: the identity beside it is left as it is.
  if (pid > 0)
    (void)d.write(file::kPid, (std::to_string(pid) + "\n").c_str());
  else
    (void)::unlinkat(d.fd(), file::kPid, 0);
}

int sync_running_status(const char* name) {
  ServiceDir d;
  return d.open_quietly(name) ? d.sync_status().status : -1;
}

int service_exists(const char* name) {
  ServiceDir d;
  return d.open_quietly(name) ? 1 : 0;
}

int load_dispatch_record(const char* name, DispatchRecord& rec) {
  ServiceDir d;
  return d.open_quietly(name) ? vemo::load_dispatch_record(d, rec) : -1;
}

} // namespace vemo::test
