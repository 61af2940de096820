// vemoctl logs: print or follow a service's log, and prune its rotated copies.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.hpp"
#include "fd.hpp"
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

// Whether the last open_log failed because the path names something other than a file.
bool g_not_a_file = false;

// A log is read only as a regular file: never through a final link (vemo writes no log through
// one, so a link there was put by someone else) and never from a FIFO, which would hold
// vemoctl until some writer came.
int open_log(const std::string& path) {
  return open_regular_file(AT_FDCWD, path.c_str(), &g_not_a_file);
}

// Why the last open_log failed, as people read it.
std::string open_failure() { return g_not_a_file ? "not a regular file" : std::strerror(errno); }

// Appends what the descriptor holds from its offset on to out.
void read_rest(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void write_out(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Where the last lines of the file begin: the offset after the line feed that ends the line
// before them; lines is the number wanted, and every line is taken when the file has fewer.
// A line feed that ends the file ends its last line, and starts no line of its own.
off_t start_of_last_lines(int fd, long long lines) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return 0;
  if (lines == 0) return st.st_size;
  char buf[65536];
  off_t end = st.st_size;
  long long seen = 0;
  bool last_byte = true;
  while (end > 0) {
    const off_t begin =
        end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - begin), begin);
    if (n <= 0) return 0;
    for (ssize_t i = n - 1; i >= 0; --i) {
      const bool ends_file = last_byte;
      last_byte = false;
      if (buf[i] != '\n' || ends_file) continue;
      if (++seen == lines) return begin + i + 1;
    }
    end = begin;
  }
  return 0;
}

// A log that is followed: what was added to it since the last look, across rotation (its name
// given to a new file) and truncation in place.
class FollowedLog {
public:
  explicit FollowedLog(std::string path) : path_(std::move(path)) {}

  // Opens the log, if it is there; false when it is not.
  bool open() {
    fd_.reset(open_log(path_));
    return fd_.get() >= 0;
  }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Appends to out what the log got since the last call. The file is drained before its size
  // is compared with the offset, so that what was written meanwhile is never taken for a
  // truncation (which would print the whole file again).
  void read_new(std::string& out) {
    if (fd_.get() < 0) {
      if (open()) read_rest(fd_.get(), out);
      return;
    }
    read_rest(fd_.get(), out);
    struct stat open_file {};
    const off_t offset = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (::fstat(fd_.get(), &open_file) == 0 && open_file.st_size < offset) {
      // Cut in place: what it holds now is new.
      (void)::lseek(fd_.get(), 0, SEEK_SET);
      read_rest(fd_.get(), out);
      return;
    }
    struct stat by_name {};
    if (::stat(path_.c_str(), &by_name) != 0 ||
        (by_name.st_ino == open_file.st_ino && by_name.st_dev == open_file.st_dev))
      return;
    // Rotated: what the old file got last, then the new one from its start.
    read_rest(fd_.get(), out);
    if (open()) read_rest(fd_.get(), out);
  }

private:
  std::string path_;
  Fd fd_;
};

constexpr auto kFollowInterval = std::chrono::milliseconds(250);

// Prints the last lines of a log (all of them with lines < 0), then, with follow, what is added
// to it until vemoctl is killed.
int print_log(const std::string& path, long long lines, bool follow) {
  FollowedLog log(path);
  if (!log.open() && !follow)
    return fail_with_message("cannot open " + path + ": " + open_failure());
  if (log.fd() >= 0) {
    if (lines >= 0) (void)::lseek(log.fd(), start_of_last_lines(log.fd(), lines), SEEK_SET);
    std::string text;
    read_rest(log.fd(), text);
    write_out(text);
  }
  while (follow) {
    std::this_thread::sleep_for(kFollowInterval);
    std::string text;
    log.read_new(text);
    write_out(text);
  }
  return kExitOk;
}

// The time that a line begins with, as text that sorts in time order, and its kind: 1 for a
// date and time ("2026-12-23 17:46:27", "2026-12-23T17:46:27.123Z"), 2 for a time of day
// ("17:46:27", "17:46:27.123"), either of them in square brackets or not; 0 and "" for a line
// that begins with neither.
struct LineTime {
  int kind = 0;
  std::string key;
};

