/* The public header compiles alone as C99. */
#include <vemo/vemo.h>

int vemo_header_c_probe(void);
int vemo_header_c_probe(void) { return VEMO_VERSION_MAJOR; }
