// Creating a service process: the launch settings of a stored service, and spawn_child, which
// prepares everything in the parent and leaves the child nothing but system calls.
#pragma once

#include <cstddef>

#include <span>

#include "core/limits.hpp"
#include "platform/foundation/store.hpp"
#include "platform/foundation/sys.hpp"

namespace vemo {

inline constexpr std::size_t kArgsBufSize = 4096; // the argument string, cut at 4095 bytes
inline constexpr std::size_t kArgvEntries = 64;   // exe, at most 62 tokens, the closing null
inline constexpr int kMaxArgTokens = 62;
inline constexpr std::size_t kEnvLineSize = 4096;  // extra environment lines of 1..4095 bytes
inline constexpr std::size_t kEnvExtraSize = 4096; // "AppEnvironmentExtra" as the store reads it
inline constexpr int kFirstClosedFd = 3;           // the child closes every descriptor from 3 up
inline constexpr int kMaxClosedFd = 1 << 20;       // how far the fallback loop goes at most
inline constexpr int kExitCannotRun = 127; // the child could not enter its directory or exec
inline constexpr const char* kDefaultSearchPath = "/bin:/usr/bin"; // execvp's, when PATH is unset

// Splits buf in place at runs of blanks and tabs (no quoting, no escapes) into argv[1],
// argv[2], ...; stops after 62 tokens and stores the null after the last one. argv[0] is left
// to the caller. Returns the number of tokens.
int split_args(char* buf, char* argv[kArgvEntries]) noexcept;

// How the argument text of a launch is read: an argument string, which split_args splits
// (app_args, AppParameters, the supervisor record's args), or an argument vector, one argument
// per line (AppArgv), which split_arg_lines cuts.
enum class ArgsForm : unsigned char { kSplit, kLines };

// Cuts buf in place at every line feed into argv[1], argv[2], ...: each line is one argument as
// it stands (blanks, quotes and carriage returns included), an empty line an empty argument,
// and a line feed at the very end only ends the last line; an empty buf holds no argument.
// Stores the null after the last one and returns their number, or -1 when buf holds more than
// 62 (argv and buf then hold the first 62, cut, which no launch may use).
int split_arg_lines(char* buf, char* argv[kArgvEntries]) noexcept;

// Whether an argument vector (the text of AppArgv) fits a launch whole: at most 4095 bytes and
// 62 arguments. False with "AppArgv ..." saying which limit it passes; nothing is ever cut.
[[nodiscard]] bool arg_lines_fit(const char* text) noexcept;

// The child's whole environment: a base (the inherited environ) with the extra lines applied
// as setenv with overwrite would apply them. Built on the heap in the parent, since the child
// may not allocate; without extra lines it is the base itself.
class ChildEnv {
public:
  ChildEnv() noexcept = default;
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;
  ~ChildEnv();

  // False when memory for the copy cannot be had.
  [[nodiscard]] bool build(char* const* base, const char* extra) noexcept;
  [[nodiscard]] char* const* envp() const noexcept { return envp_; }
  // The value of the first NAME=... entry, as getenv would see it in the child; null if none.
  [[nodiscard]] const char* get(const char* name) const noexcept;

private:
  char* const* envp_ = nullptr;
  char** owned_ = nullptr; // the entry array, when extra lines were applied
  char* text_ = nullptr;   // the lines themselves, cut and trimmed in place
};

// The file names the child hands to execve in turn, found as execvp finds them: a name with a
// "/" as it is, a bare name in each directory of the search path (an empty entry meaning the
// working directory), an empty name nowhere.
class ExecCandidates {
public:
  ExecCandidates() noexcept = default;
  ExecCandidates(const ExecCandidates&) = delete;
  ExecCandidates& operator=(const ExecCandidates&) = delete;
  ~ExecCandidates();

