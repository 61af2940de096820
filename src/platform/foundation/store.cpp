// The store's files: reading, atomic replacement, removal of trees, the service directory
// handle, and the decision of the store root.
#include "platform/foundation/store.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "platform/foundation/locks.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/text.hpp"
#include "platform/foundation/walk.hpp"
#include "vemo/vemo.h"

namespace vemo {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kPrivateDirMode = 0700; // a store root, when the library creates it
constexpr mode_t kFileMode = 0666;       // the default file mode; the umask applies
constexpr mode_t kLockMode = 0600;
// A controller holds a service's lock for one operation, a stop for its grace: anything that
// holds it longer is reported, with its pid where the kernel tells.
constexpr int kLockWaitMs = 120000;
constexpr std::size_t kNumberBufSize = 64;
constexpr std::size_t kShownPathSize = 2 * kPathSize; // a store path in a message

// "<root>/<name>/<rel>" (or "<root>/<name>" without rel), for messages only.
struct ShownPath {
  ShownPath(const char* name, const char* rel) noexcept {
    if (rel == nullptr)
      (void)format_truncated(text, "%s/%s", g_mock_root, name);
    else
      (void)format_truncated(text, "%s/%s/%s", g_mock_root, name, rel);
  }
  char text[kShownPathSize];
};

void set_write_error(const char* shown, int err) noexcept {
  const ErrnoText t(err);
  set_error(VEMO_ERR_SYSTEM, "cannot write %s: %s", shown, t.text);
}

// Temporaries are named ".vemo-tmp~<pid>~<16 hex digits>": "~" is no character of a parameter
// name, so no parameter can ever be taken for one, and the random part keeps writers of two
// PID namespaces that share a store apart.
constexpr const char* kTempPrefix = ".vemo-tmp~";
constexpr int kTempAttempts = 16;            // fresh names drawn before giving up
constexpr std::int64_t kStaleTempMs = 60000; // no write takes this long

// The next random value of this thread: xorshift64* over a seed from getrandom, taken once per
// thread, so that a write costs no system call for it.
std::uint64_t next_random() noexcept {
  thread_local std::uint64_t state = 0;
  while (state == 0) {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<std::uint64_t>(monotonic_ms()) * std::uint64_t{0x9E3779B97F4A7C15} ^
             static_cast<std::uint64_t>(::gettid());
    state = seed;
  }
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * std::uint64_t{0x2545F4914F6CDD1D};
}

// Draws names "<dir part><prefix><pid>~<16 hex digits>" into out and calls make(out) with each
// until it succeeds (a result of 0 or more) or fails with anything but EEXIST: a name that
// exists is another writer's, which is never touched, and a new one is drawn. make's result,
// or -1 with errno.
template <typename Make>
int with_fresh_name(std::string_view dir_part, const char* prefix, std::span<char> out,
                    Make&& make) noexcept {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    if (!format_truncated(out, "%.*s%s%d~%016llx", static_cast<int>(dir_part.size()),
                          dir_part.data(), prefix, static_cast<int>(::getpid()),
                          static_cast<unsigned long long>(next_random()))) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int r = make(out.data());
    if (r >= 0 || errno != EEXIST) return r;
  }
  return -1;
}

// Creates a temporary of a name no other writer holds, beside rel: dir_len bytes of rel are its
// directory part. The name goes to tmp. -1 with errno when none can be made.
int open_temp(int dirfd, const char* rel, int dir_len, std::span<char> tmp) noexcept {
  return with_fresh_name(std::string_view(rel, static_cast<std::size_t>(dir_len)), kTempPrefix, tmp,
                         [&](const char* name) {
                           return openat_cloexec(dirfd, name, O_WRONLY | O_CREAT | O_EXCL,
                                                 kFileMode);
                         });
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
    const int sub = openat_cloexec(dfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) remove_contents(sub);
    (void)::unlinkat(dfd, n, AT_REMOVEDIR);
  }
  (void)::closedir(dir);
}

