// vemoctl status and list: what runs, since when, and how it last ended.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "facts.hpp"
#include "json.hpp"
#include "vemo/vemo.h"
#include "vemod_link.hpp"

namespace vemoctl {
namespace {

// The exit codes of status besides 0 and 1.
constexpr int kExitNotRunning = 3;
// Comes from status_of alone, so a status call without names can't end with it.
constexpr int kExitNoSuchService = 4;

// The widest name column of the table; a longer name is cut, marked "...".
constexpr std::size_t kNameColumnsMax = 24;
// A fixed width: the terminal is not asked for its own, so the table has the same layout in a
// pipe.
constexpr std::size_t kTableColumns = 80;
// The display name is left out of a table that has less room for it than this.
constexpr std::size_t kDisplayColumnsMin = 8;

// The entries of the service list, sorted by name as the table and --details show them.
struct ListEntry {
  std::string name;
  // Points into the document the entries were made from, so that Doc must outlive them.
  yyjson_val* item;
};

std::vector<ListEntry> sorted_entries(const Doc& doc) {
  std::vector<ListEntry> entries;
  size_t idx = 0, max = 0;
  yyjson_val* item = nullptr;
  yyjson_arr_foreach(yyjson_doc_get_root(doc.get()), idx, max, item) {
    entries.push_back({json_str(item, "name"), item});
  }
  // Names compare byte by byte, so capitals come before small letters: "Zeta" sorts ahead of
  // "alpha".
  std::sort(entries.begin(), entries.end(),
            [](const ListEntry& x, const ListEntry& y) { return x.name < y.name; });
  return entries;
}

// The service list as a document; nothing, with the message printed, when it cannot be had.
// text is the library's list, when it was read already.
std::optional<Doc> read_service_list(std::optional<std::string> text = service_list_json()) {
  if (!text) {
    fail_with_library_message();
    return std::nullopt;
  }
  Doc doc = parse_json(*text);
  if (!doc || !yyjson_is_arr(yyjson_doc_get_root(doc.get()))) {
    fail_with_message("the service list is not valid JSON");
    return std::nullopt;
  }
  return doc;
}

// One service that status reports.
struct Reported {
  std::string name;
  ServiceFacts facts;
};

// The status of a named service into out; the exit code it stands for, with the failure
// printed when there is one.
int status_of(const std::string& name, std::vector<Reported>& out) {
  const int status = vemo_service_status(name.c_str());
  if (status < 0) {
    // A missing or unreadable status file fails without a message.
    const int error = vemo_last_error_code();
    if (error == VEMO_ERR_NOT_FOUND) {
      fail_with_library_message();
      return kExitNoSuchService;
    }
    return fail_with_message(
        name + ": " + (error != VEMO_ERR_NONE ? vemo_last_error() : "status file unreadable"));
  }
  // A name that failed above is not added: it is missing from the output and shows in the exit
  // code and the message.
  out.push_back({name, read_facts(name, status)});
  // A paused service counts as up and gives 0. One in another state is reported just the same, but
  // gives 3.
  return status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED ? kExitOk
                                                                         : kExitNotRunning;
}

void print_status_lines(const std::vector<Reported>& reported, std::time_t now) {
  std::size_t name_w = 0, status_w = 0;
  std::vector<std::string> details;
  for (const auto& r : reported) {
    name_w = std::max(name_w, columns_of(shown(r.name)));
    details.push_back(facts_text(r.facts, now));
    if (!details.back().empty()) status_w = std::max(status_w, shown_status(r.facts).size());
  }
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const int status = reported[i].facts.status;
    std::string word = shown_status(reported[i].facts);
    if (!details[i].empty()) word.resize(std::max(word.size(), status_w), ' ');
    const char* color = failed(reported[i].facts) ? "31" : status_color(status); // red
    std::printf("%s  %s%s%s\n", padded(shown(reported[i].name), name_w).c_str(),
                paint(word, color).c_str(), details[i].empty() ? "" : "  ", details[i].c_str());
  }
}

int print_status_json(const std::vector<Reported>& reported, std::time_t now) {
  MutDoc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val* arr = doc ? yyjson_mut_arr(doc.get()) : nullptr;
  if (arr == nullptr) return fail_with_message("out of memory");
  yyjson_mut_doc_set_root(doc.get(), arr);
  // The name is copied into the document with its length. For the status text just the pointer is
  // kept, so that text must stay valid until written() has run.
  for (const auto& r : reported) {
    yyjson_mut_val* obj = yyjson_mut_arr_add_obj(doc.get(), arr);
    if (obj == nullptr) return fail_with_message("out of memory");
    (void)yyjson_mut_obj_add_strncpy(doc.get(), obj, "name", r.name.data(), r.name.size());
    (void)yyjson_mut_obj_add_sint(doc.get(), obj, "status", r.facts.status);
    (void)yyjson_mut_obj_add_str(doc.get(), obj, "status_string",
                                 vemo_status_to_string(r.facts.status));
    add_facts_json(doc.get(), obj, r.facts, now);
  }
  const auto text = written(doc);
  // A name that is not UTF-8 has no JSON string, as in the library's own documents.
  if (!text) return fail_with_message("a service name is not valid UTF-8: no JSON for it");
  std::printf("%s\n", text->c_str());
  return kExitOk;
}

// The facts of one service of vemod's status reply. vemod tells them as it knows them: its
// record of the service beside what the store holds.
ServiceFacts facts_from_vemod(yyjson_val* svc) {
  ServiceFacts f;
  f.status = static_cast<int>(json_int(svc, "status", -1));
  const long long pid = json_int(svc, "pid", 0);
  if (pid > 0 && pid <= INT_MAX && f.status != VEMO_SERVICE_STOPPED) {
    f.pid = static_cast<int>(pid);
    if (const long long started = json_int(svc, "started", 0); started > 0)
      f.started = static_cast<double>(started);
    if (yyjson_val* ready = yyjson_obj_get(svc, "ready"); yyjson_is_bool(ready))
      f.ready = yyjson_get_bool(ready);
    if (yyjson_val* text = yyjson_obj_get(svc, "status_text"); yyjson_is_str(text))
      f.status_text = std::string(yyjson_get_str(text), yyjson_get_len(text));
  }
  if (!yyjson_get_bool(yyjson_obj_get(svc, "vemod"))) return f;
  VemodRecord r;
  const auto count = [&](const char* key) -> std::optional<long long> {
    yyjson_val* v = yyjson_obj_get(svc, key);
    return yyjson_is_int(v) && yyjson_get_sint(v) >= 0
               ? std::optional<long long>(yyjson_get_sint(v))
               : std::nullopt;
  };
  r.started = f.started ? static_cast<long long>(*f.started) : 0;
  r.last_exit = json_str(svc, "last_exit");
  r.core_dumped = yyjson_get_bool(yyjson_obj_get(svc, "core_dumped"));
  r.failures = count("failures");
  r.restarts = count("restarts");
  r.last_failure = count("last_failure").value_or(0);
  r.next_restart = count("next_restart").value_or(0);
  r.start_limit_hit = count("start_limit_hit").value_or(0);
  f.vemod = r;
  return f;
}

// The services of vemod's status reply by name.
std::map<std::string, yyjson_val*> services_of(const VemodReply& reply) {
  std::map<std::string, yyjson_val*> out;
  size_t idx = 0, max = 0;
  yyjson_val* item = nullptr;
  yyjson_arr_foreach(yyjson_obj_get(reply.root, "services"), idx, max, item) {
    if (yyjson_is_obj(item) && yyjson_is_str(yyjson_obj_get(item, "name")))
      out.emplace(json_str(item, "name"), item);
  }
  return out;
}

int exit_code_of_status(int status) {
  return status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED ? kExitOk
                                                                         : kExitNotRunning;
}

} // namespace

