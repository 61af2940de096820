// vemoctl logs: print or follow a service's log, and prune its rotated copies.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "vemo/vemo.h"

namespace vemoctl {
namespace {

// Stores in out the log file that a parameter names, empty when the parameter is not set, and
// returns true; returns false, with the library's message printed, when it cannot be read.
bool read_log_path(const std::string& name, const char* param, std::string& out) {
  const char* value = vemo_service_get_param(name.c_str(), param);
  const int error = vemo_last_error_code();
  if (value[0] != '\0' || error == VEMO_ERR_NONE || error == VEMO_ERR_NOT_SET) {
    out = value;
    return true;
  }
  fail_with_library_message();
  return false;
}

// Copies what the descriptor holds from its current offset to standard output.
void copy_to_stdout(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::fflush(stdout);
}

// Prints the log; with follow, keeps printing what is added to it until vemoctl is killed.
int print_log(const std::string& path, bool follow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && !follow)
    return fail_with_message("cannot open " + path + ": " + std::strerror(errno));
  if (fd >= 0) copy_to_stdout(fd);
  if (!follow) {
    ::close(fd);
    return kExitOk;
  }
  // Rotation renames the file and the next launch creates a new one under the same name:
  // when the name points at another file, or the file shrank, start over on the new one.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    struct stat by_name {
    }, open_file{};
    const bool named = ::stat(path.c_str(), &by_name) == 0;
    if (fd >= 0) {
      (void)::fstat(fd, &open_file);
      copy_to_stdout(fd);
      const off_t pos = ::lseek(fd, 0, SEEK_CUR);
      const bool replaced =
          named && (by_name.st_ino != open_file.st_ino || by_name.st_dev != open_file.st_dev);
      if (!replaced && !(named && by_name.st_size < pos)) continue;
      ::close(fd);
      fd = -1;
    }
    if (named) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) copy_to_stdout(fd);
    }
  }
}

// A rotated copy of a log: its timestamp and the counter that later rotations of the same
// second carry (0 for the first).
struct RotatedCopy {
  std::string name;
  std::string stamp;
  unsigned long counter = 0;
};

// FILE-YYYYMMDD-HHMMSS or FILE-YYYYMMDD-HHMMSS.N, as rotation names them (N from 1, written
// without leading zeros); false for any other name.
bool parse_rotated_name(const std::string& entry, const std::string& base, RotatedCopy& out) {
  constexpr size_t kStampSize = 16; // "-YYYYMMDD-HHMMSS"
  constexpr size_t kMaxCounterDigits = 9;
  if (entry.size() < base.size() + kStampSize || entry.compare(0, base.size(), base) != 0)
    return false;
  const std::string stamp = entry.substr(base.size(), kStampSize);
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool dash = i == 0 || i == 9;
    if (dash ? stamp[i] != '-' : !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  const std::string rest = entry.substr(base.size() + kStampSize);
  unsigned long counter = 0;
  if (!rest.empty()) {
    const std::string digits = rest.substr(1);
    if (rest[0] != '.' || digits.empty() || digits.size() > kMaxCounterDigits || digits[0] == '0')
      return false;
    for (const char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      counter = counter * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  out = RotatedCopy{entry, stamp, counter};
  return true;
}

// Deletes the rotated copies of the log but the newest keep, counting them in removed.
int prune_rotated_copies(const std::string& path, long long keep, int& removed) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return errno == ENOENT ? kExitOk
                           : fail_with_message("cannot list " + dir + ": " + std::strerror(errno));
  std::vector<RotatedCopy> rotated;
  for (RotatedCopy copy; const dirent* e = ::readdir(d);)
    if (parse_rotated_name(e->d_name, base, copy)) rotated.push_back(copy);
  ::closedir(d);
  // Newest first: by timestamp, then by counter within one second (".10" after ".9").
  std::sort(rotated.begin(), rotated.end(), [](const RotatedCopy& a, const RotatedCopy& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.counter > b.counter;
  });
  for (size_t i = static_cast<size_t>(keep); i < rotated.size(); ++i) {
    const std::string victim = dir + "/" + rotated[i].name;
    if (::unlink(victim.c_str()) != 0)
      return fail_with_message("cannot remove " + victim + ": " + std::strerror(errno));
    std::printf("removed %s\n", shown(victim).c_str());
    ++removed;
  }
  return kExitOk;
}

int prune_logs(const Args& a) {
  if (a.positional.size() != 2) return usage_error(a, "logs prune takes one service name");
  long long keep = -1;
  int rc = kExitOk;
  if (!read_number_option(a, "--keep", 0, 1000000, keep, rc)) return rc;
  if (keep < 0) return usage_error(a, "logs prune needs --keep N");
  const std::string& name = a.positional[1];
  std::string out, err;
  if (!read_log_path(name, "AppStdout", out) || !read_log_path(name, "AppStderr", err))
    return kExitFail;
  if (out.empty() && err.empty())
    return fail_with_message(name + " has neither AppStdout nor AppStderr set");
  int removed = 0;
  if (!out.empty() && (rc = prune_rotated_copies(out, keep, removed)) != kExitOk) return rc;
  if (!err.empty() && err != out && (rc = prune_rotated_copies(err, keep, removed)) != kExitOk)
    return rc;
  if (removed == 0) std::printf("nothing to prune\n");
  return kExitOk;
}

int show_log(const Args& a) {
  if (a.positional.size() != 1) return usage_error(a, "logs takes one service name");
  if (a.has("--keep")) return usage_error(a, "--keep goes with 'logs prune'");
  const char* param = a.has("--stderr") ? "AppStderr" : "AppStdout";
  std::string path;
  if (!read_log_path(a.positional[0], param, path)) return kExitFail;
  if (path.empty())
    return fail_with_message(a.positional[0] + " has no " + param + " set (vemoctl param set " +
                             a.positional[0] + " " + param + " FILE)");
  return print_log(path, a.has("-f") || a.has("--follow"));
}

} // namespace

int cmd_logs(const Args& a) { return a.positional[0] == "prune" ? prune_logs(a) : show_log(a); }

} // namespace vemoctl
