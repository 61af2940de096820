// Deciding the store root, and the back end's share of the library's lifecycle.
#include "platform/foundation/store.hpp"
#include "platform/ops/supervisor.hpp"
#include "vemo/vemo.h"

using namespace vemo;

extern "C" {

VEMO_API int vemo_plat_init(void) noexcept {
  if (init_store_root() != 0) return -1;
  g_sup_stop.store(0);
  return 0;
}

VEMO_API void vemo_plat_cleanup(void) noexcept {}

} // extern "C"
