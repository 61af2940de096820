// Reading the library's JSON documents in vemoctl.
#pragma once

#include <memory>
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

// Indented with two spaces, for people.
inline std::string pretty_json(const std::string& text) {
  Doc doc = parse_json(text);
  if (!doc) return text;
  size_t len = 0;
  char* out = yyjson_write(doc.get(), YYJSON_WRITE_PRETTY_TWO_SPACES, &len);
  if (out == nullptr) return text;
  std::string s(out, len);
  std::free(out);
  return s;
}

} // namespace vemoctl
