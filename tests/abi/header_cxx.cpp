// The public header compiles alone as C++20, with noexcept declarations.
#include <vemo/vemo.h>

static_assert(noexcept(vemo_version()), "entry points are noexcept in C++");
