// The store's file primitives and state helpers, and the decision of the store root.
#include "platform/store.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/errors.hpp"
#include "platform/paths.hpp"
#include "platform/supervisor.hpp"
#include "platform/sys.hpp"
#include "platform/text.hpp"

namespace vemo {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666; // the default file mode; the umask applies

void set_write_error(const char* path, int err) noexcept {
  const ErrnoText t(err);
  set_error("cannot write %s: %s", path, t.text);
}

// Opens a temporary name unique to this process and thread; a leftover of the same name can
// only come from a thread that died mid-write, so it is replaced.
int open_temp(const char* tmp) noexcept {
  const int flags = O_WRONLY | O_CREAT | O_EXCL;
  int fd = open_cloexec(tmp, flags, kFileMode);
  if (fd < 0 && errno == EEXIST) {
    (void)::unlink(tmp);
    fd = open_cloexec(tmp, flags, kFileMode);
  }
  return fd;
}

// Deletes what lies below the open directory dfd; failures deeper down are ignored.
void remove_contents(int dfd) noexcept {
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    (void)::close(dfd);
    return;
  }
  // readdir on a stream private to this call is safe across threads.
  while (const dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)::unlinkat(dfd, n, 0);
      continue;
    }
    // O_NOFOLLOW: an entry swapped for a link since fstatat is never descended into.
    const int sub = retry_eintr(
        [&] { return ::openat(dfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (sub >= 0) remove_contents(sub);
    (void)::unlinkat(dfd, n, AT_REMOVEDIR);
  }
  (void)::closedir(dir);
}

} // namespace

int read_file(const char* path, char* buf, std::size_t size) noexcept {
  if (buf == nullptr || size == 0) return -1;
  // O_NONBLOCK: a FIFO planted in the store reads as empty instead of hanging the reader.
  UniqueFd fd(open_cloexec(path, O_RDONLY | O_NONBLOCK));
  if (!fd) return -1;
  long n = read_full(fd.get(), buf, size - 1);
  if (n < 0) n = 0; // a read error counts as end of data
  buf[n] = '\0';
  trim_crlf(buf, static_cast<std::size_t>(n));
  return 0;
}

int write_file(const char* path, const char* text) noexcept {
  // The temporary sits in the same directory, so the rename stays on one file system; its
  // name begins with "." so that listings of the store skip it.
  const char* slash = std::strrchr(path, '/');
  const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
  char tmp[kPathSize + 64];
  (void)format_truncated(tmp, "%.*s.vemo-tmp-%d-%d", dir_len, path, static_cast<int>(::getpid()),
                         static_cast<int>(::gettid()));

  UniqueFd fd(open_temp(tmp));
  if (!fd) {
    set_write_error(path, errno);
    return -1;
  }
  const std::size_t len = text == nullptr ? 0 : std::strlen(text);
  int err = 0;
  if (!write_all(fd.get(), text, len)) err = errno;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp, path) != 0) err = errno;
  if (err != 0) {
    (void)::unlink(tmp);
    set_write_error(path, err);
    return -1;
  }
  return 0;
}

int ensure_dir(const char* path, bool* created) noexcept {
  if (created != nullptr) *created = false;
  struct stat st {};
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    set_error("path exists but is not a directory: %s", path);
    return -1;
  }
  if (::mkdir(path, kDirMode) == 0) {
    if (created != nullptr) *created = true;
    return 0;
  }
  const int e = errno;
  if (e == EEXIST) return 0;
  const ErrnoText t(e);
  set_error("mkdir(%s) failed: %s", path, t.text);
  return -1;
}

int ensure_dir(const char* path) noexcept { return ensure_dir(path, nullptr); }

void ensure_parent_dir(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return;
  const std::size_t len = std::strlen(path);
  if (len >= kPathSize - 1) return;
  char parent[kPathSize];
  std::memcpy(parent, path, len + 1);
  char* last = std::strrchr(parent, '/');
  if (last == nullptr || last == parent) return;
  *last = '\0';
  for (char* p = parent + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    (void)::mkdir(parent, kDirMode);
    *p = '/';
  }
  (void)::mkdir(parent, kDirMode);
}

int rm_tree(const char* path) noexcept {
  struct stat st {};
  if (::lstat(path, &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlink(path); // a link goes, its target stays
    return 0;
  }
  // The walk goes by descriptor, so no path below the top is ever built (or cut).
  const int dfd = open_cloexec(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (dfd < 0) return -1;
  remove_contents(dfd);
  (void)::rmdir(path);
  return 0;
}

int service_exists(const char* name) noexcept {
  if (!root_is_set()) return 0;
  Path p;
  service_dir(p, name);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

bool require_service(const char* name) noexcept {
  if (!check_service_name(name)) return false;
  if (service_exists(name) != 0) return true;
  set_error("service not found: %s", name);
  return false;
}

int write_service_file(const char* name, const char* file_name, const char* text) noexcept {
  Path p;
  service_file(p, name, file_name);
  return write_file(p.c_str(), text);
}

namespace {

int write_number_file(const char* name, const char* file_name, int value) noexcept {
  char text[32];
  (void)format_truncated(text, "%d\n", value);
  return write_service_file(name, file_name, text);
}

int read_number_file(const char* name, const char* file_name) noexcept {
  Path p;
  service_file(p, name, file_name);
  char text[64];
  if (read_file(p.c_str(), text, sizeof text) != 0) return -1;
  return parse_int(text);
}

} // namespace

int write_status(const char* name, int status) noexcept {
  return write_number_file(name, file::kStatus, status);
}

int read_status(const char* name) noexcept { return read_number_file(name, file::kStatus); }

int read_pid(const char* name) noexcept { return read_number_file(name, file::kPid); }

void write_pid(const char* name, int pid) noexcept {
  if (pid > 0) {
    (void)write_number_file(name, file::kPid, pid);
    return;
  }
  Path p;
  service_file(p, name, file::kPid);
  (void)::unlink(p.c_str());
}

bool is_own_directory(const char* path) noexcept {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool process_exists(int pid) noexcept {
  // Only ESRCH means gone: EPERM is a live process that belongs to another user.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

int sync_running_status(const char* name) noexcept {
  const int status = read_status(name);
  const int pid = read_pid(name);
  if ((status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED) && pid > 0 &&
      !process_exists(pid)) {
    (void)write_status(name, VEMO_SERVICE_STOPPED);
    write_pid(name, 0);
    return VEMO_SERVICE_STOPPED;
  }
  return status;
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_init(void) noexcept {
  // getenv runs while no other thread uses the library (vemo_init's contract).
  const char* env = std::getenv(kRootEnvVar); // NOLINT(concurrency-mt-unsafe)
  const bool from_default = env == nullptr || env[0] == '\0';
  (void)copy_truncated(g_mock_root, from_default ? kDefaultRoot : env);

  bool created = false;
  if (ensure_dir(g_mock_root, &created) != 0) return -1;
  if (from_default && !created) {
    // The default root sits in a directory every user can write: trust it only when it is
    // our own directory, or another user could plant services for us to run.
    if (!is_own_directory(g_mock_root)) {
      set_error("store root %s is not a directory owned by the current user; "
                "set VALDORIN_VEMO_MOCK_DIR to a directory of your own",
                g_mock_root);
      return -1;
    }
  }
  g_sup_stop.store(0);
  return 0;
}

VEMO_API void vemo_plat_cleanup(void) noexcept {}

} // extern "C"
