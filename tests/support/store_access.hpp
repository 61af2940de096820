// The store's internal state files of one service by name, for tests that set up or inspect
// a state directly: each call opens the service directory for itself, as an operation does.
#pragma once

#include "platform/foundation/store.hpp"
#include "platform/ops/dispatcher.hpp"

namespace vemo::test {

// -1 (or nothing done) when the service directory cannot be opened.
int read_status(const char* name);
int write_status(const char* name, int status);
int read_pid(const char* name);
void write_pid(const char* name, int pid);
int sync_running_status(const char* name);
// 1 when <root>/<name> is a directory (links followed), else 0.
int service_exists(const char* name);
// The dispatcher's record of a service; -1 when it is missing or the record cannot be made.
int load_dispatch_record(const char* name, DispatchRecord& rec);

} // namespace vemo::test
