// The per-thread state of the library, allocated on a thread's first use.
#include "core/thread_state.hpp"

#include <cstdlib>

namespace vemo {
namespace {

ThreadState g_spare; // handed out only when a thread's own state cannot be allocated

// Frees the thread's state when the thread ends. Default TLS model: the library must stay
// loadable with dlopen.
struct ThreadStateOwner {
  ThreadState* state = nullptr;
  ThreadStateOwner() noexcept = default;
  ThreadStateOwner(const ThreadStateOwner&) = delete;
  ThreadStateOwner& operator=(const ThreadStateOwner&) = delete;
  ~ThreadStateOwner() {
    if (state != &g_spare) std::free(state); // NOLINT(cppcoreguidelines-no-malloc)
    state = nullptr;
  }
};

thread_local ThreadStateOwner t_owner;

} // namespace

ThreadState& thread_state() noexcept {
  ThreadState*& s = t_owner.state;
  if (s == nullptr) {
    // calloc: the buffers start zero-filled, as a thread first sees them.
    s = static_cast<ThreadState*>(std::calloc(1, sizeof(ThreadState))); // NOLINT
    if (s == nullptr) s = &g_spare;
  }
  return *s;
}

ThreadState* existing_thread_state() noexcept { return t_owner.state; }

} // namespace vemo
