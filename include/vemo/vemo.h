/* vemo: manage long-running background programs (services) on Linux.
 *
 * The contract, in short:
 * - Call vemo_init once before any other thread uses the library, and vemo_cleanup after
 *   they have stopped. Until vemo_init succeeds, every vemo_service_* call fails with
 *   "library not initialized".
 * - int results: 0 for success, -1 for failure, or a status code where stated.
 * - After a failure, vemo_last_error() holds the reason for the calling thread and
 *   vemo_last_error_code() its kind (VEMO_ERR_*), for programs that must tell failures apart
 *   without reading the text. Check the result, not the message: a successful call can leave
 *   the message of a tolerated inner failure behind.
 * - Text results point into per-thread buffers owned by the library; they stay valid for the
 *   life of the thread and are replaced by the next call on that thread that uses the same
 *   buffer. They are never NULL; after a failure they hold a fixed fallback text.
 * - The library starts no thread and installs no signal handler.
 *
 * The vemo_service_* functions form the front layer: they check their arguments and call
 * the vemo_plat_* back end, which is exported too for callers that manage buffers themselves.
 */
#ifndef VEMO_VEMO_H
#define VEMO_VEMO_H

#include <stddef.h>
#include <stdint.h>

/* The one definition of the version; the build and VEMO_VERSION_STRING ("1.8.0") follow it. */
#define VEMO_VERSION_MAJOR 1
#define VEMO_VERSION_MINOR 8
#define VEMO_VERSION_PATCH 0
#define VEMO_STRINGIFY_(x) #x
#define VEMO_STRINGIFY(x) VEMO_STRINGIFY_(x)
#define VEMO_VERSION_STRING                                                                        \
  VEMO_STRINGIFY(VEMO_VERSION_MAJOR) "." VEMO_STRINGIFY(VEMO_VERSION_MINOR) "." VEMO_STRINGIFY(   \
      VEMO_VERSION_PATCH)

#if defined(__GNUC__)
#define VEMO_API __attribute__((visibility("default")))
#define VEMO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VEMO_API
#define VEMO_PRINTF(fmt, args)
#endif

#if defined(__cplusplus)
#define VEMO_NOEXCEPT noexcept
#define VEMO_BEGIN_DECLS extern "C" {
#define VEMO_END_DECLS }
#else
#define VEMO_NOEXCEPT
#define VEMO_BEGIN_DECLS
#define VEMO_END_DECLS
#endif

/* Sizes of the per-thread buffers, in bytes. */
#define VEMO_JSON_BUF_SIZE 65536
#define VEMO_STRING_BUF_SIZE 4096
#define VEMO_ERROR_BUF_SIZE 512

/* Status codes. 0 and any value outside 1..7 are named "UNKNOWN". */
#define VEMO_SERVICE_STOPPED 1
#define VEMO_SERVICE_START_PENDING 2
#define VEMO_SERVICE_STOP_PENDING 3
#define VEMO_SERVICE_RUNNING 4
#define VEMO_SERVICE_CONTINUE_PENDING 5
#define VEMO_SERVICE_PAUSE_PENDING 6
#define VEMO_SERVICE_PAUSED 7

/* Kinds of failure, as vemo_last_error_code reports them beside the message. */
#define VEMO_ERR_NONE 0             /* no message is set */
#define VEMO_ERR_INVALID_ARGUMENT 1 /* a required argument is missing, or a name or value refused */
#define VEMO_ERR_NOT_INITIALIZED 2  /* vemo_init has not run, or no store root is set */
#define VEMO_ERR_NOT_FOUND 3        /* no such service */
#define VEMO_ERR_ALREADY_EXISTS 4   /* a service of that name exists */
#define VEMO_ERR_NOT_SET 5          /* the parameter is not set */
#define VEMO_ERR_BUFFER_TOO_SMALL 6 /* the document does not fit the buffer given */
#define VEMO_ERR_WRONG_STATE 7      /* running, not running, not paused, a run already active */
#define VEMO_ERR_ACCESS 8           /* a store root or log that others could change or redirect */
#define VEMO_ERR_BAD_DATA 9         /* stored content cannot be used (text that is not UTF-8) */
#define VEMO_ERR_SYSTEM 10          /* a system call failed; the message carries its reason */
#define VEMO_ERR_OTHER 11           /* set by the caller through vemo_set_error */