int cmd_status(const Args& a) {
  std::vector<Reported> reported;
  int result = kExitOk;
  const auto note = [&](int code) {
    if (result == kExitOk) result = code;
  };
  // While vemod manages the store, it tells what it knows of every service: the status it
  // has seen to, and its own record. A service that it does not list (new in the store, or of
  // a name that is not UTF-8) is read from the store as without vemod.
  // The library's list of every service is read while vemod works on its answer: it is wanted
  // either way, and of a large store both take as long.
  auto link = VemodLink::ask(nullptr);
  std::optional<std::string> list;
  if (a.positional.empty()) list = service_list_json();
  VemodReply from_vemod;
  if (link && !link->answer(from_vemod)) link.reset();
  if (link && !from_vemod.ok) return fail_with_message(from_vemod.error);
  const auto known = link ? services_of(from_vemod) : std::map<std::string, yyjson_val*>{};
  if (a.positional.empty()) {
    // Every service, as the list reports them, sorted by name.
    const auto doc = read_service_list(std::move(list));
    if (!doc) return kExitFail;
    for (const auto& e : sorted_entries(*doc)) {
      const auto it = known.find(e.name);
      ServiceFacts f = it != known.end()
                           ? facts_from_vemod(it->second)
                           : read_facts(e.name, static_cast<int>(json_int(e.item, "status", -1)));
      note(exit_code_of_status(f.status));
      reported.push_back({e.name, std::move(f)});
    }
  } else {
    for (const auto& n : a.positional) {
      if (const auto it = known.find(n); it != known.end()) {
        reported.push_back({n, facts_from_vemod(it->second)});
        note(exit_code_of_status(reported.back().facts.status));
      } else {
        note(status_of(n, reported));
      }
    }
  }
  const std::time_t now = std::time(nullptr);
  if (a.has("--json")) {
    if (const int rc = print_status_json(reported, now); rc != kExitOk) return rc;
  } else if (a.positional.empty() && reported.empty()) {
    std::printf("no services\n");
  } else {
    print_status_lines(reported, now);
  }
  return result;
}

