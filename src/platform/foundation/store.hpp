// The store's files: the one reader and writer of a file, the service directory handle that
// every operation on a service works through, and the decision of the store root.
#pragma once

#include <cstddef>
#include <span>

#include <sys/types.h>

#include "core/limits.hpp"
#include "platform/foundation/process.hpp"
#include "platform/foundation/sys.hpp"

namespace vemo {

// Reads at most buf.size() - 1 bytes of rel (relative to dirfd), NUL-terminates and strips
// trailing CR and LF. False, with buf untouched, when buf is empty or the file cannot be
// opened; a final link, and a file that is neither the store owner's nor root's, count as a
// file that cannot be opened. A FIFO reads as empty instead of blocking.
[[nodiscard]] bool read_file_at(int dirfd, const char* rel, std::span<char> buf) noexcept;

// Replaces rel's content with text (null: empty) atomically: the text goes to a dot-named
// temporary beside it, which is then renamed over it. 0, or the errno of the step that failed;
// the file then keeps its old content. Sets no message.
[[nodiscard]] int replace_file_at(int dirfd, const char* rel, const char* text) noexcept;

// A fresh temporary name for a file of dirfd's directory, as replace_file_at draws them, into
// out; false when it does not fit.
[[nodiscard]] bool draw_temp_name(std::span<char> out) noexcept;

// Removes the temporaries in the directory rel (relative to dirfd) that writers killed mid-write
// have left: those a minute old or more whose writer's pid is gone here.
void sweep_stale_temps(int dirfd, const char* rel) noexcept;

// Deletes rel (relative to dirfd) and everything below it, never following a symbolic link: a
// link goes, its target stays. -1 when rel is still there afterwards (it could not be
// opened, or something below it could not be deleted or was added meanwhile).
int rm_tree_at(int dirfd, const char* rel) noexcept;

// The same primitives by path, relative to the working directory.
int read_file(const char* path, char* buf, std::size_t size) noexcept;
// -1 with "cannot write %s: %s" when any step fails.
int write_file(const char* path, const char* text) noexcept;
int rm_tree(const char* path) noexcept;

// 0 when path is a directory or has been created (mode 0755, one level); -1 with a message.
int ensure_dir(const char* path) noexcept;
// As ensure_dir; *created tells whether this call made the directory.
int ensure_dir(const char* path, bool* created) noexcept;

// True when path itself (not a link to it) is a directory owned by the effective user.
[[nodiscard]] bool is_own_directory(const char* path) noexcept;

// Decides the store root from VALDORIN_VEMO_MOCK_DIR (the default root when it is unset or
// empty), creates it when missing and opens it. -1 with the reason, and no root set, when it
// is refused.
int init_store_root() noexcept;

// What the identity recorded beside a pid file says of the process that has the pid now.
enum class Recorded {
  kConfirmed, // the identity is recorded and the process has it
  kAssumed,   // no identity to compare (an older record, or /proc hides it); the pid exists
  kOther,     // the pid names another process now, or none
  kForeign,   // recorded in another PID namespace: the pid means nothing here
};

// What a service's status and pid files say, reconciled with the process table.
struct ServiceState {
  int status; // -1 when the status file cannot be read
  int pid;    // the recorded pid when the status says running or paused; -1 otherwise
};

// One service directory, open for the length of one operation: every file of the operation is
// opened relative to it, so the directory is looked up once and no path is built but for a
// message.
inline constexpr std::size_t kStagedNameSize = 64;

class ServiceDir {
public:
  ServiceDir() noexcept = default;

