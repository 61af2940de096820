/*
 * Turns a service's history into lines of text and back, and keeps that text in a file of the
 * service's directory. Storing formats the whole history, writes it under a temporary name and
 * renames it over the old file. Loading reads the file into a fixed buffer and parses it line by
 * line, starting from a default History, so that a bad line leaves the other values alone. Events
 * read back go through note() as new ones do, which keeps the bound on their number in one place.
 */
#include "history.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#include "sys.hpp"

namespace vemod {
namespace {

constexpr std::size_t kMaxFile = 8192; // the nine lines and kRecentEvents events at most

// Accepts the text only if all of it is one number, zero or more, that fits T: "12x", "", "-3" and
// an overflow fail. A failure leaves out as it was, which is how parse_history keeps a default.
template <typename T> bool parse_whole(std::string_view text, T& out) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return false;
  out = value;
  return true;
}

// An exit as the file may hold it: decimal code, a signal name, "unknown" or "none".
bool plausible_exit(std::string_view v) {
  if (v == "none" || v == "unknown") return true;
  int code = 0;
  if (parse_whole(v, code)) return true;
  // At least one character must follow the prefix. Digits and + are allowed for names such as
  // SIGRTMIN+3.
  if (v.size() < 4 || v.substr(0, 3) != "SIG") return false;
  for (const char c : v.substr(3))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+')) return false;
  return true;
}

} // namespace

void History::note(HistoryEvent::Kind kind, std::int64_t at, std::string exit) {
  // Makes room before the push: with 48 events kept, 48 - 48 + 1 = 1 is erased, and the new one
  // makes 48 again.
  if (recent.size() >= kRecentEvents)
    recent.erase(recent.begin(),
                 recent.begin() + static_cast<std::ptrdiff_t>(recent.size() - kRecentEvents + 1));
  recent.push_back({at, kind, std::move(exit)});
}

std::string format_history(const History& h) {
  char text[512];
  std::snprintf(text, sizeof text,
                "started %lld\nlast_exit %s\nfailures %lld\nrestarts %lld\nlast_failure %lld\n"
                "next_restart %lld\ncore_dumped %d\nmanaged_pid %d\nstart_limit_hit %lld\n",
                static_cast<long long>(h.started), h.last_exit.c_str(), h.failures, h.restarts,
                static_cast<long long>(h.last_failure), static_cast<long long>(h.next_restart),
                h.core_dumped ? 1 : 0, h.managed_pid, static_cast<long long>(h.start_limit_hit));
  std::string out = text;
  // "event TIME KIND [EXIT]", oldest first.
  for (const HistoryEvent& e : h.recent) {
    // The values of Kind are the letters themselves, the same ones parse_history compares with.
    out += "event " + std::to_string(e.at) + " " + static_cast<char>(e.kind);
    if (!e.exit.empty()) out += " " + e.exit;
    out += "\n";
  }
  return out;
}

History parse_history(std::string_view text) {
  History h;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed, and the empty rest ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    if (key == "started") {
      (void)parse_whole(value, h.started);
    } else if (key == "last_exit") {
      if (plausible_exit(value)) h.last_exit = std::string(value);
    } else if (key == "failures") {
      (void)parse_whole(value, h.failures);
    } else if (key == "restarts") {
      (void)parse_whole(value, h.restarts);
    } else if (key == "last_failure") {
      (void)parse_whole(value, h.last_failure);
    } else if (key == "next_restart") {
      (void)parse_whole(value, h.next_restart);
    } else if (key == "core_dumped") {
      h.core_dumped = value == "1";
    } else if (key == "managed_pid") {
      (void)parse_whole(value, h.managed_pid);
    } else if (key == "start_limit_hit") {
      (void)parse_whole(value, h.start_limit_hit);
    } else if (key == "event") {
      // TIME KIND [EXIT]; one that does not read so is left out.
      const std::size_t b1 = value.find(' ');
      HistoryEvent e;
      // For "1700000000 f SIGSEGV" b1 is 10, the kind is "f" and the exit "SIGSEGV".
      if (b1 == std::string_view::npos || !parse_whole(value.substr(0, b1), e.at)) continue;
      const std::string_view rest = value.substr(b1 + 1);
      const std::string_view kind = rest.substr(0, rest.find(' '));
      const std::string_view exit =
          kind.size() < rest.size() ? rest.substr(kind.size() + 1) : std::string_view();
      // A restart must have no exit, while an end or a failure needs one, since plausible_exit
      // refuses an empty text.
      if (kind == "r" && exit.empty())
        h.note(HistoryEvent::Kind::kRestart, e.at);
      else if ((kind == "e" || kind == "f") && plausible_exit(exit))
        h.note(kind == "e" ? HistoryEvent::Kind::kEnd : HistoryEvent::Kind::kFailure, e.at,
               std::string(exit));
    }
  }
  return h;
}

History load_history(int root_fd, const std::string& name) {
  const std::string rel = name + "/" + kHistoryFile;
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // waiting for a writer if it is a FIFO.
  UniqueFd fd(openat_cloexec(root_fd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  char buf[kMaxFile];
  std::size_t len = 0;
  // One read may return less than asked, so it repeats until the end of the file, an error or a
  // full buffer. What came before an error is still parsed.
  while (len < sizeof buf) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf + len, sizeof buf - len); });
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  return parse_history(std::string_view(buf, len));
}

int store_history(int root_fd, const std::string& name, const History& h) {
  const std::string text = format_history(h);
  // A dot-name that no listing shows, and that only this manager of the store ever writes.
  const std::string tmp = name + "/" + kHistoryFile + "~" + std::to_string(::getpid());
  const std::string target = name + "/" + kHistoryFile;
  (void)::unlinkat(root_fd, tmp.c_str(), 0); // left by a manager that was killed mid-write
  // O_EXCL makes the open fail if the name exists, so the text never goes into a file that
  // something else made.
  UniqueFd fd(openat_cloexec(root_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  if (!fd) return errno;
  if (!write_all(fd.get(), text.data(), text.size())) {
    // Saved first, because the unlinkat below may change errno.
    const int err = errno;
    (void)::unlinkat(root_fd, tmp.c_str(), 0);
    return err;
  }
  // release() gives up ownership, so the descriptor is not closed a second time. EINTR passes as
  // success, since Linux has freed the descriptor by then.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    const int err = errno;
    (void)::unlinkat(root_fd, tmp.c_str(), 0);
    return err;
  }
  // Both names are in one directory, so the rename replaces the target in one step: a reader opens
  // either the old file or the new one, and a failure before this leaves the old one in place.
  if (::renameat(root_fd, tmp.c_str(), root_fd, target.c_str()) != 0) {
    const int err = errno;
    (void)::unlinkat(root_fd, tmp.c_str(), 0);
    return err;
  }
  return 0;
}

} // namespace vemod
