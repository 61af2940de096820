// The log pump: a service's output copied from its pipes into its logs, rotated by size at line
// boundaries while they grow.
#include "platform/ops/log_pump.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/strings.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/text.hpp"
#include "platform/ops/params.hpp"
#include "platform/ops/service_checks.hpp"
#include "vemo/vemo.h"

namespace vemo {
namespace {

constexpr std::size_t kChunkBytes = 1 << 20; // one read: a whole pipe of 1 MiB
constexpr std::size_t kSmallChunkBytes = 1 << 14;
constexpr int kPipeBytes = 1 << 20;
constexpr std::int64_t kRecheckMs = 1000;   // how often the log's name is compared with the file
constexpr std::int64_t kDiskFullWaitMs = 1000;
constexpr int kLockWaitMs = 1000;
constexpr int kLockPollMs = 10;
constexpr std::size_t kNumberBufSize = 32;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A pipe as big as the system lets us have, so that a writer is stopped less often and each
// read takes more; a pipe that stays smaller only costs more rounds.
void widen_pipe(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (::fcntl(fd, F_SETPIPE_SZ, kPipeBytes) >= 0) return;
  char text[32] = {};
  const UniqueFd max(open_cloexec("/proc/sys/fs/pipe-max-size", O_RDONLY));
  const ssize_t n = max ? ::read(max.get(), text, sizeof text - 1) : -1;
  const long most = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  if (most > 0 && most < kPipeBytes) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(most));
}

// The pump lock of the service: the previous launch's pump may still copy the last of its
// output (a leftover process may still write to it), and the next one waits for it, but no
// longer than kLockWaitMs: a pipe that some orphan keeps open must not hold the new launch's
// output back for good.
UniqueFd take_pump_lock(const ServiceDir& dir) noexcept {
  UniqueFd lock(openat_cloexec(dir.fd(), file::kLogPumpLock, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (!lock) return lock;
  for (int waited = 0; waited < kLockWaitMs; waited += kLockPollMs) {
    if (retry_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0) return lock;
    if (errno != EWOULDBLOCK) break;
    sleep_ms(kLockPollMs);
  }
  return lock; // held or not, the copying goes on
}

// What the pump reads of the service.
struct PumpSettings {
  char out[kPathSize] = {};
  char err[kPathSize] = {};
  bool rotate = false;
  std::uint64_t limit = 0;
};

void read_pump_settings(const ServiceDir& dir, PumpSettings& s) noexcept {
  (void)dir.read_param(param::kAppStdout, s.out);
  (void)dir.read_param(param::kAppStderr, s.err);
  int files = kDefaultRotateFiles;
  std::uint64_t bytes = kDefaultRotateBytes;
  char number[kNumberBufSize];
  if (dir.read_param(param::kAppRotateFiles, number)) files = parse_int(number);
  if (dir.read_param(param::kAppRotateBytes, number)) bytes = parse_u64(number);
  s.rotate = files != 0 && bytes != 0;
  s.limit = bytes;
}

} // namespace

std::size_t bytes_before_rotation(const char* data, std::size_t n, std::uint64_t size,
                                  std::uint64_t limit) noexcept {
  // The file reaches the limit with the byte at index room - 1; the line that byte is in is the
  // last one the file takes.
  const std::uint64_t room = size >= limit ? 0 : limit - size;
  if (room > n) return n;
  const std::size_t from = room == 0 ? 0 : static_cast<std::size_t>(room - 1);
  if (const void* nl = std::memchr(data + from, '\n', n - from))
    return static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
  const std::uint64_t cap = saturating_add(limit, kLongestLogLine);
  if (saturating_add(size, n) < cap) return n;
  return size >= cap ? 0 : static_cast<std::size_t>(cap - size);
}

bool PumpLog::open(const char* path, int fallback_fd, bool rotate, std::uint64_t limit) noexcept {
  fallback_ = fallback_fd;
  rotate_ = rotate;
  limit_ = limit;
  if (missing(path)) return true;
  if (!copy_truncated(path_, path)) return true; // as a start finds it: no log
  const LogOutcome r = place_.open_dir(path_, true);
  if (r == LogOutcome::kRefused) fail_with_refusal();
  if (r == LogOutcome::kOpen) reopen();
  return !failed_;
}

void PumpLog::fail_with_refusal() noexcept {
  if (!failed_) place_.report();
  failed_ = true;
}

void PumpLog::fail(int err) noexcept {
  if (!failed_) {
    const ErrnoText t(err);
    set_error(VEMO_ERR_SYSTEM, "cannot write log %s: %s", path_, t.text);
  }
  failed_ = true;
}

void PumpLog::reopen() noexcept {
  file_.reset();
  regular_ = false;
  const LogOutcome r = place_.open_file(file_);
  if (r == LogOutcome::kRefused) fail_with_refusal();
  struct stat st {};
  if (r != LogOutcome::kOpen || ::fstat(file_.get(), &st) != 0) {
    file_.reset(); // the output goes to the caller's stream, as a start would send it
    return;
  }
  regular_ = S_ISREG(st.st_mode);
  size_ = static_cast<std::uint64_t>(st.st_size);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  checked_ms_ = monotonic_ms();
}

bool PumpLog::rotation_held() const noexcept {
  return held_second_ != 0 && std::time(nullptr) == held_second_;
}

void PumpLog::rotate() noexcept {
  // Every rotated name of this second may be taken (a tiny AppRotateBytes): the next try comes
  // in the next second, not at every line.
  if (rotation_held()) return;
  held_second_ = 0;
  if (!rotate_log(place_)) {
    held_second_ = std::time(nullptr);
    return;
  }
  reopen();
}

// The log's name may have been rotated, removed or truncated by someone else (a host's
// rotation of its own): the file is compared with the name now and then and reopened when the
// name is another's, so that the output follows the name.
void PumpLog::recheck() noexcept {
  const std::int64_t now = monotonic_ms();
  if (place_.dir_fd() < 0 || now - checked_ms_ < kRecheckMs) return;
  checked_ms_ = now;
  struct stat named {};
  struct stat open {};
  if (!file_ || ::fstatat(place_.dir_fd(), place_.name(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != dev_ || named.st_ino != ino_) {
    reopen();
    return;
  }
  if (::fstat(file_.get(), &open) == 0) size_ = static_cast<std::uint64_t>(open.st_size);
}

void PumpLog::write_all(const char* data, std::size_t n) noexcept {
  const bool to_log = static_cast<bool>(file_);
  const int fd = to_log ? file_.get() : fallback_;
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      if (to_log) size_ += static_cast<std::uint64_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    const int e = w < 0 ? errno : EIO;
    if (!to_log) return; // a caller's stream that has gone (vemod's, killed) takes nothing
    // A full disk is waited out: the pipe then holds the program back, and nothing is lost.
    fail(e);
    if (e != ENOSPC && e != EDQUOT) return;
    sleep_ms(kDiskFullWaitMs);
  }
}

void PumpLog::put(const char* data, std::size_t n) noexcept {
  recheck();
  while (n > 0) {
    const bool rotating = rotate_ && regular_ && file_;
    std::size_t take = n;
    if (rotating && !rotation_held()) take = bytes_before_rotation(data, n, size_, limit_);
    if (take == 0) { // a line without end has reached its longest: cut here
      rotate();
      if (file_ && !rotation_held()) continue; // the new file takes it
      take = n;
    }
    write_all(data, take);
    const bool at_line_end = data[take - 1] == '\n';
    data += take;
    n -= take;
    if (rotating && size_ >= limit_ &&
        (at_line_end || size_ >= saturating_add(limit_, kLongestLogLine)))
      rotate();
  }
}

int pump_logs(const char* service_name, int stdout_fd, int stderr_fd) noexcept {
  widen_pipe(stdout_fd);
  widen_pipe(stderr_fd);
  PumpSettings settings;
  ServiceDir dir;
  UniqueFd lock;
  bool ok = open_service(dir, service_name);
  if (ok) {
    read_pump_settings(dir, settings);
    lock = take_pump_lock(dir);
  }
  // Both streams into one log, in the order they are read, when both name the same file.
  const bool shared = stdout_fd >= 0 && stderr_fd >= 0 && settings.out[0] != '\0' &&
                      std::strcmp(settings.out, settings.err) == 0;
  PumpLog out;
  PumpLog err;
  if (stdout_fd >= 0) (void)out.open(settings.out, STDOUT_FILENO, settings.rotate, settings.limit);
  if (stderr_fd >= 0 && !shared)
    (void)err.open(settings.err, STDERR_FILENO, settings.rotate, settings.limit);
  PumpLog* const logs[2] = {&out, shared ? &out : &err};

  // Without memory for the big block the copy still goes on, in small ones: a pipe left
  // undrained would stop the program.
  std::unique_ptr<char[]> big(new (std::nothrow) char[kChunkBytes]);
  char small[kSmallChunkBytes];
  char* const buf = big ? big.get() : small;
  const std::size_t chunk = big ? kChunkBytes : sizeof small;
  pollfd fds[2] = {{.fd = stdout_fd, .events = POLLIN, .revents = 0},
                   {.fd = stderr_fd, .events = POLLIN, .revents = 0}};
  // Copied until both reach end of file: every process that holds a write end has closed it.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Only a lack of memory fails a poll of two valid entries: it is waited out, not given up.
    if (retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) {
      sleep_ms(kLockPollMs);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = retry_eintr([&] { return ::read(fds[i].fd, buf, chunk); });
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        fds[i].fd = -1; // closed by the caller, who owns it
        continue;
      }
      logs[i]->put(buf, static_cast<std::size_t>(n));
    }
  }
  return ok && !out.failed() && !err.failed() ? 0 : -1;
}

} // namespace vemo

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_log_pump(const char* service_name, int stdout_fd, int stderr_fd) noexcept {
  return pump_logs(service_name, stdout_fd, stderr_fd);
}

} // extern "C"
