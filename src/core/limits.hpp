// Fixed sizes of the store's paths and of the per-thread buffers, tied to the public header.
#pragma once

#include <cstddef>

#include "vemo/vemo.h"

namespace vemo {

inline constexpr std::size_t kPathSize = 1024;      // every store path; cut at 1023 bytes
inline constexpr std::size_t kJsonBufSize = 65536;  // per-thread JSON result
inline constexpr std::size_t kStringBufSize = 4096; // per-thread string result
inline constexpr std::size_t kErrorBufSize = 512;   // per-thread error message

static_assert(kJsonBufSize == VEMO_JSON_BUF_SIZE, "the header promises this JSON buffer size");
static_assert(kStringBufSize == VEMO_STRING_BUF_SIZE, "the header promises this string size");
static_assert(kErrorBufSize == VEMO_ERROR_BUF_SIZE, "the header promises this message size");

} // namespace vemo
