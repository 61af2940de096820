// The connection to vemod's control socket: who manages the store, how to reach it, and one
// request line answered by one reply line, each within its time.
#include "vemod_link.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli.hpp"
#include "facts.hpp"
// The library is linked in whole: the lock's holder is read as vemod reads it.
#include "platform/foundation/locks.hpp"
#include "vemo/vemo.h"

namespace vemoctl {
namespace {

constexpr const char* kLockFile = ".vemod.lock";
constexpr const char* kSocketFile = ".vemod.sock";
// The first request of a connection changes nothing: a vemod that does not answer it in this
// time is passed by, and the library acts.
constexpr long long kFirstAnswerMs = 5000;
// The longest reply line that is read: a status of every service of a large store fits.
constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
// Between two tries of a request that vemod was busy with.
constexpr long long kBusyPauseMs = 100;

constexpr const char* kNoAnswer = "it did not answer in time";

bool g_direct = false;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errno_text(int err) { return std::strerror(err); }

// The store's lock file, open for reading, or -1 when there is none to be read. The lock is
// never taken, not even for a moment: a vemod that starts meanwhile would find it held and
// refuse to run.
int open_lock_file(int root) {
  Fd fd(::openat(root, kLockFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return fd.release();
}

// The pid that the lock file names (vemod writes its own once it holds the lock); 0 for none.
int lock_file_pid(int lock_fd) {
  char text[32] = {};
  ssize_t n = 0;
  do {
    n = ::pread(lock_fd, text, sizeof text - 1, 0);
  } while (n < 0 && errno == EINTR);
  long long pid = 0;
  if (n <= 0) return 0;
  text[n] = '\0';
  std::string word(text);
  while (!word.empty() && (word.back() == '\n' || word.back() == ' '))
    word.pop_back();
  return parse_whole_number(word, 1, 2147483647, pid) ? static_cast<int>(pid) : 0;
}

// The pid of the process that listens on the other end of a connected socket, as our PID
// namespace numbers it; 0 when it is out of sight.
int peer_pid(int sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 ? cred.pid
                                                                                       : 0;
}

// A socket connected to vemod's, or -1 with the reason. The name is reached through our own
// descriptor of the root, as vemod binds it: the root's path may be longer than sun_path holds.
int connect_socket(int root, std::string& reason) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    reason = "cannot make a socket: " + errno_text(errno);
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(root) + "/" + kSocketFile;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1); // 40 bytes at most
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EAGAIN) {
    reason = "its queue of connections is full";
    return -1;
  }
  if (rc != 0) {
    const int err = errno;
    reason = err == ENOENT         ? std::string("it is missing")
             : err == ECONNREFUSED ? std::string("nothing listens on it")
             : err == EACCES       ? std::string("permission denied")
                                   : errno_text(err);
    return -1;
  }
  return fd.release();
}

// The holder of the lock that ask() has not read from the kernel yet.
constexpr int kHolderUnread = -1;

void warn_acting_directly(int pid, const std::string& reason) {
  const std::string who = pid > 0 ? "vemod (pid " + std::to_string(pid) + ")" : "vemod";
  std::fprintf(stderr,
               "vemoctl: warning: %s manages this store but its socket cannot be used (%s); "
               "acting directly\n",
               who.c_str(), shown(reason).c_str());
}

// The warning that vemod's socket cannot be used, when a holder of the lock that we see (known,
// or read now from the kernel) says that a vemod manages the store. Without one, a socket that
// does not answer is one that a killed vemod left behind, and nothing is said.
void warn_if_held(int lock_fd, int holder, const std::string& reason) {
  if (holder == kHolderUnread) holder = vemo::lock_holder(lock_fd);
  if (holder > 0) warn_acting_directly(holder, reason);
}

} // namespace

void set_direct(bool direct) { g_direct = direct; }

std::string VemodLink::who() const {
  return pid_ > 0 ? "vemod (pid " + std::to_string(pid_) + ")" : "vemod";
}

std::optional<VemodLink> VemodLink::connect(const std::string* name, VemodReply& first) {
  auto link = ask(name);
  if (!link || !link->answer(first)) return std::nullopt;
  return link;
}

