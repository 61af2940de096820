#include "store_view.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <vemo/vemo.h>

// The library is linked in whole: AppThrottle is read by its own rule.
#include "platform/foundation/store.hpp"
#include "platform/ops/supervisor.hpp"
#include "sys.hpp"

namespace vemod {
namespace {

// Reads a small file as the library does: never through a final link, a FIFO never blocks,
// trailing CR and LF removed. False when it cannot be opened.
bool read_small(int root_fd, const std::string& rel, std::string& out) {
  UniqueFd fd(openat_cloexec(root_fd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  char buf[64];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
  if (n < 0) return false;
  out.assign(buf, static_cast<std::size_t>(n));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return true;
}

// A plain decimal within [min, INT_MAX], or -1.
int parse_decimal(const std::string& text, int min) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < min) return -1;
  if (text[0] == '+' || text[0] == '-') return -1;
  return v;
}

// A report, asked again with a buffer as large as it says it needs.
bool config_json(const std::string& name, std::string& out) {
  std::string buf(VEMO_JSON_BUF_SIZE, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::size_t needed = 0;
    if (vemo_plat_config_json_sized(name.c_str(), buf.data(), buf.size(), &needed) == 0) {
      out.assign(buf.c_str());
      return true;
    }
    if (vemo_last_error_code() != VEMO_ERR_BUFFER_TOO_SMALL || needed <= buf.size()) return false;
    buf.assign(needed, '\0');
  }
  return false;
}

} // namespace

Recorded read_recorded(int root_fd, const std::string& name) {
  Recorded r;
  std::string text;
  if (read_small(root_fd, name + "/status", text)) {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && !text.empty()) r.status = v;
    (void)end;
  }
  const std::string pid_rel = name + "/pid";
  if (read_small(root_fd, pid_rel, text)) r.pid = parse_decimal(text, 1);
  struct stat st {};
  if (r.pid > 0 && ::fstatat(root_fd, pid_rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    r.stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return r;
}

bool is_service_dir(int root_fd, const std::string& name, Refused* refused) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return false;
  struct stat st {};
  if (::fstatat(root_fd, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The library's own test of a service directory: what it would refuse, vemod never runs.
  vemo::ServiceDir dir;
  if (dir.open_quietly(name.c_str())) return true;
  if (dir.distrusted() && refused != nullptr) {
    dir.report_distrust();
    *refused = {name, vemo_last_error()};
  }
  return false;
}

bool list_services(int root_fd, std::vector<std::string>& names, std::vector<Refused>& refused) {
  names.clear();
  refused.clear();
  const int fd = openat_cloexec(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    (void)::close(fd);
    return false;
  }
  // The stream is this call's own; readdir on it is safe.
  while (const dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
    const std::string name = e->d_name;
    Refused r;
    if (is_service_dir(root_fd, name, &r))
      names.push_back(name);
    else if (!r.name.empty())
      refused.push_back(std::move(r));
  }
  (void)::closedir(dir);
  return true;
}

Settings read_settings(int root_fd, const std::string& name) {
  Settings s;
  std::string json;
  if (!config_json(name, json)) {
    s.error = vemo_last_error();
    return s;
  }
  yyjson_doc* doc = yyjson_read(json.data(), json.size(), 0);
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    s.error = "the configuration report is no JSON object";
    return s;
  }
  yyjson_val* type = yyjson_obj_get(root, "start_type");
  if (yyjson_is_int(type)) {
    const long long t = yyjson_get_sint(type);
    s.start_type = t > INT_MAX || t < INT_MIN ? 3 : static_cast<int>(t);
  }
  s.delayed = yyjson_is_true(yyjson_obj_get(root, "delayed_auto_start"));
  yyjson_val* deps = yyjson_obj_get(root, "dependencies");
  std::size_t i = 0;
  std::size_t count = 0;
  yyjson_val* dep = nullptr;
  yyjson_arr_foreach(deps, i, count, dep) {
    if (yyjson_is_str(dep)) s.dependencies.emplace_back(yyjson_get_str(dep), yyjson_get_len(dep));
  }
  const auto text = [&](const char* key) {
    yyjson_val* v = yyjson_obj_get(root, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
  };
  s.display_name = text("display_name");
  s.description = text("description");
  s.account = text("service_start_name");
  s.exe_path = text("exe_path");
  yyjson_val* key = nullptr;
  yyjson_obj_iter iter = yyjson_obj_iter_with(yyjson_obj_get(root, "parameters"));
  while ((key = yyjson_obj_iter_next(&iter)) != nullptr)
    s.parameters.emplace_back(yyjson_get_str(key), yyjson_get_len(key));
  std::sort(s.parameters.begin(), s.parameters.end());
  yyjson_doc_free(doc);
  // The report leaves out a list it cannot read, as if there were none; a service must not be
  // started without the dependencies it names, so what is in the list's place is looked at.
  const std::string rel = name + "/dependencies";
  struct stat st {};
  if (::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    UniqueFd fd(openat_cloexec(root_fd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    s.dependencies_known = S_ISREG(st.st_mode) && static_cast<bool>(fd);
  } else if (errno != ENOENT) {
    s.dependencies_known = false;
  }
  s.ok = true;
  return s;
}

bool read_param(const std::string& name, const char* param, std::string& value) {
  char buf[VEMO_STRING_BUF_SIZE];
  if (vemo_plat_get_param(name.c_str(), param, buf, sizeof buf) != 0) return false;
  value = buf;
  return true;
}

int restart_throttle_ms(const std::string& name) {
  std::string value;
  const bool set = read_param(name, vemo::param::kAppThrottle, value);
  return vemo::throttle_delay_ms(set ? value.c_str() : nullptr);
}

} // namespace vemod
