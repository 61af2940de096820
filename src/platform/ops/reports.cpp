// JSON reports of the store: the service list and the configuration of one service.
#include "platform/ops/reports.hpp"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/sys.hpp"
#include "platform/foundation/text.hpp"
#include "platform/foundation/utf8.hpp"
#include "platform/ops/identity.hpp"
#include "platform/ops/service_checks.hpp"
#include "platform/ops/settings.hpp"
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

// A string value of text; cut tells that a limit stopped text, maybe inside a character.
yyjson_mut_val* text_value(yyjson_mut_doc* doc, std::string_view text, bool cut) noexcept {
  // Repaired, as the writer refuses text that is not UTF-8 and so would fail the whole report.
  const Utf8Repair fix = repair_utf8(text, cut, {});
  if (!fix.changed) return yyjson_mut_strncpy(doc, text.data(), fix.size);
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): no exceptions here, and a failure is a null
  auto* repaired = static_cast<char*>(std::malloc(fix.size));
  if (repaired == nullptr) return nullptr; // the member is left out, as without document memory
  (void)repair_utf8(text, cut, {repaired, fix.size});
  yyjson_mut_val* val = yyjson_mut_strncpy(doc, repaired, fix.size);
  std::free(repaired); // NOLINT(cppcoreguidelines-no-malloc)
  return val;
}

// The text a read left in buf, which the read may have cut when it fills buf.
yyjson_mut_val* read_value(yyjson_mut_doc* doc, std::span<const char> buf) noexcept {
  const std::string_view text(buf.data());
  return text_value(doc, text, text.size() + 1 == buf.size());
}

// key is a constant: yyjson keeps keys uncopied.
void add_member(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* key,
                yyjson_mut_val* val) noexcept {
  (void)yyjson_mut_obj_add(obj, yyjson_mut_str(doc, key), val);
}

void add_display_name(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  char text[kNameBufSize];
  if (dir.read(file::kDisplayName, text)) {
    add_member(doc, obj, "display_name", read_value(doc, text));
    return;
  }
  const std::string_view name = dir.name();
  const bool cut = name.size() > kNameBufSize - 1;
  add_member(doc, obj, "display_name",
             text_value(doc, cut ? name.substr(0, kNameBufSize - 1) : name, cut));
}

void add_description(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  char text[kTextBufSize];
  if (!dir.read(file::kDescription, text)) text[0] = '\0';
  add_member(doc, obj, "description", read_value(doc, text));
}

void add_start_type(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  char text[kFlagBufSize];
  const int start_type = dir.read(file::kStartType, text) ? parse_int(text) : kDefaultStartType;
  (void)yyjson_mut_obj_add_sint(doc, obj, "start_type", start_type);
}

void add_account(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* key,
                 const ServiceDir& dir) noexcept {
  char account[kAccountBufSize];
  read_account(dir, account);
  add_member(doc, obj, key, read_value(doc, account));
}

void add_dependencies(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  yyjson_mut_val* arr = yyjson_mut_obj_add_arr(doc, obj, "dependencies");
  char text[kDependenciesBufSize];
  if (arr == nullptr || !dir.read(file::kDependencies, text)) return;
  std::string_view rest(text);
  const bool list_cut = rest.size() + 1 == sizeof text; // then so is its last line
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    const bool cut = line.size() > kEntryMax || (list_cut && nl == std::string_view::npos);
    (void)yyjson_mut_arr_append(arr, text_value(doc, line.substr(0, kEntryMax), cut));
  }
}

void add_delayed(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  (void)yyjson_mut_obj_add_bool(doc, obj, "delayed_auto_start", read_delayed_flag(dir));
}

void add_status(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  const int status = dir.sync_status().status;
  (void)yyjson_mut_obj_add_sint(doc, obj, "status", status);
  // Status names are constants of the library: no copy needed.
  (void)yyjson_mut_obj_add_str(doc, obj, "status_string", vemo_status_to_string(status));
}

// The members of one service in the list, in the list's order.
void add_list_entry(yyjson_mut_doc* doc, yyjson_mut_val* arr, const ServiceDir& dir) noexcept {
  yyjson_mut_val* obj = yyjson_mut_obj(doc);
  if (obj == nullptr || !yyjson_mut_arr_append(arr, obj)) {
    (void)dir.sync_status(); // left out of the list, but its status is still true
    return;
  }
  add_member(doc, obj, "name", text_value(doc, dir.name(), false));
  add_display_name(doc, obj, dir);
  add_description(doc, obj, dir);
  add_start_type(doc, obj, dir);
  add_account(doc, obj, "start_name", dir);
  (void)yyjson_mut_obj_add_bool(doc, obj, "start_type_known", true);
  add_delayed(doc, obj, dir);
  add_dependencies(doc, obj, dir);
  add_status(doc, obj, dir);
}

// A directory stream of rel (relative to dirfd), or null. opendir's own descriptor is
// close-on-exec; this one is too.
DIR* open_dir_stream(int dirfd, const char* rel) noexcept {
  const int fd = openat_cloexec(dirfd, rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) (void)::close(fd);
  return dir;
}

void add_list_entries(yyjson_mut_doc* doc, yyjson_mut_val* arr) noexcept {
  // An unreadable root is an empty list.
  DIR* root = open_dir_stream(root_fd(), ".");
  if (root == nullptr) return;
  // readdir on a stream private to this call is safe across threads.
  while (const dirent* e = ::readdir(root)) { // NOLINT(concurrency-mt-unsafe)
    const char* name = e->d_name;
    if (name[0] == '.') continue;
    ServiceDir dir;
    if (!dir.open_quietly(name)) continue; // not a directory, nor a link to one
    add_list_entry(doc, arr, dir);
  }
  (void)::closedir(root);
}