  // search_path is the PATH value of the child's environment, or null for the default.
  [[nodiscard]] bool build(const char* exe, const char* search_path) noexcept;
  [[nodiscard]] int count() const noexcept { return count_; }
  [[nodiscard]] char* const* names() const noexcept { return names_; }

private:
  char* single_[1] = {nullptr};
  char** names_ = single_;
  int count_ = 0;
  char** owned_ = nullptr;
  char* text_ = nullptr;
};

// The optional parameters that one operation reads: each that is not set leaves its buffer
// empty, and the last of them is named by "parameter not set: NAME" once the reading is over.
class OptionalParams {
public:
  explicit OptionalParams(const ServiceDir& dir) noexcept : dir_(dir) {}
  // True when the parameter is set; its value is then in buf.
  bool read(const char* param, std::span<char> buf) noexcept;
  // Sets the message of the last parameter that was not set (VEMO_ERR_NOT_SET), if any.
  void report() const noexcept;

private:
  const ServiceDir& dir_;
  const char* last_missing_ = nullptr;
};

// What a stored service is launched with, by start and by the dispatcher alike.
struct LaunchSettings {
  char exe[kPathSize];
  char args[kArgsBufSize];
  ArgsForm args_form; // kLines when args holds AppArgv
  char work_dir[kPathSize];
  char stdout_path[kPathSize];
  char stderr_path[kPathSize];
  char env_extra[kEnvExtraSize];
};

// Assembles the launch settings from the service's files and parameters: exe_path and
// app_args, replaced by Application (when not empty) and AppParameters (when set), and both
// argument strings by AppArgv when it is set, then AppDirectory, AppStdout, AppStderr and
// AppEnvironmentExtra, each empty when not set. -1 with "cannot read exe_path" when the
// exe_path file cannot be read, and with the message of arg_lines_fit when AppArgv passes a
// limit of the launch.
int load_launch_settings(const ServiceDir& dir, OptionalParams& params,
                         LaunchSettings& out) noexcept;

// The log descriptors of one launch; an empty one leaves that stream the caller's.
struct ChildLogs {
  UniqueFd out;
  UniqueFd err;
};

// Opens the two logs of a launch, standard output first (a null or empty path: none). A log
// that cannot be opened leaves its stream the caller's; -1 with "cannot open log %s: %s", and
// nothing left open, when one is refused as a link, a FIFO or the like, or as lying in a
// directory that someone else could change.
int open_child_logs(const char* stdout_path, const char* stderr_path, ChildLogs& logs) noexcept;

// What the child could not do, when it ended (with exit code 127) before its program ran.
enum class ChildFailure : int { kNone = 0, kRecord, kDirectory, kExec, kSetting, kAccount };

struct ChildSetup;

// What a start asks of a launch beyond the program itself, and what it learns of it.
struct LaunchExtras {
  // The service directory in which the child records its pid and identity before anything of
  // its program runs, whatever becomes of the caller meanwhile; null: no record.
  const ServiceDir* record = nullptr;
  bool pipe_stdout = false; // the child's standard output goes to a pipe, not to its log
  bool pipe_stderr = false;
  bool pipe_merged = false; // with pipe_stdout: standard error goes into the same pipe
  unsigned long long open_files = 0; // the child's soft RLIMIT_NOFILE; 0 keeps the caller's
  const char* environment = nullptr; // lines applied after the service's own extra lines
  int ready_fd = -1;                 // the caller's descriptor that the child keeps, or -1
  int ready_fd_number = 0;           // as this number (3 or more)
  // Limits and an identity to apply before exec; null: none. Its AppLimitNOFILE, when set,
  // wins over open_files.
  const ChildSetup* setup = nullptr;
  // Learnt: the failure and its errno (for kRecord: the pid file could not be written), and
  // for kSetting which one (an index of kRlimitParams, kSettingNice, kSettingOOMScoreAdjust).
  ChildFailure failure = ChildFailure::kNone;
  int error = 0;
  int setting = 0;
  UniqueFd stdout_read; // the read ends of the pipes asked for
  UniqueFd stderr_read;
};

// Launches a service process with logs already opened, which are closed in the parent once the
// child has them. args is read in args_form; argv[0] is exe_path. Null or empty work_dir and
// env_extra mean: the caller's directory, the inherited environment. 0 in the parent with the
// child's pid in *out_pid; -1 with "fork failed: %s" (and *out_pid untouched) when no child
// could be created, or with the message of arg_lines_fit, and no child, when an argument
// vector passes a limit. A child that cannot enter work_dir or run exe_path ends with exit
// code 127.
// With extras, the child records itself first and what it could not do is told there.
int spawn_child(const char* exe_path, const char* args, const char* work_dir, ChildLogs& logs,
                const char* env_extra, int* out_pid, ArgsForm args_form = ArgsForm::kSplit,
                LaunchExtras* extras = nullptr) noexcept;

// The same, opening the logs first: -1 with the refusal of open_child_logs, and no child,
// when a log is refused.
int spawn_child(const char* exe_path, const char* args, const char* work_dir,
                const char* stdout_path, const char* stderr_path, const char* env_extra,
                int* out_pid, ArgsForm args_form = ArgsForm::kSplit) noexcept;

} // namespace vemo
