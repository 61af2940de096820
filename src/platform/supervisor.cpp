// The supervised run: relaunch with back-off, log rotation, stop flag and child pid.
#include "platform/supervisor.hpp"

namespace vemo {

std::atomic<int> g_sup_stop{0};

} // namespace vemo
