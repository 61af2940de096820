#include "recovery.hpp"

#include <climits>
#include <cstring>

#include <yyjson.h>

#include "sys.hpp"

namespace vemod {

long long count_failure(long long count_before, std::int64_t since_last_ms, int reset_seconds) {
  if (reset_seconds <= 0) return 1;
  // Widened to 64 bits before multiplying: 3000000 seconds is 3000000000 ms, too large for a
  // 32-bit int.
  const bool reset = since_last_ms < 0 || since_last_ms >= std::int64_t{reset_seconds} * 1000;
  return reset || count_before <= 0 ? 1 : count_before + 1;
}

int action_for(const Recovery& r, long long count) {
  if (count <= 1) return r.first;
  if (count == 2) return r.second;
  return r.subsequent;
}

bool parse_recovery(const char* json, Recovery& out) {
  yyjson_doc* doc = yyjson_read(json, std::strlen(json), 0);
  if (doc == nullptr) return false;
  yyjson_val* root = yyjson_doc_get_root(doc);
  bool ok = yyjson_is_obj(root);
  // A missing or non-integer key makes the whole parse fail, yet the other keys are still stored,
  // so out may be partly filled on false.
  const auto member = [&](const char* key, int& into) {
    yyjson_val* v = yyjson_obj_get(root, key);
    if (!yyjson_is_int(v)) {
      ok = false;
      return;
    }
    const long long n = yyjson_get_sint(v);
    into = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
  };
  if (ok) {
    member("reset_seconds", out.reset_seconds);
    member("first", out.first);
    member("second", out.second);
    member("subsequent", out.subsequent);
  }
  yyjson_doc_free(doc);
  return ok;
}

std::string describe_exit(bool known, bool signalled, int value) {
  if (!known) return "unknown";
  return signalled ? signal_name(value) : std::to_string(value);
}

} // namespace vemod
