// What vemoctl tells of a service besides its status: the process recorded for it, since when,
// and, when vemod keeps the service, its restarts and how its program last ended.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include <yyjson.h>

namespace vemoctl {

// What vemod records of a service in its directory, in the file ".vemod-state": one "key value"
// pair a line. Lines that cannot be read, keys that are not known and values that are not of
// their kind are left out, since anyone who can write the store can write the file.
struct VemodRecord {
  long long started = 0;    // unix seconds when vemod recorded the current process; 0: none
  std::string last_exit;    // a decimal exit code, a signal name or "unknown"; empty: none
  bool core_dumped = false; // the signal of last_exit left a core dump
  std::optional<long long> failures;
  std::optional<long long> restarts; // the restarts vemod made
  long long last_failure = 0;        // unix seconds; 0: none
  long long next_restart = 0;        // unix seconds of a restart vemod has scheduled; 0: none
  // Unix seconds when vemod left the service stopped as failed at its start limit; 0: it is not.
  long long start_limit_hit = 0;
};

// The store root as the library decides it at vemo_init: $VALDORIN_VEMO_MOCK_DIR, or the
// default root when that is unset or empty.
std::string store_root_path();
// The descriptor of that root that vemo_init opened and checked (O_PATH); -1 before it.
int store_root_fd();

// Parses the text of a ".vemod-state" file.
VemodRecord parse_vemod_record(const std::string& text);

struct ServiceFacts {
  int status = 0;                   // as the library reports it, reconciled
  int pid = 0;                      // the recorded process, while the service is not stopped
  std::optional<double> started;    // unix time when that process was recorded
  std::optional<VemodRecord> vemod; // when vemod keeps the service
  // What only a running vemod tells: whether the process said it is ready, and what it said
  // of itself (STATUS=).
  std::optional<bool> ready;
  std::optional<std::string> status_text;
};

// The facts of a service whose status the library has just reported as status. What cannot be
// read is left out: the facts never fail a command.
ServiceFacts read_facts(const std::string& name, int status);

// The details of a status line or a table for people, as "pid 12, uptime 3m05s, restarts 2,
// last exit 1"; empty when there are none.
std::string facts_text(const ServiceFacts& facts, std::time_t now);
// The uptime of the recorded process as people read it ("45s", "3m05s", "2h07m", "4d03h"), or
// "-" when it is not known.
std::string uptime_text(const ServiceFacts& facts, std::time_t now);
// A span of time as uptime_text writes it.
std::string duration_text(long long seconds);

// Whether vemod left the service stopped as failed at its start limit.
bool failed(const ServiceFacts& facts);
// The word of a status for people: the library's, or "failed" for one that failed says.
std::string shown_status(const ServiceFacts& facts);

// Adds the facts to a JSON object: "pid", "started", "uptime_seconds", "restarts", "failures",
// "last_exit", "core_dumped", "last_failure", "next_restart", "ready", "status_text",
// "start_limit_hit" (each null when not known), "failed" (left stopped at its start limit; null
// when vemod does not keep the service) and "vemod" (whether vemod keeps the service).
void add_facts_json(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceFacts& facts,
                    std::time_t now);

} // namespace vemoctl