LineTime time_of_line(std::string_view line) {
  if (!line.empty() && line[0] == '[') line.remove_prefix(1);
  const auto digits = [&](size_t at, size_t n) {
    if (line.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
  };
  const auto clock_at = [&](size_t at) {
    return digits(at, 2) && line.size() > at + 2 && line[at + 2] == ':' && digits(at + 3, 2) &&
           line.size() > at + 5 && line[at + 5] == ':' && digits(at + 6, 2);
  };
  // The fraction of a second, padded to nine digits so that keys compare as text.
  const auto fraction_at = [&](size_t at) {
    std::string f;
    if (line.size() > at && (line[at] == '.' || line[at] == ','))
      for (size_t i = at + 1;
           i < line.size() && f.size() < 9 && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        f += line[i];
    f.resize(9, '0');
    return f;
  };
  if (digits(0, 4) && line.size() > 10 && line[4] == '-' && digits(5, 2) && line[7] == '-' &&
      digits(8, 2) && (line[10] == 'T' || line[10] == ' ') && clock_at(11))
    return {1, std::string(line.substr(0, 10)) + " " + std::string(line.substr(11, 8)) +
                   fraction_at(19)};
  if (clock_at(0)) return {2, std::string(line.substr(0, 8)) + fraction_at(8)};
  return {};
}

// The lines of one log for a merge, each with the time it is ordered by: its own, or that of
// the line before it in the same log.
class LogLines {
public:
  // The lines of text; a last one without a line feed is kept apart in partial when keep_partial
  // is set (it is still being written), and given a line feed otherwise.
  void add(const std::string& text, bool keep_partial) {
    pending_ += text;
    size_t from = 0;
    for (size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1)
      push(pending_.substr(from, nl + 1 - from));
    pending_.erase(0, from);
    if (!keep_partial && !pending_.empty()) {
      push(pending_ + "\n");
      pending_.clear();
    }
  }
  struct Line {
    LineTime time;
    std::string text;
  };
  std::vector<Line>& lines() { return lines_; }

private:
  void push(std::string text) {
    LineTime t = time_of_line(text);
    if (t.kind == 0) t = last_;
    last_ = t;
    lines_.push_back({std::move(t), std::move(text)});
  }
  std::string pending_;
  LineTime last_;
  std::vector<Line> lines_;
};

// The lines of both logs in time order, the last `lines` of them (all with lines < 0). At equal
// times, or times of different kinds, the line of standard output goes first; so logs whose
// lines carry no time come one after the other.
std::string merged(LogLines& out, LogLines& err, long long lines) {
  std::vector<const std::string*> order;
  auto& a = out.lines();
  auto& b = err.lines();
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    bool take_out = j >= b.size();
    if (!take_out && i < a.size()) {
      const LineTime &x = a[i].time, &y = b[j].time;
      take_out = x.kind != y.kind || x.key <= y.key;
    }
    order.push_back(take_out ? &a[i++].text : &b[j++].text);
  }
  const size_t first = lines >= 0 && order.size() > static_cast<size_t>(lines)
                           ? order.size() - static_cast<size_t>(lines)
                           : 0;
  std::string text;
  for (size_t k = first; k < order.size(); ++k)
    text += *order[k];
  a.clear();
  b.clear();
  return text;
}

// Prints both logs merged by time, the last lines of them (all with lines < 0), then, with
// follow, what is added to either, whole lines in time order at each look.
int print_both_logs(const std::string& out_path, const std::string& err_path, long long lines,
                    bool follow) {
  FollowedLog out(out_path), err(err_path);
  LogLines out_lines, err_lines;
  bool any = false;
  for (const auto& [log, into] : {std::pair{&out, &out_lines}, std::pair{&err, &err_lines}}) {
    if (!log->open()) continue;
    any = true;
    // Each log's own last lines hold the merged stream's last lines.
    if (lines >= 0) (void)::lseek(log->fd(), start_of_last_lines(log->fd(), lines), SEEK_SET);
    std::string text;
    read_rest(log->fd(), text);
    into->add(text, follow);
  }
  if (!any && !follow)
    return fail_with_message("cannot open " + out_path + " or " + err_path + ": " + open_failure());
  write_out(merged(out_lines, err_lines, lines));
  while (follow) {
    std::this_thread::sleep_for(kFollowInterval);
    std::string text;
    out.read_new(text);
    out_lines.add(text, true);
    text.clear();
    err.read_new(text);
    err_lines.add(text, true);
    write_out(merged(out_lines, err_lines, -1));
  }
  return kExitOk;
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

constexpr long long kDefaultLines = 50;

int show_log(const Args& a) {
  if (a.positional.size() != 1) return usage_error(a, "logs takes one service name");
  if (a.has("--keep")) return usage_error(a, "--keep goes with 'logs prune'");
  if (a.has("--all") && a.has("-n")) return usage_error(a, "-n and --all do not go together");
  if (a.has("--both") && a.has("--stderr"))
    return usage_error(a, "--both and --stderr do not go together");
  long long lines = a.has("--all") ? -1 : kDefaultLines;
  if (int rc = kExitOk; !read_number_option(a, "-n", 0, 100000000, lines, rc)) return rc;
  const bool follow = a.has("-f") || a.has("--follow");
  const std::string& name = a.positional[0];
  if (a.has("--both")) {
    std::string out, err;
    if (!read_log_path(name, "AppStdout", out) || !read_log_path(name, "AppStderr", err))
      return kExitFail;
    if (out.empty() && err.empty())
      return fail_with_message(name + " has neither AppStdout nor AppStderr set");
    // One file, or only one of them set: nothing to merge.
    if (out.empty() || err.empty() || out == err)
      return print_log(out.empty() ? err : out, lines, follow);
    return print_both_logs(out, err, lines, follow);
  }
  const char* param = a.has("--stderr") ? "AppStderr" : "AppStdout";
  std::string path;
  if (!read_log_path(name, param, path)) return kExitFail;
  if (path.empty())
    return fail_with_message(name + " has no " + param + " set (vemoctl param set " + name + " " +
                             param + " FILE)");
  return print_log(path, lines, follow);
}

} // namespace

int cmd_logs(const Args& a) { return a.positional[0] == "prune" ? prune_logs(a) : show_log(a); }

} // namespace vemoctl