/* Start types. */
#define VEMO_START_AUTO 2
#define VEMO_START_MANUAL 3
#define VEMO_START_DISABLED 4

VEMO_BEGIN_DECLS

/* MARK: lifecycle, errors and buffers ------------------------------------------------ */

/* Decides the store root and creates it when missing; 0, or -1 with the reason set.
 * A second call while initialised returns 0 and touches nothing. */
VEMO_API int vemo_init(void) VEMO_NOEXCEPT;
/* Returns the library to the uninitialised state; the store itself is left as it is. */
VEMO_API void vemo_cleanup(void) VEMO_NOEXCEPT;
/* Always "1.8.0". */
VEMO_API const char* vemo_version(void) VEMO_NOEXCEPT;
/* The calling thread's last error message; "" when none was set. Never NULL. */
VEMO_API const char* vemo_last_error(void) VEMO_NOEXCEPT;
/* The kind of the calling thread's last error message (VEMO_ERR_*); VEMO_ERR_NONE when the
 * message is empty. Set and cleared together with the message. */
VEMO_API int vemo_last_error_code(void) VEMO_NOEXCEPT;
/* Formats the calling thread's error message, printf-style, cut to 511 bytes; its code
 * becomes VEMO_ERR_OTHER. */
VEMO_API void vemo_set_error(const char* format, ...) VEMO_NOEXCEPT VEMO_PRINTF(1, 2);
/* Empties the calling thread's error message. */
VEMO_API void vemo_clear_error(void) VEMO_NOEXCEPT;
/* The calling thread's 4096-byte string buffer; its size is stored through size_out
 * when that is not NULL. The content is left as it is. */
VEMO_API char* vemo_tls_buf(size_t* size_out) VEMO_NOEXCEPT;
/* The calling thread's 65536-byte JSON buffer, as vemo_tls_buf. */
VEMO_API char* vemo_tls_json_buf(size_t* size_out) VEMO_NOEXCEPT;
/* The constant name of a status code ("SERVICE_RUNNING"); "UNKNOWN" outside 1..7. */
VEMO_API const char* vemo_status_to_string(int status) VEMO_NOEXCEPT;

/* MARK: registry: installation, removal and parameters ------------------------------ */

/* Installs a service with status 1 and the default parameters; start_type is 2 (Auto),
 * 3 (Manual) or 4 (Disabled). NULL app_args and description mean "", a NULL display_name
 * means the service name. 0, or -1. Nothing is started. */
VEMO_API int vemo_service_install(const char* service_name, const char* exe_path,
                                  const char* app_args, const char* display_name,
                                  const char* description, int start_type) VEMO_NOEXCEPT;
/* Deletes the service directory; a service recorded as running is refused unless force is
 * non-zero, in which case its recorded process gets SIGTERM, then SIGKILL after 200 ms.
 * 0, or -1. */
VEMO_API int vemo_service_remove(const char* service_name, int force) VEMO_NOEXCEPT;
/* Stores a named parameter (NULL value means ""); 0, or -1. */
VEMO_API int vemo_service_set_param(const char* service_name, const char* param_name,
                                    const char* value) VEMO_NOEXCEPT;
/* The parameter's value (at most 4095 bytes) in the thread's string buffer; "" on failure,
 * with the reason ("parameter not set: NAME") in vemo_last_error. Never NULL. */
VEMO_API const char* vemo_service_get_param(const char* service_name,
                                            const char* param_name) VEMO_NOEXCEPT;
/* Deletes a parameter; a parameter that does not exist is no failure. 0, or -1. */
VEMO_API int vemo_service_reset_param(const char* service_name,
                                      const char* param_name) VEMO_NOEXCEPT;

/* MARK: settings: start type, delayed start and recovery ------------------------------
 * Stored and reported only: nothing starts a service by its start type, delays it, or
 * carries out a recovery action. */

