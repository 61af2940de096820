// JSON reports of the store: the service list and the configuration of one service.
#include "platform/reports.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>

#include "api/errors.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "platform/store.hpp"
#include "platform/text.hpp"
#include "vemo/vemo.h"

static_assert(YYJSON_VERSION_HEX >= 0x000C00, "vemo needs the yyjson 0.12 interface");

namespace vemo {
namespace {

constexpr std::size_t kNameBufSize = 256;  // display_name
constexpr std::size_t kTextBufSize = 4096; // description, each parameter value
constexpr std::size_t kFlagBufSize = 32;   // start_type, delayed
constexpr std::size_t kExeBufSize = 1024;  // exe_path
constexpr std::size_t kEntryMax = 255;     // one dependency name in a report
constexpr int kDefaultStartType = VEMO_START_MANUAL;

// Reads one service file; a path that had to be cut names some other file, so it counts as
// unreadable.
bool read_service_file(const char* name, const char* file_name, char* buf,
                       std::size_t size) noexcept {
  Path p;
  if (!service_file(p, name, file_name)) return false;
  return read_file(p.c_str(), buf, size) == 0;
}

// The length of s cut to at most max bytes; a cut may split a UTF-8 character, which the
// writer then refuses.
std::size_t clipped_length(std::string_view s, std::size_t max) noexcept {
  return s.size() < max ? s.size() : max;
}

void add_display_name(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name) noexcept {
  char text[kNameBufSize];
  if (read_service_file(name, file::kDisplayName, text, sizeof text))
    (void)yyjson_mut_obj_add_strcpy(doc, obj, "display_name", text);
  else
    (void)yyjson_mut_obj_add_strncpy(doc, obj, "display_name", name,
                                     clipped_length(name, kNameBufSize - 1));
}

void add_description(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name) noexcept {
  char text[kTextBufSize];
  if (!read_service_file(name, file::kDescription, text, sizeof text)) text[0] = '\0';
  (void)yyjson_mut_obj_add_strcpy(doc, obj, "description", text);
}

void add_start_type(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name) noexcept {
  char text[kFlagBufSize];
  const int start_type = read_service_file(name, file::kStartType, text, sizeof text)
                             ? parse_int(text)
                             : kDefaultStartType;
  (void)yyjson_mut_obj_add_sint(doc, obj, "start_type", start_type);
}

void add_account(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* key,
                 const char* name) noexcept {
  char account[kAccountBufSize];
  read_account(name, account);
  (void)yyjson_mut_obj_add_strcpy(doc, obj, key, account);
}

void add_dependencies(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name) noexcept {
  yyjson_mut_val* arr = yyjson_mut_obj_add_arr(doc, obj, "dependencies");
  char text[kDependenciesBufSize];
  if (arr == nullptr || !read_service_file(name, file::kDependencies, text, sizeof text)) return;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    (void)yyjson_mut_arr_add_strncpy(doc, arr, line.data(), clipped_length(line, kEntryMax));
  }
}

void add_status(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name) noexcept {
  const int status = sync_running_status(name);
  (void)yyjson_mut_obj_add_sint(doc, obj, "status", status);
  // Status names are constants of the library: no copy needed.
  (void)yyjson_mut_obj_add_str(doc, obj, "status_string", vemo_status_to_string(status));
}

// The members of one service in the list, in the list's order.
void add_list_entry(yyjson_mut_doc* doc, yyjson_mut_val* arr, const char* name) noexcept {
  yyjson_mut_val* obj = yyjson_mut_obj(doc);
  if (obj == nullptr || !yyjson_mut_arr_append(arr, obj)) {
    (void)sync_running_status(name); // left out of the list, but its status is still true
    return;
  }
  (void)yyjson_mut_obj_add_strcpy(doc, obj, "name", name);
  add_display_name(doc, obj, name);
  add_description(doc, obj, name);
  add_start_type(doc, obj, name);
  add_account(doc, obj, "start_name", name);
  (void)yyjson_mut_obj_add_bool(doc, obj, "start_type_known", true);
  char delayed[kFlagBufSize];
  const bool on =
      read_service_file(name, file::kDelayed, delayed, sizeof delayed) && delayed[0] == '1';
  (void)yyjson_mut_obj_add_bool(doc, obj, "delayed_auto_start", on);
  add_dependencies(doc, obj, name);
  add_status(doc, obj, name);
}

void add_list_entries(yyjson_mut_doc* doc, yyjson_mut_val* arr) noexcept {
  // opendir opens with O_CLOEXEC; an unreadable root is an empty list.
  DIR* dir = ::opendir(g_mock_root);
  if (dir == nullptr) return;
  // readdir on a stream private to this call is safe across threads.
  while (const dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
    const char* name = e->d_name;
    if (name[0] == '.') continue;
    Path p;
    struct stat st {};
    if (!service_dir(p, name) || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    add_list_entry(doc, arr, name);
  }
  (void)::closedir(dir);
}

void add_parameters(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name) noexcept {
  yyjson_mut_val* params = yyjson_mut_obj_add_obj(doc, obj, "parameters");
  Path dir_path;
  if (params == nullptr || !service_file(dir_path, name, file::kParamsDir)) return;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return;
  char value[kTextBufSize];
  while (const dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
    // Dot-names include the temporary of a parameter write in progress.
    if (e->d_name[0] == '.') continue;
    Path p;
    if (!child_path(p, dir_path.c_str(), e->d_name)) continue;
    if (read_file(p.c_str(), value, sizeof value) != 0) continue;
    // The key comes from the listing and dies with it: yyjson keeps keys uncopied.
    (void)yyjson_mut_obj_add(params, yyjson_mut_strcpy(doc, e->d_name),
                             yyjson_mut_strcpy(doc, value));
  }
  (void)::closedir(dir);
}

void add_config_members(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* name) noexcept {
  (void)yyjson_mut_obj_add_strcpy(doc, obj, "name", name);
  add_display_name(doc, obj, name);
  add_description(doc, obj, name);
  add_account(doc, obj, "service_start_name", name);
  add_dependencies(doc, obj, name);
  int delayed = 0;
  if (vemo_plat_get_delayed_start(name, &delayed) == 0)
    (void)yyjson_mut_obj_add_bool(doc, obj, "delayed_auto_start", delayed != 0);
  add_start_type(doc, obj, name);
  add_status(doc, obj, name);
  char exe[kExeBufSize];
  if (read_service_file(name, file::kExePath, exe, sizeof exe))
    (void)yyjson_mut_obj_add_strcpy(doc, obj, "exe_path", exe);
  add_parameters(doc, obj, name);
}

// Serialises and frees the document, then copies the text into out when it fits.
int finish(yyjson_mut_doc* doc, char* out, std::size_t capacity) noexcept {
  std::size_t len = 0;
  char* text = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
  yyjson_mut_doc_free(doc);
  if (text == nullptr) {
    set_error("yyjson_mut_write failed");
    return -1;
  }
  // A null buffer has no room at all.
  if (out == nullptr || len + 1 > capacity) {
    std::free(text); // NOLINT(cppcoreguidelines-no-malloc): the writer allocates with malloc
    set_error("JSON buffer too small");
    return -1;
  }
  std::memcpy(out, text, len + 1);
  std::free(text); // NOLINT(cppcoreguidelines-no-malloc)
  return 0;
}

yyjson_mut_doc* new_doc(const yyjson_alc* alc) noexcept {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(alc);
  if (doc == nullptr) set_error("yyjson_mut_doc_new failed");
  return doc;
}

} // namespace

int list_json(const yyjson_alc* alc, char* out, std::size_t capacity) noexcept {
  if (!check_store_ready()) return -1;
  yyjson_mut_doc* doc = new_doc(alc);
  if (doc == nullptr) return -1;
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  yyjson_mut_doc_set_root(doc, arr);
  // Without a root the writer fails, but the walk still reconciles every status.
  add_list_entries(doc, arr);
  return finish(doc, out, capacity);
}

int config_json(const yyjson_alc* alc, const char* name, char* out, std::size_t capacity) noexcept {
  if (!require_service(name)) return -1;
  yyjson_mut_doc* doc = new_doc(alc);
  if (doc == nullptr) return -1;
  yyjson_mut_val* obj = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, obj);
  add_config_members(doc, obj, name); // every add tolerates a null object
  return finish(doc, out, capacity);
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_list_json(char* out_json, size_t out_capacity) noexcept {
  return list_json(nullptr, out_json, out_capacity);
}

VEMO_API int vemo_plat_config_json(const char* service_name, char* out_json,
                                   size_t out_capacity) noexcept {
  return config_json(nullptr, service_name, out_json, out_capacity);
}

} // extern "C"
