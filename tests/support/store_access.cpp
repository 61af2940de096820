// The store's state files of one service by name, for tests.
#include "support/store_access.hpp"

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
  if (d.open_quietly(name)) d.write_pid(pid);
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
