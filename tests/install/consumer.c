/* Links against the installed libvemo and calls it. */
#include <stdio.h>
#include <string.h>

#include <vemo/vemo.h>

int main(void) {
  if (strcmp(vemo_version(), VEMO_VERSION_STRING) != 0) return 1;
  printf("consumer: vemo %s, %s\n", vemo_version(), vemo_status_to_string(VEMO_SERVICE_RUNNING));
  return 0;
}