// Gives the temporary the mode and owner of the regular file it is about to replace, so that a
// file someone made private (chmod 600 on a parameter with a password) stays private. The
// owner can only be kept by root; for anyone else the file becomes theirs, as a new file would.
void keep_mode_and_owner(int dirfd, const char* rel, int tmp_fd) noexcept {
  struct stat old {};
  if (::fstatat(dirfd, rel, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return;
  (void)::fchmod(tmp_fd, old.st_mode & 07777);
  // Another user's file is never handed back to them with our text in it.
  if (!is_store_owner(old.st_uid)) return;
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(tmp_fd, old.st_uid, old.st_gid) != 0)
    return; // not ours to give away: the file is simply ours now
}

// A directory the library made for a service is never writable by its group or others, also
// under a umask of 002: nobody else may change what a service runs.
void drop_write_for_others(int dirfd) noexcept {
  struct stat st {};
  if (::fstat(dirfd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    (void)::fchmod(dirfd, st.st_mode & 07755);
}

enum class DirResult { kExists, kCreated, kNotDirectory, kFailed };

// Makes the directory rel (one level), following links as stat does; errno is set on kFailed.
DirResult make_dir_at(int dirfd, const char* rel, mode_t mode = kDirMode) noexcept {
  struct stat st {};
  if (::fstatat(dirfd, rel, &st, 0) == 0)
    return S_ISDIR(st.st_mode) ? DirResult::kExists : DirResult::kNotDirectory;
  if (::mkdirat(dirfd, rel, mode) == 0) return DirResult::kCreated;
  return errno == EEXIST ? DirResult::kExists : DirResult::kFailed;
}

// 0 for a directory that is there now, else -1 with the message for shown.
int report_dir_result(DirResult r, int err, const char* shown) noexcept {
  if (r == DirResult::kNotDirectory) {
    set_error(VEMO_ERR_SYSTEM, "path exists but is not a directory: %s", shown);
    return -1;
  }
  if (r == DirResult::kFailed) {
    const ErrnoText t(err);
    set_error(VEMO_ERR_SYSTEM, "mkdir(%s) failed: %s", shown, t.text);
    return -1;
  }
  return 0;
}

bool is_owned_directory(const struct stat& st) noexcept {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A root that nobody but its owner can change: a directory owned by us (or, for a root named
// by the caller, by root) that neither its group nor others can write. Anyone who could write
// it could swap a service directory for one of their own and have us run their program.
bool is_trusted_root(const struct stat& st, bool from_default) noexcept {
  const bool owner_ok = st.st_uid == ::geteuid() || (!from_default && st.st_uid == 0);
  return S_ISDIR(st.st_mode) && owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void report_untrusted_root(bool from_default) noexcept {
  if (from_default)
    set_error(VEMO_ERR_ACCESS,
              "store root %s is not a directory owned by the current user; "
              "set VALDORIN_VEMO_MOCK_DIR to a directory of your own",
              g_mock_root);
  else
    set_error(VEMO_ERR_ACCESS,
              "store root %s must be a directory owned by the current user or by root "
              "that others cannot write",
              g_mock_root);
}

} // namespace

namespace {

// read_file_at, with the owner of the file tested when owner_checked is true.
bool read_file_in(int dirfd, const char* rel, std::span<char> buf, bool owner_checked) noexcept {
  if (buf.empty()) return false;
  // O_NONBLOCK: a FIFO planted in the store reads as empty instead of hanging the reader.
  // O_NOFOLLOW: a link in a file's place reads as a missing file, so a store that another
  // user can write never hands out the bytes of a file it points to.
  UniqueFd fd(openat_cloexec(dirfd, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return false;
  // A file of anyone but the store's owner or root is no setting of theirs: it reads as missing.
  struct stat st {};
  if (owner_checked && (::fstat(fd.get(), &st) != 0 || !is_store_owner(st.st_uid))) return false;
  long n = read_small_file(fd.get(), buf.data(), buf.size() - 1);
  if (n < 0 && errno == EISDIR) return false; // "." or "..": a directory is no file
  if (n < 0) n = 0;                           // a read error counts as end of data
  buf[static_cast<std::size_t>(n)] = '\0';
  trim_crlf(buf.data(), static_cast<std::size_t>(n));
  return true;
}

} // namespace

bool read_file_at(int dirfd, const char* rel, std::span<char> buf) noexcept {
  return read_file_in(dirfd, rel, buf, true);
}

int replace_file_at(int dirfd, const char* rel, const char* text) noexcept {
  // The temporary sits in the same directory, so the rename stays on one file system; its
  // name begins with "." so that listings of the store skip it.
  const char* slash = std::strrchr(rel, '/');
  const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - rel) + 1;
  char tmp[kPathSize + 64];
  UniqueFd fd(open_temp(dirfd, rel, dir_len, tmp));
  if (!fd) return errno;
  const std::size_t len = text == nullptr ? 0 : std::strlen(text);
  int err = 0;
  keep_mode_and_owner(dirfd, rel, fd.get());
  if (!write_all(fd.get(), text, len)) err = errno;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dirfd, tmp, dirfd, rel) != 0) err = errno;
  if (err != 0) (void)::unlinkat(dirfd, tmp, 0);
  return err;
}

bool draw_temp_name(std::span<char> out) noexcept {
  return format_truncated(out, "%s%d~%016llx", kTempPrefix, static_cast<int>(::getpid()),
                          static_cast<unsigned long long>(next_random()));
}

void sweep_stale_temps(int dirfd, const char* rel) noexcept {
  const int fd = openat_cloexec(dirfd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    (void)::close(fd);
    return;
  }
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  const std::size_t prefix_len = std::strlen(kTempPrefix);
  while (const dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe): a private stream
    if (std::strncmp(e->d_name, kTempPrefix, prefix_len) != 0) continue;
    const char* p = e->d_name + prefix_len;
    int pid = 0;
    if (!parse_int_at(p, pid) || *p != '~') continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::int64_t age_ms =
        (static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec)) *
        1000;
    // Both tests: a writer in another PID namespace has a pid we cannot probe.
    if (age_ms < kStaleTempMs || (pid > 0 && process_exists(pid))) continue;
    (void)::unlinkat(fd, e->d_name, 0);
  }
  (void)::closedir(dir);
}

int rm_tree_at(int dirfd, const char* rel) noexcept {
  struct stat st {};
  if (::fstatat(dirfd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(dirfd, rel, 0); // a link goes, its target stays
    return 0;
  }
  // The walk goes by descriptor, so no path below the top is ever built (or cut).
  const int dfd = openat_cloexec(dirfd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (dfd < 0) return -1;
  remove_contents(dfd);
  return ::unlinkat(dirfd, rel, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

int read_file(const char* path, char* buf, std::size_t size) noexcept {
  if (buf == nullptr) return -1;
  return read_file_in(AT_FDCWD, path, {buf, size}, false) ? 0 : -1;
}

int write_file(const char* path, const char* text) noexcept {
  const int err = replace_file_at(AT_FDCWD, path, text);
  if (err == 0) return 0;
  set_write_error(path, err);
  return -1;
}

int rm_tree(const char* path) noexcept { return rm_tree_at(AT_FDCWD, path); }

int ensure_dir(const char* path, bool* created) noexcept {
  const DirResult r = make_dir_at(AT_FDCWD, path);
  const int err = errno;
  if (created != nullptr) *created = r == DirResult::kCreated;
  return report_dir_result(r, err, path);
}

int ensure_dir(const char* path) noexcept { return ensure_dir(path, nullptr); }

bool is_own_directory(const char* path) noexcept {
  struct stat st {};
  return ::lstat(path, &st) == 0 && is_owned_directory(st);
}

namespace {

// A root given with a trailing "/" names the directory before it.
std::size_t without_trailing_slashes(const char* path) noexcept {
  std::size_t len = std::strlen(path);
  while (len > 1 && path[len - 1] == '/')
    --len;
  return len;
}

// Opens the store root at g_mock_root, made 0700 when missing: its files may hold secrets of
// every service. The way to it follows only links that nobody but us and root could have made,
// and the default root, in a directory that everyone may write, is never a link itself. -1 with
// the message when it cannot be had.
int open_store_root(bool from_default, UniqueFd& out) noexcept {
  const std::size_t len = without_trailing_slashes(g_mock_root);
  std::size_t name_at = len;
  while (name_at > 0 && g_mock_root[name_at - 1] != '/')
    --name_at;
  char parent[kPathSize] = ".";
  if (name_at > 0) (void)copy_truncated(parent, std::string_view(g_mock_root, name_at));
  char name[kPathSize] = ".";
  if (name_at < len)
    (void)copy_truncated(name, std::string_view(g_mock_root + name_at, len - name_at));

  char link[kPathSize];
  DirWalk w{.refused_link = link};
  UniqueFd dir = walk_to_directory(UniqueFd(open_cloexec(".", O_PATH | O_DIRECTORY)), parent, w);
  if (dir && ::mkdirat(dir.get(), name, kPrivateDirMode) != 0 && errno != EEXIST) dir.reset();
  if (dir) {
    if (from_default)
      out.reset(openat_cloexec(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW));
    else
      out = walk_to_directory(std::move(dir), name, w);
    if (out) return 0;
  }
  const int err = errno;
  // The last name is walked on its own: the message shows it as the root named it.
  if (std::strcmp(link, name) == 0) (void)copy_truncated(link, std::string_view(g_mock_root, len));
  struct stat st {};
  if (link[0] != '\0') {
    set_error(VEMO_ERR_ACCESS,
              "store root %s: link %s is in a directory that another user can change", g_mock_root,
              link);
  } else if (err == ENOTDIR && ::stat(g_mock_root, &st) == 0 && !S_ISDIR(st.st_mode)) {
    set_error(VEMO_ERR_SYSTEM, "path exists but is not a directory: %s", g_mock_root);
  } else if (from_default && (err == ENOTDIR || err == ELOOP)) {
    report_untrusted_root(true); // a link, or no directory, in the default root's place
  } else {
    const ErrnoText t(err);
    set_error(VEMO_ERR_SYSTEM, "mkdir(%s) failed: %s", g_mock_root, t.text);
  }
  return -1;
}

} // namespace

int init_store_root() noexcept {
  // getenv runs while no other thread uses the library (vemo_init's contract).
  const char* env = std::getenv(kRootEnvVar); // NOLINT(concurrency-mt-unsafe)
  const bool from_default = missing(env);
  const bool whole = copy_truncated(g_mock_root, from_default ? kDefaultRoot : env);
  close_root(); // a refused root leaves none behind
  if (!whole) {
    // The cut text would name some other directory.
    set_error(VEMO_ERR_INVALID_ARGUMENT, "path too long: %s", g_mock_root);
    return -1;
  }
  UniqueFd root;
  if (open_store_root(from_default, root) != 0) return -1;
  // The test is made on the descriptor that is kept, so nothing can be swapped in between.
  struct stat st {};
  if (::fstat(root.get(), &st) != 0 || !is_trusted_root(st, from_default)) {
    report_untrusted_root(from_default);
    return -1;
  }
  set_root(root.release());
  return 0;
}

namespace {

// Who may have put the program and settings in a directory: nobody but the store's owner and
// root, when it is theirs and neither its group nor others may write it.
bool is_trusted_dir(const struct stat& st) noexcept {
  return is_store_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "NAME (uid N)", or "uid N" for a uid that names no user.
void describe_owner(uid_t uid, std::span<char> out) noexcept {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    (void)format_truncated(out, "%s (uid %u)", found->pw_name, static_cast<unsigned>(uid));
  else
    (void)format_truncated(out, "uid %u", static_cast<unsigned>(uid));
}

} // namespace

bool ServiceDir::open_quietly(const char* name) noexcept {
  name_ = name;
  distrusted_ = nullptr;
  fd_.reset(openat_cloexec(root_fd(), name, O_PATH | O_DIRECTORY));
  if (!fd_) return false;
  // A link to a directory counts as the directory; the test is made on what was opened.
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return false;
  if (!is_trusted_dir(st)) {
    distrusted_ = "";
  } else if (::fstatat(fd_.get(), file::kParamsDir, &st, 0) == 0 && S_ISDIR(st.st_mode) &&
             !is_trusted_dir(st)) {
    distrusted_ = file::kParamsDir;
  }
  if (distrusted_ == nullptr) return true;
  distrusted_uid_ = st.st_uid;
  distrusted_mode_ = st.st_mode;
  fd_.reset();
  errno = EACCES;
  return false;
}

bool ServiceDir::open(const char* name) noexcept {
  if (open_quietly(name)) return true;
  const int err = errno;
  if (distrusted_ != nullptr) {
    report_distrust();
    return false;
  }
  // Only a missing directory is a missing service: out of descriptors, say, is not.
  if (err == ENOENT || err == ENOTDIR) {
    set_error(VEMO_ERR_NOT_FOUND, "service not found: %s", name);
  } else {
    const ErrnoText t(err);
    set_error(VEMO_ERR_SYSTEM, "cannot open %s: %s", ShownPath(name, nullptr).text, t.text);
  }
  return false;
}

void ServiceDir::report_distrust() const noexcept {
  const ShownPath shown(name_, distrusted_[0] == '\0' ? nullptr : distrusted_);
  char owner[128];
  describe_owner(distrusted_uid_, owner);
  if (!is_store_owner(distrusted_uid_))
    set_error(VEMO_ERR_ACCESS,
              "service directory %s is owned by %s, not by the store's owner or root: not used",
              shown.text, owner);
  else
    set_error(VEMO_ERR_ACCESS,
              "service directory %s (owner %s) may be written by others (mode %04o): not used",
              shown.text, owner, static_cast<unsigned>(distrusted_mode_ & 07777));
}

namespace {

constexpr int kRemoveAttempts = 3; // a writer that opened the directory before may add to it

// A directory of the root under a fresh dot-name ("<prefix><pid>~<16 hex digits>"), made with
// mkdirat, or renamed there from rel when rel is given; false with errno when none can be had.
bool make_hidden_name(const char* prefix, const char* rel, std::span<char> out) noexcept {
  return with_fresh_name("", prefix, out, [&](const char* name) {
           return rel == nullptr ? ::mkdirat(root_fd(), name, kDirMode)
                                 : ::renameat2(root_fd(), rel, root_fd(), name, RENAME_NOREPLACE);
         }) == 0;
}

} // namespace

int ServiceDir::create_staged(const char* name) noexcept {
  name_ = name;
  if (!make_hidden_name(".vemo-new~", nullptr, staged_)) {
    const ErrnoText t(errno);
    set_error(VEMO_ERR_SYSTEM, "mkdir(%s) failed: %s", ShownPath(name, nullptr).text, t.text);
    staged_[0] = '\0';
    return -1;
  }
  fd_.reset(openat_cloexec(root_fd(), staged_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (fd_) drop_write_for_others(fd_.get());
  if (!fd_) {
    const ErrnoText t(errno);
    set_error(VEMO_ERR_SYSTEM, "cannot open %s: %s", ShownPath(name, nullptr).text, t.text);
    discard_staged();
    return -1;
  }
  return ensure_params_dir();
}

int ServiceDir::publish_staged() noexcept {
  if (::renameat2(root_fd(), staged_, root_fd(), name_, RENAME_NOREPLACE) == 0) {
    staged_[0] = '\0';
    return 0;
  }
  const int err = errno;
  struct stat st {};
  if ((err == EEXIST || err == ENOTDIR) &&
      (::fstatat(root_fd(), name_, &st, 0) != 0 || !S_ISDIR(st.st_mode)))
    // A file (or a link to no directory) in the service's place is no service.
    set_error(VEMO_ERR_ALREADY_EXISTS, "path exists but is not a directory: %s",
              ShownPath(name_, nullptr).text);
  else if (err == EEXIST || err == ENOTEMPTY)
    set_error(VEMO_ERR_ALREADY_EXISTS, "service already exists: %s", name_);
  else
    set_write_error(ShownPath(name_, nullptr).text, err);
  return -1;
}

void ServiceDir::discard_staged() noexcept {
  if (staged_[0] == '\0') return;
  // The walk starts from the descriptor already held, and the lock's is given back first:
  // an install that failed for want of descriptors can still clean up after itself.
  unlock();
  if (fd_) remove_contents(fd_.release());
  (void)::unlinkat(root_fd(), staged_, AT_REMOVEDIR);
  staged_[0] = '\0';
}

int ServiceDir::remove_whole() noexcept {
  char gone[kStagedNameSize];
  if (!make_hidden_name(".vemo-gone~", name_, gone)) return -1;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt)
    if (rm_tree_at(root_fd(), gone) == 0) return 0;
  return -1;
}

bool ServiceDir::read(const char* rel, std::span<char> buf) const noexcept {
  return read_file_at(fd_.get(), rel, buf);
}

int ServiceDir::write(const char* rel, const char* text) const noexcept {
  const int err = replace_file_at(fd_.get(), rel, text);
  if (err == 0) return 0;
  return report_write_failure(rel, err);
}

int ServiceDir::report_write_failure(const char* rel, int err) const noexcept {
  set_write_error(ShownPath(name_, rel).text, err);
  return -1;
}

int ServiceDir::read_number(const char* rel) const noexcept {
  char text[kNumberBufSize];
  return read(rel, text) ? parse_int(text) : -1;
}

bool ServiceDir::param_path(const char* param, std::span<char, kPathSize> rel) const noexcept {
  if (format_truncated(rel, "%s/%s", file::kParamsDir, param)) return true;
  set_error(VEMO_ERR_INVALID_ARGUMENT, "path too long: %s", ShownPath(name_, rel.data()).text);
  return false;
}

bool ServiceDir::read_param(const char* param, std::span<char> buf) const noexcept {
  char rel[kPathSize];
  // A cut name would be some other parameter: it counts as not set.
  return format_truncated(rel, "%s/%s", file::kParamsDir, param) && read(rel, buf);
}

int ServiceDir::ensure_params_dir() const noexcept {
  const DirResult r = make_dir_at(fd_.get(), file::kParamsDir);
  const int err = errno;
  if (r == DirResult::kCreated) {
    UniqueFd params(
        openat_cloexec(fd_.get(), file::kParamsDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (params) drop_write_for_others(params.get());
  }
  if (r == DirResult::kExists || r == DirResult::kCreated) return 0;
  return report_dir_result(r, err, ShownPath(name_, file::kParamsDir).text);
}

int ServiceDir::write_param(const char* param, const char* value) const noexcept {
  char rel[kPathSize];
  if (!param_path(param, rel)) return -1;
  return write(rel, value == nullptr ? "" : value);
}

int ServiceDir::read_status() const noexcept { return read_number(file::kStatus); }

int ServiceDir::read_pid(bool* present) const noexcept {
  char text[kNumberBufSize];
  const bool there = read(file::kPid, text);
  if (present != nullptr) *present = there;
  return there ? parse_pid(text) : -1;
}

Recorded ServiceDir::recorded_as(int pid) const noexcept {
  ProcStat st{};
  return compare_recorded(pid, read_proc_stat(pid, st) ? &st : nullptr);
}

Recorded ServiceDir::compare_recorded(int pid, const ProcStat* seen) const noexcept {
  char text[kIdentityTextSize];
  // Written by hand or by an older version: the pid is all there is.
  if (!read(file::kPidIdentity, text))
    return process_exists(pid) ? Recorded::kAssumed : Recorded::kOther;
  ProcessIdentity recorded{};
  if (!parse_identity(text, recorded)) return Recorded::kOther;
  const unsigned long long ns = own_pid_namespace();
  if (recorded.pid_ns != 0 && ns != 0 && recorded.pid_ns != ns) return Recorded::kForeign;
  ProcessIdentity now{};
  if (seen == nullptr || !identity_of(*seen, now)) // hidden from us
    return process_exists(pid) ? Recorded::kAssumed : Recorded::kOther;
  return same_identity(recorded, now) ? Recorded::kConfirmed : Recorded::kOther;
}

int ServiceDir::write_status(int status) const noexcept {
  char text[kNumberBufSize];
  (void)format_truncated(text, "%d\n", status);
  const std::size_t len = std::strlen(text);
  // The status is runtime state that no reboot keeps, and always one digit and "\n": a write of
  // the same length in place is whole for every reader, and spares the data flush that a
  // rename over the old file costs. Anything else (a link, a second name, another length)
  // is replaced as every other file is.
  UniqueFd fd(openat_cloexec(fd_.get(), file::kStatus, O_WRONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      static_cast<std::size_t>(st.st_size) == len &&
      retry_eintr([&] { return ::pwrite(fd.get(), text, len, 0); }) == static_cast<ssize_t>(len))
    return 0;
  fd.reset();
  return write(file::kStatus, text);
}

int ServiceDir::write_pid(int pid) const noexcept {
  if (pid > 0) {
    // The identity goes first: a reader that sees the new pid sees its identity too.
    ProcessIdentity id{};
    if (read_process_identity(pid, id)) {
      char identity[kIdentityTextSize];
      format_identity(id, identity);
      (void)write(file::kPidIdentity, identity);
    } else {
      (void)::unlinkat(fd_.get(), file::kPidIdentity, 0);
    }
    char text[kNumberBufSize];
    (void)format_truncated(text, "%d\n", pid);
    return write(file::kPid, text);
  }
  (void)::unlinkat(fd_.get(), file::kPid, 0);
  (void)::unlinkat(fd_.get(), file::kPidIdentity, 0);
  (void)::unlinkat(fd_.get(), file::kProgramPid, 0);
  return 0;
}

int ServiceDir::open_lock(int wait_ms, int* holder) const noexcept {
  *holder = 0;
  // flock needs only a read descriptor: a lock that others could open, they could hold.
  UniqueFd fd(openat_cloexec(fd_.get(), file::kLock, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK,
                             kLockMode));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // One made by an older version, open to everyone: ours to make private now.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), kLockMode);
  // Root's controller in another user's store leaves the lock theirs, who may lock it then.
  if (st.st_uid != root_owner() && ::geteuid() == 0 &&
      ::fchown(fd.get(), root_owner(), static_cast<gid_t>(-1)) != 0)
    return errno;
  if (const int err = take_lock(fd.get(), wait_ms, holder); err != 0) return err;
  lock_ = std::move(fd);
  return 0;
}

int ServiceDir::lock() const noexcept {
  int holder = 0;
  const int err = open_lock(kLockWaitMs, &holder);
  if (err == 0) return 0;
  const ShownPath shown(name_, file::kLock);
  if (err != EWOULDBLOCK) {
    const ErrnoText t(err);
    set_error(VEMO_ERR_SYSTEM, "cannot lock %s: %s", shown.text, t.text);
  } else if (holder > 0 && !holder_may_wait(holder)) {
    char owner[128];
    describe_owner(static_cast<uid_t>(process_euid(holder)), owner);
    set_error(VEMO_ERR_ACCESS, "cannot lock %s: it is held by process %d of %s", shown.text, holder,
              owner);
  } else if (holder > 0) {
    set_error(VEMO_ERR_SYSTEM, "cannot lock %s: held by process %d for more than %d s", shown.text,
              holder, kLockWaitMs / 1000);
  } else {
    set_error(VEMO_ERR_SYSTEM, "cannot lock %s: held by another process for more than %d s",
              shown.text, kLockWaitMs / 1000);
  }
  return -1;
}

bool ServiceDir::adopt_lock(int fd) const noexcept {
  struct stat held {};
  struct stat ours {};
  if (fd < 0 || ::fstat(fd, &held) != 0 ||
      ::fstatat(fd_.get(), file::kLock, &ours, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != ours.st_dev || held.st_ino != ours.st_ino)
    return false;
  lock_.reset(fd);
  return true;
}

bool ServiceDir::try_lock() const noexcept {
  int holder = 0;
  return open_lock(0, &holder) == 0;
}

namespace {

bool is_live_state(int status) noexcept {
  return status == VEMO_SERVICE_RUNNING || status == VEMO_SERVICE_PAUSED;
}

bool is_pending_state(int status) noexcept {
  return status == VEMO_SERVICE_START_PENDING || status == VEMO_SERVICE_STOP_PENDING;
}

} // namespace

ServiceDir::Liveness ServiceDir::recorded_process_lives(int pid) const noexcept {
  // One read of /proc answers whether pid exists, whether it is the recorded process and
  // whether it has ended; kill(pid, 0) decides only when /proc does not show it.
  ProcStat st{};
  const bool seen = read_proc_stat(pid, st);
  switch (compare_recorded(pid, seen ? &st : nullptr)) {
  case Recorded::kForeign: return Liveness::kUnknown;
  case Recorded::kOther: return Liveness::kGone;
  case Recorded::kConfirmed:
  case Recorded::kAssumed: break;
  }
  return seen && ended_elsewhere(pid, st) ? Liveness::kGone : Liveness::kLives;
}

ServiceState ServiceDir::settle_status() const noexcept {
  ServiceState s{read_status(), -1};
  const bool pending = is_pending_state(s.status);
  if (!pending && !is_live_state(s.status)) return s;
  bool present = false;
  s.pid = read_pid(&present);
  const Liveness l = s.pid > 0 ? recorded_process_lives(s.pid) : Liveness::kGone;
  // Another namespace's pid can be neither confirmed nor refuted from here: as recorded.
  if (l == Liveness::kUnknown) return s;
  if (l == Liveness::kLives) {
    // A pending state that nobody works on any more: its controller was killed mid-way.
    if (pending && write_status(VEMO_SERVICE_RUNNING) == 0) s.status = VEMO_SERVICE_RUNNING;
    return s;
  }
  // Running without a pid file stays as it is; a pid file that holds no pid names no process.
  if (!present && !pending) return s;
  (void)write_status(VEMO_SERVICE_STOPPED);
  write_pid(0);
  return {VEMO_SERVICE_STOPPED, -1};
}

ServiceState ServiceDir::sync_status() const noexcept {
  if (locked()) return settle_status(); // the caller's lock: read and rewrite in one pass
  ServiceState s{read_status(), -1};
  const bool pending = is_pending_state(s.status);
  if (!pending && !is_live_state(s.status)) return s;
  if (!pending) {
    bool present = false;
    s.pid = read_pid(&present);
    if (s.pid <= 0 && !present) return s;
    if (s.pid > 0 && recorded_process_lives(s.pid) != Liveness::kGone) return s;
  }
  // The store is rewritten under the lock only, read again once it is held: a controller may
  // have recorded a new process meanwhile. While another holds it, a pending state is that
  // controller at work, and a vanished process is reported without a write.
  if (!try_lock()) return pending ? s : ServiceState{VEMO_SERVICE_STOPPED, -1};
  s = settle_status();
  unlock();
  return s;
}

} // namespace vemo
