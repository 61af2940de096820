/* The public header compiles alone as C99, and the supervisor record has the layout that
 * callers in other languages rely on. */
#include <vemo/vemo.h>

/* C99 has no _Static_assert: a negative array size stops the build instead. */
#define VEMO_PIN(name, cond) typedef char vemo_pin_##name[(cond) ? 1 : -1]
#define VEMO_AT(field) offsetof(vemo_supervisor_config, field)

VEMO_PIN(exe_path_first, VEMO_AT(exe_path) == 0);
VEMO_PIN(args, VEMO_AT(args) == 1 * sizeof(const char*));
VEMO_PIN(work_dir, VEMO_AT(work_dir) == 2 * sizeof(const char*));
VEMO_PIN(stdout_path, VEMO_AT(stdout_path) == 3 * sizeof(const char*));
VEMO_PIN(stderr_path, VEMO_AT(stderr_path) == 4 * sizeof(const char*));
VEMO_PIN(env_extra, VEMO_AT(env_extra) == 5 * sizeof(const char*));
VEMO_PIN(restart_on_exit, VEMO_AT(restart_on_exit) == 6 * sizeof(const char*));
VEMO_PIN(throttle_ms, VEMO_AT(throttle_ms) == VEMO_AT(restart_on_exit) + 4);
VEMO_PIN(rotate_files, VEMO_AT(rotate_files) == VEMO_AT(throttle_ms) + 4);
VEMO_PIN(rotate_bytes_after, VEMO_AT(rotate_bytes) > VEMO_AT(rotate_files));
VEMO_PIN(rotate_bytes_aligned, VEMO_AT(rotate_bytes) % sizeof(uint64_t) == 0);
VEMO_PIN(stop_timeout_ms, VEMO_AT(stop_timeout_ms) == VEMO_AT(rotate_bytes) + 8);
VEMO_PIN(int32, sizeof(int) == 4);
VEMO_PIN(uint64, sizeof(((vemo_supervisor_config*)0)->rotate_bytes) == 8);
#if UINTPTR_MAX == 0xffffffffffffffffu
/* On 64-bit systems: six pointers, three ints, 4 bytes of padding, the size, an int. */
VEMO_PIN(lp64_rotate_bytes, VEMO_AT(rotate_bytes) == 64);
VEMO_PIN(lp64_stop_timeout_ms, VEMO_AT(stop_timeout_ms) == 72);
VEMO_PIN(lp64_size, sizeof(vemo_supervisor_config) == 80);
#endif

int vemo_header_c_probe(void);
int vemo_header_c_probe(void) { return VEMO_VERSION_MAJOR; }
