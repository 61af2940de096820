// Reading the library's JSON documents in vemoctl.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <yyjson.h>

namespace vemoctl {

struct DocFree {
  void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

struct MutDocFree {
  void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};
using MutDoc = std::unique_ptr<yyjson_mut_doc, MutDocFree>;

inline Doc parse_json(const std::string& text) {
  return Doc(yyjson_read(text.data(), text.size(), 0));
}

inline std::string json_str(yyjson_val* obj, const char* key) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

inline long long json_int(yyjson_val* obj, const char* key, long long fallback) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  return yyjson_is_int(v) ? yyjson_get_sint(v) : fallback;
}

// The text yyjson wrote, as a string; nothing when it could not write.
inline std::optional<std::string> taken(char* out, std::size_t len) {
  if (out == nullptr) return std::nullopt;
  std::string s(out, len);
  std::free(out);
  return s;
}

// A document written out: compactly by default, as the library writes its own, or with flags
// such as YYJSON_WRITE_PRETTY_TWO_SPACES; nothing when it cannot be.
inline std::optional<std::string> written(const MutDoc& doc, yyjson_write_flag flags = 0) {
  std::size_t len = 0;
  char* out = yyjson_mut_write(doc.get(), flags, &len);
  return taken(out, len);
}
inline std::optional<std::string> written(const Doc& doc, yyjson_write_flag flags = 0) {
  std::size_t len = 0;
  char* out = yyjson_write(doc.get(), flags, &len);
  return taken(out, len);
}

// Indented with two spaces, for people.
inline std::string pretty_json(const std::string& text) {
  const Doc doc = parse_json(text);
  const auto out = doc ? written(doc, YYJSON_WRITE_PRETTY_TWO_SPACES) : std::nullopt;
  return out ? *out : text;
}

} // namespace vemoctl