/* Stores the start type: 2 (Auto), 3 (Manual) or 4 (Disabled). 0, or -1. */
VEMO_API int vemo_service_set_start_type(const char* service_name, int start_type) VEMO_NOEXCEPT;
/* Stores the delayed-start flag, 0 (off) or 1 (on). 0, or -1. */
VEMO_API int vemo_service_set_delayed_start(const char* service_name, int delayed) VEMO_NOEXCEPT;
/* Stores the recovery actions for the first, second and every later failure (each 0 none,
 * 1 restart, 2 reboot, 3 run command) and the reset period (not negative). 0, or -1. */
VEMO_API int vemo_service_set_recovery(const char* service_name, int first, int second,
                                       int subsequent, int reset_seconds) VEMO_NOEXCEPT;
/* The recovery settings as {"reset_seconds":N,"first":N,"second":N,"subsequent":N} in the
 * thread's JSON buffer (all 0 when never set); "{}" on failure, with the reason in
 * vemo_last_error. Never NULL. */
VEMO_API const char* vemo_service_get_recovery_json(const char* service_name) VEMO_NOEXCEPT;

/* MARK: identity: display name, description, dependencies and account ---------------- */

/* Stores the display name (NULL or "" means the service name) and, unless it is NULL, the
 * description. 0, or -1. */
VEMO_API int vemo_service_set_identity(const char* service_name, const char* display_name,
                                       const char* description) VEMO_NOEXCEPT;
/* Stores the dependency list: one service name per line (LF, or CR LF), empty lines skipped,
 * at most 4095 bytes kept, ending at the last whole line that fits. NULL or "" clears it.
 * 0, or -1. */
VEMO_API int vemo_service_set_dependencies(const char* service_name,
                                           const char* dependencies) VEMO_NOEXCEPT;
/* Stores the account the service is configured for. An account that is neither a well-known
 * one ("LocalSystem", "NT AUTHORITY\NetworkService", "NT AUTHORITY\LocalService",
 * "NT AUTHORITY\SYSTEM", any letter case) nor the current one needs a non-empty password.
 * The password is never stored: only the marker file password_set records that one was
 * given. 0, or -1 ("password required for ACCOUNT"). */
VEMO_API int vemo_service_set_account(const char* service_name, const char* account,
                                      const char* password) VEMO_NOEXCEPT;

/* MARK: reports ------------------------------------------------------------------------
 * Compact JSON documents in the thread's 65536-byte JSON buffer, valid until the thread's
 * next report call. Each reported status is reconciled with the process table first. */

/* Every service as an array of objects (name, display_name, description, start_type,
 * start_name, start_type_known, delayed_auto_start, dependencies, status, status_string).
 * "[]" on failure, with the reason in vemo_last_error ("JSON buffer too small" when the list
 * does not fit: use vemo_plat_list_json with a larger buffer). Never NULL. */
VEMO_API const char* vemo_service_list_json(void) VEMO_NOEXCEPT;
/* One service as an object (name, display_name, description, service_start_name,
 * dependencies, delayed_auto_start, start_type, status, status_string, exe_path,
 * parameters). "{}" on failure, with the reason in vemo_last_error. Never NULL. */
VEMO_API const char* vemo_service_get_config_json(const char* service_name) VEMO_NOEXCEPT;
/* MARK: control: start, stop, restart, pause, continue, status ---------------------- */

/* Launches the service's process (a child of the caller, in a session of its own) and records
 * its pid and status 4; returns at once. A service that runs or is paused is refused with
 * "service already running". The child records its own pid in the store before its program
 * runs, so a caller killed at any moment leaves no process unrecorded. 0, or -1. A program
 * that cannot be run still gives 0: its
 * process ends with exit code 127. A log refused as a link, a FIFO or the like, or as lying in
 * a directory that someone else could change, gives -1 with "cannot open log PATH: REASON",
 * launches nothing and leaves the status as it was. After a success the message may name a
 * missing optional parameter. */
VEMO_API int vemo_service_start(const char* service_name) VEMO_NOEXCEPT;

