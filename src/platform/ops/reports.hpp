// The two JSON reports, with the document allocator as a parameter so that tests can make
// the document run out of memory.
#pragma once

#include <cstddef>

#include <yyjson.h>

namespace vemo {

// The service list into out (capacity bytes); alc null means the default allocator. needed,
// when not null, gets the size the document takes with its NUL (also when it did not fit), or
// 0 when no document was made.
int list_json(const yyjson_alc* alc, char* out, std::size_t capacity,
              std::size_t* needed = nullptr) noexcept;

// The configuration of one service into out, as list_json.
int config_json(const yyjson_alc* alc, const char* name, char* out, std::size_t capacity,
                std::size_t* needed = nullptr) noexcept;

} // namespace vemo
