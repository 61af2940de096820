// Process-wide state of the supervised run.
#pragma once

#include <atomic>

namespace vemo {

// Set by a stop request, cleared at the start of every run and by vemo_plat_init.
extern std::atomic<int> g_sup_stop;

} // namespace vemo