/* What vemo_service_start_with is asked to do beyond vemo_service_start. The caller sets size
 * to sizeof(vemo_start_options) as it was built with, so that members added later are told
 * apart from members it does not know; every member it does not set must be 0. */
typedef struct vemo_start_options {
  size_t size;
  unsigned int flags; /* VEMO_START_* */
  /* The soft limit of open files (RLIMIT_NOFILE) that the program starts with, set in the child
   * before exec and never above the hard limit; 0 keeps the caller's. A manager that raises its
   * own limit for the many descriptors it holds hands its services the limit they would have
   * had without it. */
  unsigned long long open_files;
  /* Lines NAME=VALUE, one per line, added to the program's environment after the service's
   * AppEnvironmentExtra, as setenv with overwrite would add them (a later line wins); NULL or
   * "" adds none. A manager tells a service where to send its notifications this way. */
  const char* environment;
  /* With ready_fd_number 3 or more, the program gets the caller's descriptor ready_fd as its
   * descriptor ready_fd_number, open across exec; 0 gives none. A manager hands a service the
   * write end of a pipe this way, on which the service writes a line once it is ready. */
  int ready_fd;
  int ready_fd_number;
} vemo_start_options;
#define VEMO_START_PIPE_STDOUT 1u /* the child's standard output goes to a pipe, not AppStdout */
#define VEMO_START_PIPE_STDERR 2u /* the same for standard error and AppStderr */
/* With VEMO_START_PIPE_STDOUT: standard error goes into the same pipe, in the order the program
 * writes the two (as 2>&1 would), and stderr_fd is -1. */
#define VEMO_START_PIPE_MERGED 4u
/* The program runs as the service's stored account rather than as the caller, as
 * vemo_set_start_as_account describes; vemo_set_start_as_account(1) turns it on for every
 * start of the process. */
#define VEMO_START_AS_ACCOUNT 8u

/* What vemo_service_start_with hands back. The caller sets size to sizeof(vemo_start_result);
 * the library fills the members that fit in it. Every descriptor is close-on-exec and the
 * caller's to close. */
typedef struct vemo_start_result {
  size_t size;
  int pid;       /* the process, a child of the caller, recorded in the store */
  int pidfd;     /* a pidfd of it, or -1 when the kernel gives none */
  int stdout_fd; /* the read end of its standard output, with VEMO_START_PIPE_STDOUT; or -1 */
  int stderr_fd; /* the same for standard error */
} vemo_start_result;

/* Starts the service as vemo_service_start does, and hands back its process. Unlike
 * vemo_service_start, a program that cannot be run, or a working directory that cannot be
 * entered, fails the start with the system's reason ("cannot run PROGRAM: REASON", "cannot
 * enter directory DIR: REASON"): the child has ended already and is reaped, the pid file is
 * removed and the status is 1. It applies the service's limits in the child before exec:
 * AppLimitNOFILE, AppLimitNPROC, AppLimitCORE, AppLimitAS and AppLimitCPU (N for soft and hard,
 * SOFT:HARD, "infinity" for any number; AppLimitNOFILE wins over open_files), AppNice (-20..19),
 * AppOOMScoreAdjust (-1000..1000) and AppUMask (octal). A stored value that does not parse fails
 * the start ("cannot start NAME: PARAM is ..."), launching nothing; one the kernel refuses fails
 * it with the kernel's reason ("cannot apply PARAM to PROGRAM: REASON"), as a program that
 * cannot be run does. With VEMO_START_AS_ACCOUNT, or vemo_set_start_as_account on, the program
 * runs as the service's account (a switch that fails: "cannot run PROGRAM as USER: REASON"). options may be NULL (no flags), and result NULL when nothing is
 * wanted back; a size too small for the first members is refused ("options.size is too
 * small", "result.size is too small"). 0, or -1. */
VEMO_API int vemo_service_start_with(const char* service_name, const vemo_start_options* options,
                                     vemo_start_result* result) VEMO_NOEXCEPT;
