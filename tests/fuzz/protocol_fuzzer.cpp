// Fuzz target for vemod's control socket language, on the input as one request line. Checked:
// a line over the limit is refused for its length; an accepted request has a known op, a name
// where its op needs one and no NUL in it, and a grace within its range; the request written
// back in its plain form reads back the same; every reply made of the input's bytes (an error
// message, a service's name) is one line of JSON that reads back as the text, repaired where
// it is no UTF-8; and the reload signal the input names is 0 or a signal.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <yyjson.h>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "protocol.hpp"
#include "service_params.hpp"

namespace {

using vemo::fuzz::require;
namespace proto = vemod::protocol;

// The reply as a document of one line; its root.
yyjson_doc* one_line(const std::string& reply) {
  require(!reply.empty() && reply.back() == '\n', "a reply that is no line");
  require(reply.find('\n') == reply.size() - 1, "a reply of more than one line");
  yyjson_doc* doc = yyjson_read(reply.data(), reply.size(), 0);
  require(doc != nullptr, "a reply that is no JSON");
  require(yyjson_get_sint(yyjson_obj_get(yyjson_doc_get_root(doc), "version")) == 1,
          "a reply without its version");
  return doc;
}

std::string quoted(std::string_view text) {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* s = yyjson_mut_strncpy(doc, text.data(), text.size());
  yyjson_mut_doc_set_root(doc, s);
  std::size_t len = 0;
  char* out = yyjson_mut_write(doc, 0, &len);
  require(out != nullptr, "a name that cannot be written");
  std::string q(out, len);
  std::free(out);
  yyjson_mut_doc_free(doc);
  return q;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(size == 0 ? "" : reinterpret_cast<const char*>(data), size);

  proto::Request req;
  proto::Error err;
  const bool ok = proto::parse_request(line, req, err);
  if (size > proto::kMaxLine) require(!ok && err.code == proto::kErrLineTooLong, "a long line");
  if (!ok) {
    require(err.code >= proto::kErrBadRequest && err.code <= proto::kErrLineTooLong,
            "a refusal without its code");
    require(!err.message.empty(), "a refusal without its reason");
  } else {
    const bool needs_name = req.op != proto::Op::kStatus;
    require(!needs_name || req.name.has_value(), "an op without the name it needs");
    require(!req.name || req.name->find('\0') == std::string::npos, "a name with a NUL");
    require(req.grace_ms >= 0 && req.grace_ms <= proto::kMaxGraceMs, "a grace out of range");
    // Its plain form reads back the same.
    std::string again = R"({"version":1,"op":")" + std::string(proto::op_name(req.op)) + "\"";
    if (req.name) again += ",\"name\":" + quoted(*req.name);
    if (req.grace_ms != 0) again += ",\"grace_ms\":" + std::to_string(req.grace_ms);
    again += "}";
    proto::Request back;
    require(proto::parse_request(again, back, err), "the plain form was refused");
    require(back.op == req.op && back.name == req.name, "the plain form reads otherwise");
    require(back.grace_ms ==
                (req.op == proto::Op::kStop || req.op == proto::Op::kRestart ? req.grace_ms : 0),
            "the plain form's grace reads otherwise");
  }

  // The input as an error message and as a service's name: each reply is JSON.
  const bool utf8 = proto::is_utf8(line);
  yyjson_doc* doc = one_line(proto::error_reply(proto::kErrBadRequest, line));
  yyjson_val* e = yyjson_obj_get(yyjson_doc_get_root(doc), "error");
  require(yyjson_is_str(e), "an error reply without its message");
  if (utf8)
    require(std::string_view(yyjson_get_str(e), yyjson_get_len(e)) == line,
            "a UTF-8 message changed");
  yyjson_doc_free(doc);
  proto::ServiceStatus st;
  st.name = std::string(line);
  st.last_exit = std::string(line);
  doc = one_line(proto::status_reply({st}));
  yyjson_val* name = yyjson_obj_get(
      yyjson_arr_get(yyjson_obj_get(yyjson_doc_get_root(doc), "services"), 0), "name");
  if (utf8)
    require(std::string_view(yyjson_get_str(name), yyjson_get_len(name)) == line,
            "a UTF-8 name changed");
  yyjson_doc_free(doc);

  const int sig = vemo_tools::parse_reload_signal(line);
  require(sig >= 0 && sig <= SIGRTMAX, "a reload signal out of range");
  return 0;
}