namespace {

int print_list_details(const Doc& listed, std::time_t now) {
  MutDoc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val* arr = doc ? yyjson_mut_arr(doc.get()) : nullptr;
  if (arr == nullptr) return fail_with_message("out of memory");
  yyjson_mut_doc_set_root(doc.get(), arr);
  for (const auto& e : sorted_entries(listed)) {
    // The parsed list can't be changed, so each entry is copied into the new document. The
    // library's members come first and the facts are added after them.
    yyjson_mut_val* obj = yyjson_val_mut_copy(doc.get(), e.item);
    if (obj == nullptr || !yyjson_mut_arr_append(arr, obj))
      return fail_with_message("out of memory");
    const int status = static_cast<int>(json_int(e.item, "status", -1));
    add_facts_json(doc.get(), obj, read_facts(e.name, status), now);
  }
  const auto text = written(doc);
  if (!text) return fail_with_message("the service list could not be written");
  std::printf("%s\n", text->c_str());
  return kExitOk;
}

// One row of the table, every cell as shown.
struct Row {
  std::string name, status, pid, uptime, restarts, last_exit, start, display;
  int code;
};

void print_table(const std::vector<Row>& rows, bool vemod_columns) {
  std::size_t name_w = 4, pid_w = 3, up_w = 6;
  for (const auto& r : rows) {
    name_w = std::max(name_w, columns_of(r.name));
    pid_w = std::max(pid_w, r.pid.size());
    up_w = std::max(up_w, r.uptime.size());
  }
  name_w = std::min(name_w, kNameColumnsMax);
  const std::size_t status_w = 10, start_w = 8, restarts_w = 8, exit_w = 9;
  std::size_t used = name_w + 2 + status_w + 2 + pid_w + 2 + up_w + 2 + start_w;
  if (vemod_columns) used += restarts_w + 2 + exit_w + 2;
  const std::size_t display_w = used + 2 < kTableColumns ? kTableColumns - used - 2 : 0;
  const bool display = display_w >= kDisplayColumnsMin;

  const auto line = [&](const std::string& name, const std::string& status, const std::string& pid,
                        const std::string& up, const std::string& restarts,
                        const std::string& last_exit, const std::string& start,
                        const std::string& shown_display) {
    std::string out = padded(name, name_w) + "  " + status + "  " + padded(pid, pid_w) + "  " +
                      padded(up, up_w) + "  ";
    if (vemod_columns)
      out += padded(restarts, restarts_w) + "  " + padded(last_exit, exit_w) + "  ";
    out += display ? padded(start, start_w) + "  " + shown_display : start;
    while (!out.empty() && out.back() == ' ')
      out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  line("NAME", padded("STATUS", status_w), "PID", "UPTIME", "RESTARTS", "LAST EXIT", "START",
       "DISPLAY NAME");
  for (const auto& r : rows) {
    std::string status = r.status;
    status.resize(status_w, ' ');
    line(shown(r.name, name_w), paint(status, r.status == "failed" ? "31" : status_color(r.code)),
         r.pid, r.uptime, r.restarts, shown(r.last_exit, exit_w), r.start,
         shown(r.display, display ? display_w : 0));
  }
}

} // namespace

int cmd_list(const Args& a) {
  if (a.has("--details") && !a.has("--json")) return usage_error(a, "--details goes with --json");
  if (a.has("--json") && !a.has("--details")) {
    // The library's document, byte for byte and in its order.
    const auto text = service_list_json();
    if (!text) return fail_with_library_message();
    std::printf("%s\n", text->c_str());
    return kExitOk;
  }
  const auto doc = read_service_list();
  if (!doc) return kExitFail;
  const std::time_t now = std::time(nullptr);
  if (a.has("--details")) return print_list_details(*doc, now);

  std::vector<Row> rows;
  bool vemod_columns = false;
  for (const auto& e : sorted_entries(*doc)) {
    const int code = static_cast<int>(json_int(e.item, "status", -1));
    const ServiceFacts f = read_facts(e.name, code);
    Row r{e.name,
          failed(f) ? "failed" : status_word(code),
          f.pid > 0 ? std::to_string(f.pid) : "-",
          uptime_text(f, now),
          "-",
          "-",
          start_type_word(static_cast<int>(json_int(e.item, "start_type", 3))),
          json_str(e.item, "display_name"),
          code};
    if (f.vemod) {
      vemod_columns = true;
      if (f.vemod->restarts) r.restarts = std::to_string(*f.vemod->restarts);
      if (!f.vemod->last_exit.empty()) r.last_exit = f.vemod->last_exit;
    }
    rows.push_back(std::move(r));
  }
  if (rows.empty()) {
    std::printf("no services\n");
    return kExitOk;
  }
  print_table(rows, vemod_columns);
  return kExitOk;
}

} // namespace vemoctl