/* Whether the starts of this process run a service's program as its stored account (non-zero)
 * or as the caller (0, the default): vemo_service_start_with with any flags, and the dispatcher
 * (vemo_service_run_dispatcher, vemoctl run); vemo_service_start always runs it as the caller.
 * With it on, or with VEMO_START_AS_ACCOUNT, and the caller root: "LocalSystem" and
 * "NT AUTHORITY\SYSTEM" (or no account) run as root; "LocalService" and "NetworkService", with or
 * without "NT AUTHORITY", as the Linux user that the store root's file .unprivileged_account
 * names ("nobody" without it); any other account as the Linux user after its last backslash,
 * with that user's uid, primary gid, supplementary groups, and HOME, USER, LOGNAME and SHELL
 * (unless AppEnvironmentExtra sets them). The caller opens the logs before the switch. With the
 * caller not root, the well-known accounts and the caller's own run as the caller, and any other
 * fails the start ("cannot run as ACCOUNT: not permitted"). An account that names no user fails
 * the start ("cannot run as ACCOUNT: no user named USER"); a failed start launches nothing. No
 * password is needed or used. Usable before vemo_init; leaves the error message alone. */
VEMO_API void vemo_set_start_as_account(int on) VEMO_NOEXCEPT;
/* Copies a service's output from the read ends of its pipes (as vemo_service_start_with hands
 * them back; -1 for a stream without one) into its logs, AppStdout and AppStderr, until both
 * reach end of file: until the program and everything that inherited its output have closed
 * them. The logs are opened by the rules of a start's (a refused one sends its stream to the
 * caller's own, as a log that cannot be opened does) and kept open; with AppRotateFiles not 0
 * a log that reaches AppRotateBytes is renamed at the end of the line that made it reach that
 * size, with the supervisor's rotated names, and a new one opened (a line with no end is cut
 * 1 MiB past the size); a log that someone else renamed or removed is reopened at its name
 * within a second. Both streams go into one log in the order they are read when they name the
 * same file. A full disk is waited out, so the pipe holds the program back and nothing is lost.
 * A pump of the service that still runs (the previous launch's) is waited for up to a second.
 * Blocks for the whole copy; the caller closes the descriptors afterwards. 0, or -1 with the
 * first failure (a refused log, a lost write) once both streams have ended. */
VEMO_API int vemo_service_log_pump(const char* service_name, int stdout_fd,
                                   int stderr_fd) VEMO_NOEXCEPT;
/* How a process ended, from a wait status of waitpid: "exited with code N", "killed by signal
 * N (NAME)", "killed by signal N (NAME), core dumped", "stopped by signal N (NAME)", cut to fit
 * size. 0, or -1 (with the text cut, or nothing written when size is 0) when it did not fit. */
VEMO_API int vemo_describe_exit(int wait_status, char* buf, size_t size) VEMO_NOEXCEPT;
/* Sends the recorded process SIGTERM, waits up to timeout_ms (5000 when 0 or less), then
 * sends SIGKILL; records status 1 and removes the pid file. Blocks the caller meanwhile.
 * 0 whenever the service exists, or -1. */
VEMO_API int vemo_service_stop(const char* service_name, int timeout_ms) VEMO_NOEXCEPT;
/* A stop under way, handed back by vemo_service_stop_begin. The caller sets size to
 * sizeof(vemo_stop_ticket). */
typedef struct vemo_stop_ticket {
  size_t size;
  int pid;             /* the process that was sent SIGTERM; -1 when there was none to stop */
  int pidfd;           /* a pidfd of it, readable once it has ended, or -1; the caller's to close */
  int lock_fd;         /* the service's lock, held until vemo_service_stop_finish; or -1 */
  int64_t deadline_ms; /* CLOCK_MONOTONIC milliseconds at which the grace is over */
} vemo_stop_ticket;
/* The first half of vemo_service_stop, which never waits for the process: it records status 3
 * and sends the recorded process SIGTERM and SIGCONT (its group with "AppProcessGroup" at "1"),
 * and hands back its pid, a pidfd and the end of the grace (timeout_ms; 5000 when 0 or less).
 * The service stays locked until vemo_service_stop_finish, so no other controller or
 * reconciliation acts on it meanwhile. A stopped service gives pid -1. A process that may not
 * be signalled fails at once, as stop does, and the record stays. A service that this process
 * dispatches is refused ("a dispatched service is stopped with vemo_service_stop"). 0, or -1. */
