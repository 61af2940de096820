// The facts of a service beyond its status, read from its directory in the store.
#include "facts.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "fd.hpp"
// The library is linked in whole (statically): its root descriptor is read directly.
#include "platform/foundation/paths.hpp"
#include "vemo/vemo.h"

namespace vemoctl {
namespace {

constexpr const char* kDefaultStoreRoot = "/tmp/valdorin_vemo_mock";
constexpr const char* kVemodStateFile = ".vemod-state";
constexpr const char* kPidFile = "pid";
// More than any record of vemod's takes; the rest of a longer file is not read.
constexpr std::size_t kMaxRecordBytes = 8192;

// The text of a regular file in dir, at most max bytes of it, and its status; nothing when it is
// missing, a link or anything but a regular file. A FIFO put there never blocks the read.
std::optional<std::string> read_small_file(int dir, const char* name, std::size_t max,
                                           struct stat* st = nullptr) {
  struct stat own {};
  Fd fd(open_regular_file(dir, name, nullptr, &own));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() < max) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (st != nullptr) *st = own;
  return text;
}

// A plain decimal of at most 18 digits, without sign or blank.
std::optional<long long> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  long long v = 0;
  for (const char c : text)
    v = v * 10 + (c - '0');
  return v;
}

// What last_exit may say: a decimal exit code, a signal's name ("SIGKILL", "SIGRTMIN+3") or
// "unknown"; "none" and anything else say nothing.
bool is_exit_word(std::string_view text) {
  if (text == "unknown") return true;
  if (parse_count(text) && text.size() <= 10) return true;
  if (text.size() < 4 || text.size() > 16 || text.substr(0, 3) != "SIG") return false;
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-", 3) == text.npos;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == s.npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The process's start time as /proc tells it: boot time plus its start in clock ticks.
std::optional<double> process_start_time(int pid) {
  const auto stat =
      read_small_file(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
  const auto boot = read_small_file(AT_FDCWD, "/proc/stat", 1 << 20);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!stat || !boot || ticks <= 0) return std::nullopt;
  // The fields after the command, which may hold anything, in parentheses: the start time is
  // the 20th of them.
  std::string_view rest(*stat);
  rest.remove_prefix(std::min(rest.size(), rest.rfind(')') + 1));
  std::optional<long long> start;
  for (int field = 0; field < 20 && !rest.empty(); ++field) {
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    const auto end = std::min(rest.size(), rest.find(' '));
    if (field == 19) start = parse_count(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const auto at = boot->find("\nbtime ");
  if (!start || at == std::string::npos) return std::nullopt;
  const auto btime =
      parse_count(std::string_view(*boot).substr(at + 7, boot->find('\n', at + 7) - (at + 7)));
  if (!btime) return std::nullopt;
  return static_cast<double>(*btime) + static_cast<double>(*start) / static_cast<double>(ticks);
}

std::optional<long long> uptime_of(const ServiceFacts& f, std::time_t now) {
  if (f.pid <= 0 || !f.started) return std::nullopt;
  const double up = static_cast<double>(now) - *f.started;
  return up < 0 ? 0 : static_cast<long long>(up);
}

} // namespace

std::string store_root_path() {
  const char* env = std::getenv("VALDORIN_VEMO_MOCK_DIR"); // NOLINT(concurrency-mt-unsafe)
  return env != nullptr && env[0] != '\0' ? env : kDefaultStoreRoot;
}

// The library is linked in whole: its own descriptor of the root, taken and checked at
// vemo_init, is the one read here, so nothing can be swapped in between.
int store_root_fd() { return vemo::root_fd(); }

VemodRecord parse_vemod_record(const std::string& text) {
  VemodRecord r;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = std::min(rest.size(), rest.find('\n'));
    const std::string_view line = trimmed(rest.substr(0, nl));
    rest.remove_prefix(std::min(rest.size(), nl + 1));
    const auto blank = line.find_first_of(" \t");
    if (blank == line.npos) continue;
    const std::string_view key = line.substr(0, blank);
    const std::string_view value = trimmed(line.substr(blank));
    if (key == "last_exit") {
      if (value == "none")
        r.last_exit.clear();
      else if (is_exit_word(value))
        r.last_exit = value;
      continue;
    }
    if (key == "core_dumped") {
      r.core_dumped = value == "1";
      continue;
    }
    const auto n = parse_count(value);
    if (!n) continue;
    if (key == "started") r.started = *n;
    if (key == "failures") r.failures = *n;
    if (key == "restarts") r.restarts = *n;
    if (key == "last_failure") r.last_failure = *n;
    if (key == "next_restart") r.next_restart = *n;
    if (key == "start_limit_hit") r.start_limit_hit = *n;
  }
  return r;
}

ServiceFacts read_facts(const std::string& name, int status) {
  ServiceFacts f;
  f.status = status;
  const int root = store_root_fd();
  if (root < 0) return f;
  Fd dir(::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return f;
  if (const auto text = read_small_file(dir.get(), kVemodStateFile, kMaxRecordBytes))
    f.vemod = parse_vemod_record(*text);
  if (status == VEMO_SERVICE_STOPPED) return f;
  struct stat st {};
  const auto pid_text = read_small_file(dir.get(), kPidFile, 64, &st);
  long long pid = 0;
  if (!pid_text || !parse_whole_number(std::string(trimmed(*pid_text)), 1, INT_MAX, pid)) return f;
  f.pid = static_cast<int>(pid);
  // The process was recorded when its pid file was written; vemod's own record may be later,
  // when vemod runs the program under a process of its own, and an earlier one is stale.
  f.started =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  if (f.vemod && f.vemod->started > 0 && static_cast<double>(f.vemod->started) > *f.started)
    f.started = static_cast<double>(f.vemod->started);
  if (st.st_mtim.tv_sec <= 0) f.started = process_start_time(f.pid);
  return f;
}

std::string duration_text(long long s) {
  const auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + two(s % 60) + "s";
  if (s < 86400) return std::to_string(s / 3600) + "h" + two(s / 60 % 60) + "m";
  return std::to_string(s / 86400) + "d" + two(s / 3600 % 24) + "h";
}

std::string uptime_text(const ServiceFacts& f, std::time_t now) {
  const auto up = uptime_of(f, now);
  return up ? duration_text(*up) : "-";
}

bool failed(const ServiceFacts& f) {
  return f.vemod && f.vemod->start_limit_hit > 0 && f.status == VEMO_SERVICE_STOPPED;
}

std::string shown_status(const ServiceFacts& f) {
  return failed(f) ? "failed" : vemo_status_to_string(f.status);
}

std::string facts_text(const ServiceFacts& f, std::time_t now) {
  std::string out;
  const auto add = [&](const std::string& piece) { out += (out.empty() ? "" : ", ") + piece; };
  if (failed(f))
    add("start limit hit " + duration_text(std::max<long long>(0, now - f.vemod->start_limit_hit)) +
        " ago");
  if (f.pid > 0) add("pid " + std::to_string(f.pid));
  if (f.ready && !*f.ready) add("not ready yet");
  if (f.status_text) add("\"" + shown(*f.status_text) + "\"");
  if (const auto up = uptime_of(f, now)) add("uptime " + duration_text(*up));
  if (f.vemod) {
    if (f.vemod->restarts) add("restarts " + std::to_string(*f.vemod->restarts));
    if (!f.vemod->last_exit.empty())
      add("last exit " + shown(f.vemod->last_exit) +
          (f.vemod->core_dumped ? " (core dumped)" : ""));
    if (f.vemod->next_restart > now)
      add("restart in " + duration_text(f.vemod->next_restart - now));
  }
  return out;
}

void add_facts_json(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceFacts& f,
                    std::time_t now) {
  const auto add_number = [&](const char* key, std::optional<long long> v) {
    if (v)
      (void)yyjson_mut_obj_add_sint(doc, obj, key, *v);
    else
      (void)yyjson_mut_obj_add_null(doc, obj, key);
  };
  const auto nonzero = [](long long v) {
    return v > 0 ? std::optional<long long>(v) : std::nullopt;
  };
  add_number("pid", f.pid > 0 ? std::optional<long long>(f.pid) : std::nullopt);
  add_number("started", f.pid > 0 && f.started
                            ? std::optional<long long>(static_cast<long long>(*f.started))
                            : std::nullopt);
  add_number("uptime_seconds", uptime_of(f, now));
  const VemodRecord none;
  const VemodRecord& v = f.vemod ? *f.vemod : none;
  add_number("restarts", v.restarts);
  add_number("failures", v.failures);
  if (v.last_exit.empty())
    (void)yyjson_mut_obj_add_null(doc, obj, "last_exit");
  else
    (void)yyjson_mut_obj_add_strcpy(doc, obj, "last_exit", v.last_exit.c_str());
  if (f.vemod)
    (void)yyjson_mut_obj_add_bool(doc, obj, "core_dumped", v.core_dumped);
  else
    (void)yyjson_mut_obj_add_null(doc, obj, "core_dumped");
  add_number("last_failure", nonzero(v.last_failure));
  add_number("next_restart", nonzero(v.next_restart));
  if (f.ready)
    (void)yyjson_mut_obj_add_bool(doc, obj, "ready", *f.ready);
  else
    (void)yyjson_mut_obj_add_null(doc, obj, "ready");
  if (f.status_text)
    (void)yyjson_mut_obj_add_strncpy(doc, obj, "status_text", f.status_text->data(),
                                     f.status_text->size());
  else
    (void)yyjson_mut_obj_add_null(doc, obj, "status_text");
  add_number("start_limit_hit", failed(f) ? nonzero(v.start_limit_hit) : std::nullopt);
  if (f.vemod) // as core_dumped: only vemod knows
    (void)yyjson_mut_obj_add_bool(doc, obj, "failed", failed(f));
  else
    (void)yyjson_mut_obj_add_null(doc, obj, "failed");
  (void)yyjson_mut_obj_add_bool(doc, obj, "vemod", f.vemod.has_value());
}

} // namespace vemoctl
