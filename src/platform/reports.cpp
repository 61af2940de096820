// JSON reports of the store: the service list and the configuration of one service.
#include <yyjson.h>

static_assert(YYJSON_VERSION_HEX >= 0x000C00, "vemo needs the yyjson 0.12 interface");