VEMO_API int vemo_service_stop_begin(const char* service_name, int timeout_ms,
                                     vemo_stop_ticket* ticket) VEMO_NOEXCEPT;
/* The second half: once the pidfd has told the end, or the grace is over (the process is then
 * sent SIGKILL, and what is left of its group too), records status 1, removes the pid file and
 * gives the lock back (lock_fd becomes -1). A child of the caller is left for the caller to
 * reap, so that the caller learns how it ended (vemo_describe_exit). 0, or -1. */
VEMO_API int vemo_service_stop_finish(const char* service_name,
                                      vemo_stop_ticket* ticket) VEMO_NOEXCEPT;
/* Stop, then start; -1 when stop fails, otherwise the result of start. */
VEMO_API int vemo_service_restart(const char* service_name, int timeout_ms) VEMO_NOEXCEPT;
/* Sends the recorded process SIGSTOP and records status 7; only from status 4 ("service is
 * not running" otherwise). 0, or -1. */
VEMO_API int vemo_service_pause(const char* service_name) VEMO_NOEXCEPT;
/* Sends the recorded process SIGCONT and records status 4; only from a stored status 7
 * ("service is not paused" otherwise). 0, or -1. */
VEMO_API int vemo_service_continue(const char* service_name) VEMO_NOEXCEPT;
/* The stored status, with a running or paused service whose process has gone recorded as 1;
 * -1 on failure, or with an empty message when the status file is missing or unreadable. */
VEMO_API int vemo_service_status(const char* service_name) VEMO_NOEXCEPT;
/* The name of vemo_service_status's result ("SERVICE_RUNNING"), "ERROR" when it is negative.
 * A constant string owned by the library. */
VEMO_API const char* vemo_service_status_string(const char* service_name) VEMO_NOEXCEPT;

/* MARK: supervisor and dispatcher ------------------------------------------------------ */

/* One supervised child. The record and its strings belong to the caller and must stay valid
 * and unchanged until the run returns; the supervisor reads them again before every launch. */
typedef struct vemo_supervisor_config {
  const char* exe_path;    /* required: a path, or a bare name searched in PATH */
  const char* args;        /* argument string split on blanks and tabs; NULL: none */
  const char* work_dir;    /* NULL or "": the caller's working directory */
  const char* stdout_path; /* appended to, parents created; NULL or "": the caller's stream */
  const char* stderr_path; /* the same for standard error */
  const char* env_extra;   /* NAME=VALUE lines added to the child's environment; NULL: none */
  int restart_on_exit;     /* non-zero: launch again whenever the child ends */
  int throttle_ms;         /* base restart delay; below 1 means 1500 */
  int rotate_files;        /* non-zero: rotate the logs before each launch */
  uint64_t rotate_bytes;   /* size from which a log is rotated; 0: never */
  int stop_timeout_ms;     /* grace between SIGTERM and SIGKILL on a stop; below 1: 5000 */
} vemo_supervisor_config;

/* Runs the child on the calling thread until the first launch fails (-1, "fork failed: ..."),
 * a launch finds a log that start would refuse (-1, "cannot open log ..."), the child ends with
 * restart_on_exit 0 (its exit code; 128 plus the signal when killed), or another thread calls
 * vemo_supervisor_request_stop (0, or the last exit code when the stop came between two
 * runs). Relaunches after a delay that starts at throttle_ms and doubles up
 * to 60000 ms, back to the base after a run of ten seconds or more; a relaunch whose fork
 * fails is tried again after the same delay. One run per process at a time: a second one is
 * refused. */
VEMO_API int vemo_supervisor_run(const vemo_supervisor_config* config) VEMO_NOEXCEPT;
/* Asks the supervised run of this process to stop: its child gets SIGTERM at once, and a
 * restart delay in progress ends at once. Usable before vemo_init; leaves the error message
 * alone. Not for use in a signal handler (it takes a mutex). A request made before a run
 * begins is lost. */
