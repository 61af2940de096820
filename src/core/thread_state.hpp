// The per-thread state of the library: the error message and its code, and the two result
// buffers. Thread-local storage holds only a pointer; the buffers are allocated, zero-filled,
// on a thread's first use, so that a host's threads that never call the library carry none
// of their 70 KiB (a 16 KiB thread stack would not even have room for them).
#pragma once

#include "core/limits.hpp"

namespace vemo {

struct ThreadState {
  char json[kJsonBufSize];
  char text[kStringBufSize];
  char err[kErrorBufSize];
  int err_code;
};

// The calling thread's state, allocated on first use and valid for the thread's life. Should
// the allocation fail, a process-wide spare is handed out instead, so that no caller ever
// gets a null pointer (threads then share it, as they would share nothing else).
[[nodiscard]] ThreadState& thread_state() noexcept;

// The calling thread's state when it has one already; null otherwise. For readers that must
// not allocate just to find that nothing was ever set.
[[nodiscard]] ThreadState* existing_thread_state() noexcept;

} // namespace vemo