void add_parameters(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  yyjson_mut_val* params = yyjson_mut_obj_add_obj(doc, obj, "parameters");
  if (params == nullptr) return;
  DIR* stream = open_dir_stream(dir.fd(), file::kParamsDir);
  if (stream == nullptr) return;
  const int params_fd = ::dirfd(stream);
  char value[kTextBufSize];
  while (const dirent* e = ::readdir(stream)) { // NOLINT(concurrency-mt-unsafe)
    // Dot-names include the temporary of a parameter write in progress.
    if (e->d_name[0] == '.') continue;
    if (!read_file_at(params_fd, e->d_name, value)) continue;
    // The key comes from the listing and dies with it: text_value copies it.
    (void)yyjson_mut_obj_add(params, text_value(doc, e->d_name, false), read_value(doc, value));
  }
  (void)::closedir(stream);
}

void add_config_members(yyjson_mut_doc* doc, yyjson_mut_val* obj, const ServiceDir& dir) noexcept {
  add_member(doc, obj, "name", text_value(doc, dir.name(), false));
  add_display_name(doc, obj, dir);
  add_description(doc, obj, dir);
  add_account(doc, obj, "service_start_name", dir);
  add_dependencies(doc, obj, dir);
  add_delayed(doc, obj, dir);
  add_start_type(doc, obj, dir);
  add_status(doc, obj, dir);
  char exe[kExeBufSize];
  if (dir.read(file::kExePath, exe)) add_member(doc, obj, "exe_path", read_value(doc, exe));
  add_parameters(doc, obj, dir);
}

// Serialises and frees the document, then copies the text into out when it fits; *needed (when
// not null) gets the text's size with its NUL, or 0 when no text was made.
int write_document(yyjson_mut_doc* doc, char* out, std::size_t capacity,
                   std::size_t* needed) noexcept {
  std::size_t len = 0;
  char* text = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
  yyjson_mut_doc_free(doc);
  if (needed != nullptr) *needed = text == nullptr ? 0 : len + 1;
  if (text == nullptr) {
    set_error(VEMO_ERR_BAD_DATA, "yyjson_mut_write failed");
    return -1;
  }
  // A null buffer has no room at all.
  if (out == nullptr || len + 1 > capacity) {
    std::free(text); // NOLINT(cppcoreguidelines-no-malloc): the writer allocates with malloc
    set_error(VEMO_ERR_BUFFER_TOO_SMALL, "JSON buffer too small");
    return -1;
  }
  std::memcpy(out, text, len + 1);
  std::free(text); // NOLINT(cppcoreguidelines-no-malloc)
  return 0;
}

yyjson_mut_doc* new_doc(const yyjson_alc* alc, std::size_t* needed) noexcept {
  clear_resource_failure();
  yyjson_mut_doc* doc = yyjson_mut_doc_new(alc);
  if (doc != nullptr) return doc;
  if (needed != nullptr) *needed = 0;
  set_error(VEMO_ERR_SYSTEM, "yyjson_mut_doc_new failed");
  return nullptr;
}

// As write_document, unless a file of the store could not be opened for want of descriptors
// or memory: a report that left it out would pass for a whole one, so it fails instead.
int finish_report(yyjson_mut_doc* doc, char* out, std::size_t capacity,
                  std::size_t* needed) noexcept {
  const int err = resource_failure();
  if (err == 0) return write_document(doc, out, capacity, needed);
  yyjson_mut_doc_free(doc);
  const ErrnoText t(err);
  set_error(VEMO_ERR_SYSTEM, "cannot read the store: %s", t.text);
  return -1;
}

} // namespace

int list_json(const yyjson_alc* alc, char* out, std::size_t capacity,
              std::size_t* needed) noexcept {
  if (needed != nullptr) *needed = 0;
  if (!check_store_ready()) return -1;
  yyjson_mut_doc* doc = new_doc(alc, needed);
  if (doc == nullptr) return -1;
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  yyjson_mut_doc_set_root(doc, arr);
  // Without a root the writer fails, but the walk still reconciles every status.
  add_list_entries(doc, arr);
  return finish_report(doc, out, capacity, needed);
}

int config_json(const yyjson_alc* alc, const char* name, char* out, std::size_t capacity,
                std::size_t* needed) noexcept {
  if (needed != nullptr) *needed = 0;
  ServiceDir dir;
  if (!open_service(dir, name)) return -1;
  yyjson_mut_doc* doc = new_doc(alc, needed);
  if (doc == nullptr) return -1;
  yyjson_mut_val* obj = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, obj);
  add_config_members(doc, obj, dir); // every add tolerates a null object
  return finish_report(doc, out, capacity, needed);
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_list_json(char* out_json, size_t out_capacity) noexcept {
  return list_json(nullptr, out_json, out_capacity, nullptr);
}

VEMO_API int vemo_plat_config_json(const char* service_name, char* out_json,
                                   size_t out_capacity) noexcept {
  return config_json(nullptr, service_name, out_json, out_capacity, nullptr);
}

VEMO_API int vemo_plat_list_json_sized(char* out_json, size_t out_capacity,
                                       size_t* out_needed) noexcept {
  return list_json(nullptr, out_json, out_capacity, out_needed);
}

VEMO_API int vemo_plat_config_json_sized(const char* service_name, char* out_json,
                                         size_t out_capacity, size_t* out_needed) noexcept {
  return config_json(nullptr, service_name, out_json, out_capacity, out_needed);
}

} // extern "C"
