/* Loads libvemo.so with dlopen, as an FFI host would, and uses it from two threads: each
 * thread must see its own error message and buffers. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Looks up five entry points by name in the library given as the first argument, then runs two
   threads that set and read back messages and buffers at the same time. main fills the static
   function pointers before it creates the threads, so the workers can read them without a lock. A
   worker returns its first mismatch as a string and NULL when all went well, and main turns the
   two results into the exit code. */
typedef const char* (*str_fn)(void);
typedef void (*seterr_fn)(const char*, ...);
typedef char* (*buf_fn)(size_t*);
typedef int (*remove_fn)(const char*, int);

static str_fn p_last_error;
static seterr_fn p_set_error;
static buf_fn p_tls_buf;
static remove_fn p_remove;

static void* worker(void* arg) {
  const char* tag = arg;
  for (int i = 0; i < 1000; i++) {
    p_set_error("%s %d", tag, i);
    char expected[64];
    snprintf(expected, sizeof expected, "%s %d", tag, i);
    if (strcmp(p_last_error(), expected) != 0) return "message mixed between threads";
    size_t size = 0;
    char* buf = p_tls_buf(&size);
    if (size != 4096) return "wrong buffer size";
    snprintf(buf, size, "%s", tag);
    if (strcmp(buf, tag) != 0) return "buffer mixed between threads";
  }
  /* Nothing in this program initialises the library, so the call has to be refused, and the
     refusal must land in this thread's own message. */
  if (p_remove("x", 0) != -1 || strcmp(p_last_error(), "library not initialized") != 0)
    return "front entry point did not refuse before init";
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* ISO C defines no direct conversion from the void* of dlsym to a function pointer, so each
     lookup goes through an integer first. */
  str_fn version = (str_fn)(size_t)dlsym(lib, "vemo_version");
  p_last_error = (str_fn)(size_t)dlsym(lib, "vemo_last_error");
  p_set_error = (seterr_fn)(size_t)dlsym(lib, "vemo_set_error");
  p_tls_buf = (buf_fn)(size_t)dlsym(lib, "vemo_tls_buf");
  p_remove = (remove_fn)(size_t)dlsym(lib, "vemo_service_remove");
  if (!version || !p_last_error || !p_set_error || !p_tls_buf || !p_remove) {
    fprintf(stderr, "missing symbol\n");
    return 1;
  }
  if (strcmp(version(), "1.8.0") != 0) return 1;
  pthread_t a, b;
  void *ra, *rb;
  pthread_create(&a, NULL, worker, "alpha");
  pthread_create(&b, NULL, worker, "beta");
  pthread_join(a, &ra);
  pthread_join(b, &rb);
  if (ra || rb) {
    fprintf(stderr, "%s\n", ra ? (char*)ra : (char*)rb);
    return 1;
  }
  /* Both workers are joined by now; unloading earlier could unmap code that a thread is still
     running. */
  if (dlclose(lib) != 0) return 1;
  puts("dlopen host: ok");
  return 0;
}
