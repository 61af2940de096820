// The language of vemod's control socket: one JSON object a line each way. A request is
// {"version":1,"op":OP,...}; its reply {"version":1,"ok":true,...} or
// {"version":1,"ok":false,"error":MESSAGE,"code":CODE}. Parsing and formatting only: nothing
// here does I/O or touches the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct yyjson_mut_doc;
struct yyjson_mut_val;

namespace vemod::protocol {

inline constexpr int kVersion = 1;
// The longest request line, its line feed left out; a longer one is answered and the
// connection closed.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// The largest grace of a stop or a restart, in ms (an hour).
inline constexpr long long kMaxGraceMs = 3600LL * 1000;

// The codes of vemod's own refusals, beside the library's VEMO_ERR_* kinds (1 to 11).
inline constexpr int kErrBadRequest = 100;   // not JSON, not an object, a member wrong
inline constexpr int kErrVersion = 101;      // "version" missing or not 1
inline constexpr int kErrUnknownOp = 102;    // "op" names no request
inline constexpr int kErrLineTooLong = 103;  // the connection is closed after it
inline constexpr int kErrBusy = 104;         // a boot, a shutdown or another request works on it
inline constexpr int kErrShuttingDown = 105; // vemod is ending: nothing is started or stopped

// kResetFailed: a service left down by its start limit is failed no longer, and its failure
// count is 0 again; nothing is started.
enum class Op { kStart, kStop, kRestart, kPause, kContinue, kReload, kStatus, kResetFailed };

struct Request {
  Op op = Op::kStatus;
  std::optional<std::string> name; // required by every op but status
  int grace_ms = 0;                // stop and restart: 0 is the library's default grace
};

struct Error {
  int code = 0;
  std::string message;
};

// The name of an op as requests spell it.
std::string_view op_name(Op op);

// Reads one request line (without its line feed). Members that no op knows are ignored, so a
// newer client's extras cost nothing; a member that an op knows must have its type. false
// with the reason in err.
bool parse_request(std::string_view line, Request& out, Error& err);

// One service as the status reply tells it: the members of `vemoctl status --json`.
struct ServiceStatus {
  std::string name;
  int status = 0;
  std::string status_string;
  std::optional<long long> pid;
  std::optional<long long> started; // unix seconds
  std::optional<long long> uptime_seconds;
  std::optional<long long> restarts;
  std::optional<long long> failures;
  std::optional<std::string> last_exit;
  bool core_dumped = false; // the signal of last_exit left a core dump
  std::optional<long long> last_failure;
  std::optional<long long> next_restart;
  std::optional<bool> ready;              // while its process runs: whether it is ready
  std::optional<std::string> status_text; // the last STATUS= it sent
  std::optional<long long> start_limit_hit; // unix seconds: left down as failed since then
  bool vemod = true;
};

// Reply lines, each ending in a line feed. Text that is not UTF-8 (a message naming a path of
// any bytes) is repaired, each ill-formed sequence as U+FFFD, so every reply is JSON.
std::string ok_reply();
std::string ok_reply_with_pid(long long pid);
std::string status_reply(const std::vector<ServiceStatus>& services);
// The members of one service of the status reply, added to obj: the status page's documents
// are made of the same.
void add_status_members(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceStatus& s);
std::string error_reply(int code, std::string_view message);

// Whether a name can go into a JSON string unchanged (it is UTF-8).
bool is_utf8(std::string_view text);


} // namespace vemod::protocol
