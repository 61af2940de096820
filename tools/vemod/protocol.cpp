#include "protocol.hpp"

#include <array>
#include <cctype>
#include <csignal>
#include <cstring>

#include <yyjson.h>

#include "platform/foundation/utf8.hpp"

namespace vemod::protocol {
namespace {

struct OpName {
  Op op;
  std::string_view name;
  bool needs_name;
  bool takes_grace;
};

constexpr std::array<OpName, 8> kOps{{
    {Op::kStart, "start", true, false},
    {Op::kStop, "stop", true, true},
    {Op::kRestart, "restart", true, true},
    {Op::kPause, "pause", true, false},
    {Op::kContinue, "continue", true, false},
    {Op::kReload, "reload", true, false},
    {Op::kStatus, "status", false, false},
    {Op::kResetFailed, "reset-failed", true, false},
}};

bool fail(Error& err, int code, std::string message) {
  err.code = code;
  err.message = std::move(message);
  return false;
}

// A document freed when it goes out of scope.
struct Doc {
  yyjson_doc* doc;
  ~Doc() { yyjson_doc_free(doc); }
};
struct MutDoc {
  yyjson_mut_doc* doc;
  ~MutDoc() { yyjson_mut_doc_free(doc); }
};

std::string repaired(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out(text.size() * 3, '\0');
  const vemo::Utf8Repair r = vemo::repair_utf8(text, false, out);
  out.resize(r.size);
  return out;
}

// The reply's object with its version and verdict; nullptr when memory ran out.
yyjson_mut_val* reply_object(yyjson_mut_doc* doc, bool ok) {
  yyjson_mut_val* obj = doc != nullptr ? yyjson_mut_obj(doc) : nullptr;
  if (obj == nullptr) return nullptr;
  yyjson_mut_doc_set_root(doc, obj);
  (void)yyjson_mut_obj_add_int(doc, obj, "version", kVersion);
  (void)yyjson_mut_obj_add_bool(doc, obj, "ok", ok);
  return obj;
}

// The document as one line; a fixed refusal when it cannot be written (memory).
std::string line_of(yyjson_mut_doc* doc) {
  std::size_t len = 0;
  char* text = doc != nullptr ? yyjson_mut_write(doc, 0, &len) : nullptr;
  if (text == nullptr)
    return R"({"version":1,"ok":false,"error":"out of memory","code":10})"
           "\n";
  std::string out(text, len);
  std::free(text); // NOLINT(cppcoreguidelines-no-malloc): yyjson's own allocation
  out.push_back('\n');
  return out;
}

void add_number(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* key,
                const std::optional<long long>& v) {
  if (v)
    (void)yyjson_mut_obj_add_sint(doc, obj, key, *v);
  else
    (void)yyjson_mut_obj_add_null(doc, obj, key);
}

} // namespace

std::string_view op_name(Op op) {
  for (const OpName& o : kOps)
    if (o.op == op) return o.name;
  return "?";
}

bool parse_request(std::string_view line, Request& out, Error& err) {
  out = Request{};
  if (line.size() > kMaxLine)
    return fail(err, kErrLineTooLong,
                "request line longer than " + std::to_string(kMaxLine) + " bytes");
  yyjson_read_err read_err{};
  const Doc d{yyjson_read_opts(const_cast<char*>(line.data()), line.size(), 0, nullptr, &read_err)};
  if (d.doc == nullptr)
    return fail(err, kErrBadRequest,
                std::string("not JSON: ") + read_err.msg + " at byte " +
                    std::to_string(read_err.pos));
  yyjson_val* root = yyjson_doc_get_root(d.doc);
  if (!yyjson_is_obj(root)) return fail(err, kErrBadRequest, "a request is a JSON object");
  yyjson_val* version = yyjson_obj_get(root, "version");
  if (version == nullptr) return fail(err, kErrVersion, "\"version\" is missing (it is 1)");
  if (!yyjson_is_int(version) || yyjson_get_sint(version) != kVersion)
    return fail(err, kErrVersion, "unsupported version: only \"version\": 1 is spoken");
  yyjson_val* op = yyjson_obj_get(root, "op");
  if (op == nullptr) return fail(err, kErrBadRequest, "\"op\" is missing");
  if (!yyjson_is_str(op)) return fail(err, kErrBadRequest, "\"op\" must be a string");
  const std::string_view op_text(yyjson_get_str(op), yyjson_get_len(op));
  const OpName* found = nullptr;
  for (const OpName& o : kOps)
    if (o.name == op_text) found = &o;
  if (found == nullptr) return fail(err, kErrUnknownOp, "unknown op: " + repaired(op_text));
  out.op = found->op;

  yyjson_val* name = yyjson_obj_get(root, "name");
  if (name != nullptr && !(yyjson_is_null(name) && !found->needs_name)) {
    if (!yyjson_is_str(name)) return fail(err, kErrBadRequest, "\"name\" must be a string");
    const std::string_view text(yyjson_get_str(name), yyjson_get_len(name));
    // A C string of the library would end at the NUL and name another service.
    if (text.find('\0') != std::string_view::npos)
      return fail(err, kErrBadRequest, "\"name\" holds a NUL character");
    out.name = std::string(text);
  }
  if (found->needs_name && !out.name)
    return fail(err, kErrBadRequest,
                "\"name\" is missing: " + std::string(found->name) + " needs the service's name");

  yyjson_val* grace = yyjson_obj_get(root, "grace_ms");
  if (found->takes_grace && grace != nullptr && !yyjson_is_null(grace)) {
    if (!yyjson_is_int(grace))
      return fail(err, kErrBadRequest, "\"grace_ms\" must be a whole number of milliseconds");
    const bool negative = yyjson_is_sint(grace) && yyjson_get_sint(grace) < 0;
    const bool too_big =
        yyjson_is_uint(grace) && yyjson_get_uint(grace) > static_cast<std::uint64_t>(kMaxGraceMs);
    if (negative || too_big)
      return fail(err, kErrBadRequest,
                  "\"grace_ms\" must be from 0 to " + std::to_string(kMaxGraceMs));
    out.grace_ms = static_cast<int>(yyjson_get_sint(grace));
  }
  return true;
}

std::string ok_reply() {
  const MutDoc d{yyjson_mut_doc_new(nullptr)};
  if (reply_object(d.doc, true) == nullptr) return line_of(nullptr);
  return line_of(d.doc);
}

std::string ok_reply_with_pid(long long pid) {
  const MutDoc d{yyjson_mut_doc_new(nullptr)};
  yyjson_mut_val* obj = reply_object(d.doc, true);
  if (obj == nullptr) return line_of(nullptr);
  add_number(d.doc, obj, "pid", pid > 0 ? std::optional<long long>(pid) : std::nullopt);
  return line_of(d.doc);
}

void add_status_members(yyjson_mut_doc* doc, yyjson_mut_val* o, const ServiceStatus& s) {
  const std::string name = repaired(s.name);
  (void)yyjson_mut_obj_add_strncpy(doc, o, "name", name.data(), name.size());
  (void)yyjson_mut_obj_add_sint(doc, o, "status", s.status);
  const std::string word = repaired(s.status_string);
  (void)yyjson_mut_obj_add_strncpy(doc, o, "status_string", word.data(), word.size());
  add_number(doc, o, "pid", s.pid);
  add_number(doc, o, "started", s.started);
  add_number(doc, o, "uptime_seconds", s.uptime_seconds);
  add_number(doc, o, "restarts", s.restarts);
  add_number(doc, o, "failures", s.failures);
  if (s.last_exit) {
    const std::string exit = repaired(*s.last_exit);
    (void)yyjson_mut_obj_add_strncpy(doc, o, "last_exit", exit.data(), exit.size());
  } else {
    (void)yyjson_mut_obj_add_null(doc, o, "last_exit");
  }
  (void)yyjson_mut_obj_add_bool(doc, o, "core_dumped", s.core_dumped);
  add_number(doc, o, "last_failure", s.last_failure);
  add_number(doc, o, "next_restart", s.next_restart);
  if (s.ready)
    (void)yyjson_mut_obj_add_bool(doc, o, "ready", *s.ready);
  else
    (void)yyjson_mut_obj_add_null(doc, o, "ready");
  if (s.status_text) {
    const std::string text = repaired(*s.status_text);
    (void)yyjson_mut_obj_add_strncpy(doc, o, "status_text", text.data(), text.size());
  } else {
    (void)yyjson_mut_obj_add_null(doc, o, "status_text");
  }
  add_number(doc, o, "start_limit_hit", s.start_limit_hit);
  (void)yyjson_mut_obj_add_bool(doc, o, "failed", s.start_limit_hit.has_value());
  (void)yyjson_mut_obj_add_bool(doc, o, "vemod", s.vemod);
}

std::string status_reply(const std::vector<ServiceStatus>& services) {
  const MutDoc d{yyjson_mut_doc_new(nullptr)};
  yyjson_mut_doc* doc = d.doc;
  yyjson_mut_val* obj = reply_object(doc, true);
  yyjson_mut_val* arr = obj != nullptr ? yyjson_mut_obj_add_arr(doc, obj, "services") : nullptr;
  if (arr == nullptr) return line_of(nullptr);
  for (const ServiceStatus& s : services) {
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(doc, arr);
    if (o == nullptr) return line_of(nullptr);
    add_status_members(doc, o, s);
  }
  return line_of(doc);
}

std::string error_reply(int code, std::string_view message) {
  const MutDoc d{yyjson_mut_doc_new(nullptr)};
  yyjson_mut_val* obj = reply_object(d.doc, false);
  if (obj == nullptr) return line_of(nullptr);
  const std::string text = repaired(message);
  (void)yyjson_mut_obj_add_strncpy(d.doc, obj, "error", text.data(), text.size());
  (void)yyjson_mut_obj_add_int(d.doc, obj, "code", code);
  return line_of(d.doc);
}

bool is_utf8(std::string_view text) {
  // An empty out measures: the text is well-formed when nothing would change.
  return !vemo::repair_utf8(text, false, {}).changed;
}

} // namespace vemod::protocol