VEMO_API void vemo_supervisor_request_stop(void) VEMO_NOEXCEPT;
/* Runs a stored service under the supervisor on the calling thread, with restarts always on
 * and its parameters (AppThrottle, AppRotateFiles, AppRotateBytes, ...) filling the record.
 * While it runs, the store shows status 4 and this process's pid; afterwards status 1 and no
 * pid file. The supervisor's result, or -1. */
VEMO_API int vemo_service_run_dispatcher(const char* service_name) VEMO_NOEXCEPT;

/* MARK: back end ------------------------------------------------------------------------
 * The same operations without the front checks. They set the error message on failure and
 * never empty it; they do not test whether vemo_init has run, but they refuse to touch the
 * store before a root has been set. */

/* Decides the store root from VALDORIN_VEMO_MOCK_DIR (default /tmp/valdorin_vemo_mock) and
 * creates it; 0, or -1. */
VEMO_API int vemo_plat_init(void) VEMO_NOEXCEPT;
/* Does nothing: the root and the store stay. */
VEMO_API void vemo_plat_cleanup(void) VEMO_NOEXCEPT;
/* Installs a service; the start type is stored without a range test. 0, or -1. */
VEMO_API int vemo_plat_install(const char* service_name, const char* exe_path, const char* app_args,
                               const char* display_name, const char* description,
                               int start_type) VEMO_NOEXCEPT;
/* Removes a service, stopping its recorded process first when force is non-zero. 0, or -1. */
VEMO_API int vemo_plat_remove(const char* service_name, int force) VEMO_NOEXCEPT;
/* Writes a parameter file; 0, or -1. */
VEMO_API int vemo_plat_set_param(const char* service_name, const char* param_name,
                                 const char* value) VEMO_NOEXCEPT;
/* Reads a parameter into buf (at most size - 1 bytes, trailing CR and LF removed); 0, or -1
 * with buf untouched. */
VEMO_API int vemo_plat_get_param(const char* service_name, const char* param_name, char* buf,
                                 size_t size) VEMO_NOEXCEPT;
/* Deletes a parameter file; a missing one is no failure. 0, or -1. */
VEMO_API int vemo_plat_reset_param(const char* service_name, const char* param_name) VEMO_NOEXCEPT;
/* Writes the start type without a range test. 0, or -1. */
VEMO_API int vemo_plat_set_start_type(const char* service_name, int start_type) VEMO_NOEXCEPT;
/* Writes the delayed-start flag: "1" for any non-zero value, "0" for 0. 0, or -1. */
VEMO_API int vemo_plat_set_delayed_start(const char* service_name, int delayed) VEMO_NOEXCEPT;
/* Stores 1 or 0 through delayed (0 when no flag was ever written, which also empties the
 * error message). 0, or -1 (with no message when delayed is NULL). */
VEMO_API int vemo_plat_get_delayed_start(const char* service_name, int* delayed) VEMO_NOEXCEPT;
/* Writes the recovery settings without range tests; a negative reset period is stored as 0.
 * 0, or -1. */
VEMO_API int vemo_plat_set_recovery(const char* service_name, int first, int second, int subsequent,
                                    int reset_seconds) VEMO_NOEXCEPT;
/* The recovery document into out_json (out_capacity bytes). 0, or -1 with out_json untouched:
 * no message for a NULL buffer or a capacity of 0, "JSON buffer too small" when the document
 * does not fit. */
VEMO_API int vemo_plat_get_recovery_json(const char* service_name, char* out_json,
                                         size_t out_capacity) VEMO_NOEXCEPT;
/* Writes the display name (NULL or "": the service name) and the description unless NULL.
 * 0, or -1; a failed description write leaves the new display name in place. */
VEMO_API int vemo_plat_set_identity(const char* service_name, const char* display_name,
                                    const char* description) VEMO_NOEXCEPT;
/* Normalises and writes the dependency list. 0, or -1. */
VEMO_API int vemo_plat_set_dependencies(const char* service_name,
                                        const char* dependencies) VEMO_NOEXCEPT;
/* Applies the account rule and writes the account (and password_set when a password is
 * given). 0, or -1. */
