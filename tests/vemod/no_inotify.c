/* Preloaded into vemod by the Fallback suite: a system without inotify, so that vemod has to
 * look at the store once a second. */
#include <errno.h>

int inotify_init1(int flags);

int inotify_init1(int flags) {
  (void)flags;
  errno = ENOSYS;
  return -1;
}
