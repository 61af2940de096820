/* Installs a service in the store, sets and reads its parameters, and removes it, saying what
 * it does at each step. The store is the default one unless VALDORIN_VEMO_MOCK_DIR is set. */
#include <stdio.h>
#include <stdlib.h>

#include <vemo/vemo.h>

/* Ends the program with status 1 on any non-zero result, so callers continue only after success.
   The call is evaluated as the argument, so the error message read here is still its own. */
static int check(int rc, const char* what) {
  if (rc != 0) {
    fprintf(stderr, "registry_demo: %s failed: %s\n", what, vemo_last_error());
    exit(1);
  }
  return rc;
}

int main(void) {
  const char* name = "vemo-demo";
  const char* root = getenv("VALDORIN_VEMO_MOCK_DIR");
  /* An empty variable counts as unset here, so both show the default path. */
  printf("vemo %s, store %s\n", vemo_version(),
         root != NULL && root[0] != '\0' ? root : "/tmp/valdorin_vemo_mock (default)");
  check(vemo_init(), "vemo_init");

  /* A demo left behind by an interrupted run is removed first. */
  if (vemo_service_remove(name, 1) == 0) printf("removed an earlier %s\n", name);

  printf("installing %s (/bin/sleep 30, start type 3 = Manual)\n", name);
  check(vemo_service_install(name, "/bin/sleep", "30", "Vemo demo", "A service that sleeps", 3),
        "install");

  const char* defaults[] = {"Application", "AppParameters", "AppThrottle", "AppRotateFiles",
                            "AppRotateBytes"};
  printf("default parameters written at installation:\n");
  /* One read per printf: each result lies in the same per-thread buffer, which the next read
     overwrites. */
  for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; i++)
    printf("  %-16s = \"%s\"\n", defaults[i], vemo_service_get_param(name, defaults[i]));

  printf("setting AppStdout and AppThrottle\n");
  check(vemo_service_set_param(name, "AppStdout", "/tmp/vemo-demo.log"), "set AppStdout");
  check(vemo_service_set_param(name, "AppThrottle", "250"), "set AppThrottle");
  printf("  AppStdout   = \"%s\"\n", vemo_service_get_param(name, "AppStdout"));
  printf("  AppThrottle = \"%s\"\n", vemo_service_get_param(name, "AppThrottle"));

  printf("resetting AppStdout\n");
  check(vemo_service_reset_param(name, "AppStdout"), "reset AppStdout");
  /* Read in a statement of its own because C leaves the order of argument evaluation open: within
     one printf, vemo_last_error could run before the read that sets its message. */
  const char* value = vemo_service_get_param(name, "AppStdout");
  printf("  AppStdout   = \"%s\" (%s)\n", value, vemo_last_error());

  printf("a parameter name with a blank is refused: ");
  /* Failure is the expected outcome here, so check, which would exit, is not used. */
  if (vemo_service_set_param(name, "bad name", "x") != 0) printf("%s\n", vemo_last_error());

  printf("removing %s\n", name);
  /* Force is 0 because the service was never started, so no recorded process stands in the way. */
  check(vemo_service_remove(name, 0), "remove");
  printf("a second removal fails: ");
  if (vemo_service_remove(name, 0) != 0) printf("%s\n", vemo_last_error());

  /* Resets the library only; the store directory stays on disk. */
  vemo_cleanup();
  printf("done\n");
  return 0;
}