VEMO_API int vemo_plat_set_account(const char* service_name, const char* account,
                                   const char* password) VEMO_NOEXCEPT;
/* The service list into out_json, whose capacity may be of any size. 0, or -1 with out_json
 * untouched ("JSON buffer too small", "yyjson_mut_write failed" for text that is not valid
 * UTF-8, "yyjson_mut_doc_new failed"). */
VEMO_API int vemo_plat_list_json(char* out_json, size_t out_capacity) VEMO_NOEXCEPT;
/* The configuration of one service into out_json, as vemo_plat_list_json; -1 also for a
 * missing service. */
VEMO_API int vemo_plat_config_json(const char* service_name, char* out_json,
                                   size_t out_capacity) VEMO_NOEXCEPT;
/* As vemo_plat_list_json, and stores through out_needed (when not NULL) the bytes the document
 * takes with its closing NUL, also when it did not fit (VEMO_ERR_BUFFER_TOO_SMALL): a caller
 * can then retry once with a buffer of that size. 0 is stored when no document was made. */
VEMO_API int vemo_plat_list_json_sized(char* out_json, size_t out_capacity,
                                       size_t* out_needed) VEMO_NOEXCEPT;
/* As vemo_plat_config_json, with out_needed as in vemo_plat_list_json_sized. */
VEMO_API int vemo_plat_config_json_sized(const char* service_name, char* out_json,
                                         size_t out_capacity, size_t* out_needed) VEMO_NOEXCEPT;
/* Starts a service, as vemo_service_start. 0, or -1. */
VEMO_API int vemo_plat_start(const char* service_name) VEMO_NOEXCEPT;
/* The two halves of a stop, as vemo_service_stop_begin and vemo_service_stop_finish. */
VEMO_API int vemo_plat_stop_begin(const char* service_name, int timeout_ms,
                                  vemo_stop_ticket* ticket) VEMO_NOEXCEPT;
VEMO_API int vemo_plat_stop_finish(const char* service_name,
                                   vemo_stop_ticket* ticket) VEMO_NOEXCEPT;
/* Starts a service, as vemo_service_start_with. 0, or -1. */
VEMO_API int vemo_plat_start_with(const char* service_name, const vemo_start_options* options,
                                  vemo_start_result* result) VEMO_NOEXCEPT;
/* Copies a service's output into its logs, as vemo_service_log_pump; it drains both streams
 * to their end whatever fails on the way. 0, or -1. */
VEMO_API int vemo_plat_log_pump(const char* service_name, int stdout_fd,
                                int stderr_fd) VEMO_NOEXCEPT;
/* Stops a service; a timeout_ms of 0 or less means 5000. 0 whenever the service exists. */
VEMO_API int vemo_plat_stop(const char* service_name, int timeout_ms) VEMO_NOEXCEPT;
/* Stop, then start. -1 when stop fails, otherwise the result of start. */
VEMO_API int vemo_plat_restart(const char* service_name, int timeout_ms) VEMO_NOEXCEPT;
/* Pauses a running service. 0, or -1. */
VEMO_API int vemo_plat_pause(const char* service_name) VEMO_NOEXCEPT;
/* Continues a paused service. 0, or -1. */
VEMO_API int vemo_plat_continue(const char* service_name) VEMO_NOEXCEPT;
/* The reconciled status; -1 when the name is refused, the service is missing or its status
 * file cannot be read. */
VEMO_API int vemo_plat_status(const char* service_name) VEMO_NOEXCEPT;
/* The supervised run without the front checks; throttle_ms and stop_timeout_ms get their
 * defaults here. */
VEMO_API int vemo_plat_supervisor_run(const vemo_supervisor_config* config) VEMO_NOEXCEPT;
/* Sets the stop flag and sends SIGTERM to the supervised child, if there is one. */
VEMO_API void vemo_plat_supervisor_request_stop(void) VEMO_NOEXCEPT;
/* Runs a stored service under the supervisor, as vemo_service_run_dispatcher. */
VEMO_API int vemo_plat_run_dispatcher(const char* service_name) VEMO_NOEXCEPT;

VEMO_END_DECLS

#endif /* VEMO_VEMO_H */