  // Opens <root>/<name> (a link to a directory counts); false with "service not found: NAME"
  // when it is no directory. A directory (or its params directory) that is neither the store
  // owner's nor root's, or that its group or others may write, is refused: whoever could
  // change it could have us run their program. The name must have passed check_service_name.
  [[nodiscard]] bool open(const char* name) noexcept;
  // The same without a message.
  [[nodiscard]] bool open_quietly(const char* name) noexcept;
  // After open_quietly failed: whether it refused a directory it found, and the message why.
  [[nodiscard]] bool distrusted() const noexcept { return distrusted_ != nullptr; }
  void report_distrust() const noexcept;
  // Creates a new service out of sight: a dot-named directory of the root, with its params
  // directory, that messages still show as <root>/<name>; -1 with a message.
  int create_staged(const char* name) noexcept;
  // Renames the staged directory to <root>/<name>, never over an existing one ("service
  // already exists: NAME"); -1 with a message.
  int publish_staged() noexcept;
  // Deletes what create_staged made, when publish_staged has not moved it into place.
  void discard_staged() noexcept;
  // Renames <root>/<name> out of sight (a dot-named directory of the root) and deletes it
  // there, so that nothing looks up a half-deleted service; -1 when anything of it remains.
  int remove_whole() noexcept;

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  // Takes the service's lock, waiting for it, until this handle is closed or unlock is
  // called; -1 with "cannot lock <path>: REASON". Locks of two handles exclude each other,
  // also in one process. The wait is bounded, and there is none for a lock that a process of
  // another user holds; the message names the holder where the kernel tells.
  int lock() const noexcept;
  // The same without waiting and without a message: false when another holds the lock.
  [[nodiscard]] bool try_lock() const noexcept;
  void unlock() const noexcept { lock_.reset(); }
  // Hands the held lock's descriptor to the caller, who holds the lock with it from now on.
  [[nodiscard]] int release_lock() const noexcept { return lock_.release(); }
  // Takes back a descriptor of this directory's lock that release_lock handed out; false (and
  // fd left alone) when fd is no lock of this directory.
  [[nodiscard]] bool adopt_lock(int fd) const noexcept;
  [[nodiscard]] bool locked() const noexcept { return static_cast<bool>(lock_); }
  [[nodiscard]] const char* name() const noexcept { return name_; }

  // rel is a file of the directory or "params/NAME"; see read_file_at.
  [[nodiscard]] bool read(const char* rel, std::span<char> buf) const noexcept;
  // Replaces rel as replace_file_at does; -1 with "cannot write <root>/<name>/<rel>: REASON".
  int write(const char* rel, const char* text) const noexcept;
  // Sets that message for a write of rel that failed elsewhere with err; returns -1.
  int report_write_failure(const char* rel, int err) const noexcept;
  // The decimal value of rel, or -1 when it cannot be read.
  [[nodiscard]] int read_number(const char* rel) const noexcept;

  // "params/<param>" into rel; false with "path too long: PATH" when it would be cut.
  [[nodiscard]] bool param_path(const char* param, std::span<char, kPathSize> rel) const noexcept;
  // The parameter file params/<param>, without testing the name; a name too long for a path
  // counts as not set.
  [[nodiscard]] bool read_param(const char* param, std::span<char> buf) const noexcept;
  // Re-creates params/ when missing, then writes the parameter; -1 with a message.
  int write_param(const char* param, const char* value) const noexcept;
  // Creates params/ when missing; -1 with a message.
  int ensure_params_dir() const noexcept;

  [[nodiscard]] int read_status() const noexcept;
  // The pid file's number, or -1 when it holds anything but a plain positive decimal. present
  // tells a file that is missing from one that holds no pid.
  [[nodiscard]] int read_pid(bool* present = nullptr) const noexcept;
  // Whether pid is still the process that the pid file recorded, by the identity recorded
  // beside it.
  [[nodiscard]] Recorded recorded_as(int pid) const noexcept;
  int write_status(int status) const noexcept;
  // Records pid with its identity, or removes both (and a dispatched program's pid) when pid
  // is 0 or less; -1 with "cannot write <path>: REASON" when the pid file cannot be written.
  int write_pid(int pid) const noexcept;
  // Turns a stored RUNNING or PAUSED whose process has gone into STOPPED, and settles a
  // START_PENDING or STOP_PENDING that no controller works on any more (nobody holds the
  // lock): RUNNING when its recorded process lives, STOPPED otherwise. A pid file that holds
  // no plain pid names no process. The store is rewritten under the lock (held already, or
  // taken without waiting); while another holds it, the state is reported as the process table
  // shows it and left for that one to write. A process recorded in another PID namespace is
  // reported as recorded, and nothing is written.
  [[nodiscard]] ServiceState sync_status() const noexcept;

private:
  enum class Liveness { kLives, kGone, kUnknown };
  [[nodiscard]] Liveness recorded_process_lives(int pid) const noexcept;
  // recorded_as with what /proc showed of pid (null: nothing).
  [[nodiscard]] Recorded compare_recorded(int pid, const ProcStat* seen) const noexcept;
  // sync_status's writes, for a caller that holds the lock.
  [[nodiscard]] ServiceState settle_status() const noexcept;
  int open_lock(int wait_ms, int* holder) const noexcept;

  UniqueFd fd_;
  mutable UniqueFd lock_; // the lock is no part of the directory's state
  char staged_[kStagedNameSize] = "";
  const char* name_ = nullptr;
  const char* distrusted_ = nullptr; // "" (the directory) or "params", when refused
  uid_t distrusted_uid_ = 0;
  mode_t distrusted_mode_ = 0;
};

} // namespace vemo
