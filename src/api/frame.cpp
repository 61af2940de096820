// vemo_init and vemo_cleanup, the version, status names and the per-thread result buffers.
#include <atomic>

#include "api/checks.hpp"
#include "core/thread_state.hpp"

namespace vemo::api {

// Atomic only so that a host that breaks the init-before-threads rule gets no data race;
// relaxed order is all the flag needs.
std::atomic<int> g_inited{0};

namespace {

constexpr const char* kStatusNames[8] = {
    "UNKNOWN",         "SERVICE_STOPPED",          "SERVICE_START_PENDING", "SERVICE_STOP_PENDING",
    "SERVICE_RUNNING", "SERVICE_CONTINUE_PENDING", "SERVICE_PAUSE_PENDING", "SERVICE_PAUSED",
};

} // namespace
} // namespace vemo::api

using namespace vemo;

extern "C" {

VEMO_API int vemo_init(void) noexcept {
  clear_error();
  if (api::g_inited.load(std::memory_order_relaxed) != 0) return 0;
  if (vemo_plat_init() != 0) return -1;
  api::g_inited.store(1, std::memory_order_relaxed);
  return 0;
}

VEMO_API void vemo_cleanup(void) noexcept {
  if (api::g_inited.load(std::memory_order_relaxed) == 0) return;
  vemo_plat_cleanup();
  api::g_inited.store(0, std::memory_order_relaxed);
  clear_error();
}

VEMO_API const char* vemo_version(void) noexcept { return VEMO_VERSION_STRING; }

VEMO_API char* vemo_tls_buf(size_t* size_out) noexcept {
  ThreadState& s = thread_state();
  if (size_out != nullptr) *size_out = sizeof s.text;
  return s.text;
}

VEMO_API char* vemo_tls_json_buf(size_t* size_out) noexcept {
  ThreadState& s = thread_state();
  if (size_out != nullptr) *size_out = sizeof s.json;
  return s.json;
}

VEMO_API const char* vemo_status_to_string(int status) noexcept {
  const auto index = static_cast<unsigned>(status); // negative codes fall outside the table
  return index < 8 ? api::kStatusNames[index] : api::kStatusNames[0];
}

} // extern "C"
