/* Built with pkg-config against the packaged libvemo: drives the installed library on a
 * scratch store (argv[1]) through install, the list report and removal. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vemo/vemo.h>

static int fail(const char* what) {
  fprintf(stderr, "consumer: %s: %s\n", what, vemo_last_error());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (setenv("VALDORIN_VEMO_MOCK_DIR", argv[1], 1) != 0) return 2;
  if (strcmp(vemo_version(), VEMO_VERSION_STRING) != 0) return fail("version");
  if (vemo_init() != 0) return fail("init");
  if (vemo_service_install("packaged", "/bin/true", NULL, NULL, NULL, VEMO_START_MANUAL) != 0)
    return fail("install");
  if (strstr(vemo_service_list_json(), "\"name\":\"packaged\"") == NULL) return fail("list");
  if (vemo_service_status("packaged") != VEMO_SERVICE_STOPPED) return fail("status");
  if (vemo_service_remove("packaged", 0) != 0) return fail("remove");
  vemo_cleanup();
  printf("consumer: libvemo %s from the package\n", vemo_version());
  return 0;
}
