// Fixed sizes of the store's paths and of the per-thread buffers.
#pragma once

#include <cstddef>

namespace vemo {

inline constexpr std::size_t kPathSize = 1024;      // every store path; cut at 1023 bytes
inline constexpr std::size_t kJsonBufSize = 65536;  // per-thread JSON result
inline constexpr std::size_t kStringBufSize = 4096; // per-thread string result
inline constexpr std::size_t kErrorBufSize = 512;   // per-thread error message

} // namespace vemo