std::optional<VemodLink> VemodLink::ask(const std::string* name) {
  const int root = store_root_fd();
  if (g_direct || root < 0) return std::nullopt;
  const auto first_line = vemod_request("status", name);
  if (!first_line) return std::nullopt;
  Fd lock(open_lock_file(root));
  if (lock.get() < 0) return std::nullopt;
  const int file_pid = lock_file_pid(lock.get());
  struct stat st {};
  const bool socket_there =
      ::fstatat(root, kSocketFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
  // A vemod that wrote its pid into the lock and listens on its socket is asked at once: its
  // answer tells that it manages the store, and the kernel's table of locks is read only when
  // it does not answer, for the warning. A read of /proc/locks takes the lock of every file
  // lock on the host for writing, which waits for an RCU grace period (10 to 30 ms) and holds
  // up every flock on the host meanwhile. Without a pid or a socket, a vemod is there only
  // when the kernel names a holder (one out of our sight, in another PID namespace, is asked
  // through its socket all the same).
  const int holder = file_pid > 0 && socket_there ? kHolderUnread : vemo::lock_holder(lock.get());
  if (holder == 0) return std::nullopt;
  std::string reason;
  Fd sock(connect_socket(root, reason));
  if (sock.get() < 0) {
    warn_if_held(lock.get(), holder, reason);
    return std::nullopt;
  }
  const int peer = peer_pid(sock.get());
  VemodLink link(std::move(sock), holder > 0 ? holder : peer > 0 ? peer : file_pid);
  link.lock_ = std::move(lock);
  link.holder_ = holder;
  link.first_deadline_ms_ = now_ms() + kFirstAnswerMs;
  reason = link.send_line(*first_line, link.first_deadline_ms_);
  if (!reason.empty()) {
    warn_if_held(link.lock_.get(), holder, reason);
    return std::nullopt;
  }
  return link;
}

bool VemodLink::answer(VemodReply& first) {
  const std::string reason = read_reply(first_deadline_ms_, first);
  if (reason.empty()) return true;
  warn_if_held(lock_.get(), holder_, reason);
  return false;
}

std::string VemodLink::exchange(const std::string& line, long long deadline_ms, VemodReply& out) {
  std::string failure = send_line(line, deadline_ms);
  return failure.empty() ? read_reply(deadline_ms, out) : failure;
}

std::string VemodLink::send_line(const std::string& line, long long deadline_ms) {
  std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(sock_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A peer that hung up before reading shows as EPIPE or ECONNRESET here, or as the end of
    // data below, whichever comes first: one reason for both.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
      return "it closed the connection without an answer";
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return "the connection broke: " + errno_text(errno);
    const long long left = deadline_ms - now_ms();
    if (left <= 0) return kNoAnswer;
    pollfd p{sock_.get(), POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return {};
}

std::string VemodLink::read_reply(long long deadline_ms, VemodReply& out) {
  std::size_t nl = in_.find('\n');
  while (nl == std::string::npos) {
    if (in_.size() > kMaxReplyBytes)
      return "its reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes";
    const long long left = deadline_ms - now_ms();
    if (left <= 0) return kNoAnswer;
    pollfd p{sock_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return "cannot wait for its answer: " + errno_text(errno);
    if (ready <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno != ECONNRESET) return "the connection broke: " + errno_text(errno);
    if (n <= 0) return "it closed the connection without an answer";
    const std::size_t before = in_.size();
    in_.append(buf, static_cast<std::size_t>(n));
    nl = in_.find('\n', before);
  }
  const std::string reply = in_.substr(0, nl);
  in_.erase(0, nl + 1);
  out.doc = parse_json(reply);
  out.root = out.doc ? yyjson_doc_get_root(out.doc.get()) : nullptr;
  if (!yyjson_is_obj(out.root) || json_int(out.root, "version", 0) != 1 ||
      !yyjson_is_bool(yyjson_obj_get(out.root, "ok")))
    return "its reply is not one that vemoctl reads";
  out.ok = yyjson_get_bool(yyjson_obj_get(out.root, "ok"));
  out.code = out.ok ? 0 : static_cast<int>(json_int(out.root, "code", VEMO_ERR_OTHER));
  out.error = out.ok ? std::string() : json_str(out.root, "error");
  if (!out.ok && out.error.empty()) out.error = "vemod refused the request";
  return {};
}

std::optional<VemodReply> VemodLink::request(const std::string& line, long long timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    VemodReply reply;
    const std::string failure = exchange(line, deadline, reply);
    if (!failure.empty()) {
      if (failure == kNoAnswer)
        fail_with_message(who() + " did not answer within " +
                          std::to_string((timeout_ms + 999) / 1000) +
                          " s; what it was asked may still be done");
      else
        fail_with_message(who() + ": " + failure + "; what it was asked may have been done");
      return std::nullopt;
    }
    if (reply.ok || reply.code != kVemodBusy || now_ms() + kBusyPauseMs >= deadline) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
  }
}

std::optional<std::string> vemod_request(const char* op, const std::string* name,
                                         long long grace_ms) {
  MutDoc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val* obj = doc ? yyjson_mut_obj(doc.get()) : nullptr;
  if (obj == nullptr) throw std::bad_alloc();
  yyjson_mut_doc_set_root(doc.get(), obj);
  (void)yyjson_mut_obj_add_int(doc.get(), obj, "version", 1);
  (void)yyjson_mut_obj_add_str(doc.get(), obj, "op", op);
  if (name != nullptr)
    (void)yyjson_mut_obj_add_strncpy(doc.get(), obj, "name", name->data(), name->size());
  if (grace_ms >= 0) (void)yyjson_mut_obj_add_int(doc.get(), obj, "grace_ms", grace_ms);
  // Only a name that is not UTF-8 has no JSON string.
  return written(doc);
}

} // namespace vemoctl
