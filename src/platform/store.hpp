// The store's file primitives and state helpers: every read and write of a store file goes
// through here.
#pragma once

#include <cstddef>

namespace vemo {

// Reads at most size - 1 bytes, NUL-terminates and strips trailing CR and LF. -1 without a
// message when buf is null, size is 0 or the file cannot be opened.
int read_file(const char* path, char* buf, std::size_t size) noexcept;

// Replaces the file's content with text (null: empty) atomically: the text goes to a
// dot-named temporary beside it, which is then renamed over the file. -1 with
// "cannot write %s: %s" when any step fails; the file then keeps its old content.
int write_file(const char* path, const char* text) noexcept;

// 0 when path is a directory or has been created (mode 0755, one level); -1 with a message.
int ensure_dir(const char* path) noexcept;
// As ensure_dir; *created tells whether this call made the directory.
int ensure_dir(const char* path, bool* created) noexcept;

// Creates every missing ancestor directory of a file path, ignoring failures.
void ensure_parent_dir(const char* path) noexcept;

// Deletes path and everything below it, never following a symbolic link. -1 only when the
// top-level directory cannot be opened.
int rm_tree(const char* path) noexcept;

// 1 when <root>/<name> is a directory (links followed), else 0.
int service_exists(const char* name) noexcept;

// The checks that open every operation on one service: a root is set, the name follows the
// rule, and the service directory exists ("service not found: %s").
[[nodiscard]] bool require_service(const char* name) noexcept;

// Replaces <root>/<name>/<file_name> with text, as write_file does.
int write_service_file(const char* name, const char* file_name, const char* text) noexcept;

int write_status(const char* name, int status) noexcept;
// The stored status, or -1 when the status file cannot be read.
int read_status(const char* name) noexcept;
// The recorded pid, or -1 when there is none.
int read_pid(const char* name) noexcept;
// Records pid, or removes the pid file when pid is 0 or less.
void write_pid(const char* name, int pid) noexcept;

// True when path itself (not a link to it) is a directory owned by the effective user.
[[nodiscard]] bool is_own_directory(const char* path) noexcept;

// True when a process with this pid exists (a zombie or another user's process included).
[[nodiscard]] bool process_exists(int pid) noexcept;

// Turns a stored RUNNING or PAUSED whose process has gone into STOPPED; returns the status.
int sync_running_status(const char* name) noexcept;

} // namespace vemo
