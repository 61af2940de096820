#include "http.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vemo/vemo.h>

#include "protocol.hpp"

namespace vemod {
namespace {

// A snapshot younger than this answers a page or a scrape as it is: many requests at once (a
// browser's refresh and a scraper) cost the loop one snapshot.
constexpr std::int64_t kFreshMs = 500;
// How long a request waits for the loop's snapshot before it is answered with the last one
// (or 503): the loop answers within a round, and a round never waits for anything.
constexpr auto kSnapshotWait = std::chrono::milliseconds(1000);
// libmicrohttpd's limits: connections at once (more are closed when accepted), seconds of
// silence before a connection is closed, and the memory of one connection, which bounds the
// request's line and headers (a larger request is answered 431 or closed).
constexpr unsigned kMaxConnections = 128;
constexpr unsigned kIdleSeconds = 10;
constexpr std::size_t kConnectionMemory = 32 * 1024;

char marker; // *state of a request whose headers have come

// Decodes %XX in place, as libmicrohttpd's own does, but a NUL decoded becomes a byte that is
// no UTF-8, so that the path is refused rather than cut short.
std::size_t unescape(void*, MHD_Connection*, char* s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  char* w = s;
  for (const char* r = s; *r != '\0';) {
    const int hi = r[0] == '%' ? hex(r[1]) : -1;
    const int lo = hi >= 0 ? hex(r[2]) : -1;
    if (lo >= 0) {
      const int v = hi * 16 + lo;
      *w++ = v == 0 ? '\xff' : static_cast<char>(v);
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  return static_cast<std::size_t>(w - s);
}

std::string make_nonce() {
  unsigned char raw[12] = {};
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    for (std::size_t i = 0; i < sizeof raw; ++i) // no entropy: unique enough per answer
      raw[i] = static_cast<unsigned char>(monotonic_ms() >> (i % 8 * 8));
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < sizeof raw; i += 3) {
    const unsigned v = (unsigned{raw[i]} << 16) | (unsigned{raw[i + 1]} << 8) | raw[i + 2];
    for (int k = 3; k >= 0; --k)
      out += kB64[(v >> (k * 6)) & 63];
  }
  return out;
}

// The listening socket, made here so that a failure has its reason.
UniqueFd listen_on(const HttpAddress& a, std::string& error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    (void)::inet_pton(AF_INET6, a.host.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(a.port);
    (void)::inet_pton(AF_INET, a.host.c_str(), &in4->sin_addr);
    len = sizeof *in4;
  }
  UniqueFd fd(::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (a.v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    error = errno_text(errno);
    return UniqueFd();
  }
  return fd;
}

bool bad_path(std::string_view path) {
  // "." and ".." name no page; a browser takes them out, and a request that keeps them is
  // made by hand.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "." || seg == "..") return true;
    pos = slash + 1;
  }
  return false;
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char*, std::size_t* upload_size, void** state) {
  if (*state == nullptr) {
    *state = &marker;
    return MHD_YES;
  }
  if (*upload_size != 0) { // a body is read and dropped: nothing here takes one
    *upload_size = 0;
    return MHD_YES;
  }
  auto* self = static_cast<HttpServer*>(cls);
  HttpServer::Answer a = self->answer(method, url);
  MHD_Response* r =
      MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  (void)MHD_add_response_header(r, "Content-Type", a.type);
  (void)MHD_add_response_header(r, "Cache-Control", "no-store");
  (void)MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  (void)MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  (void)MHD_add_response_header(r, "X-Frame-Options", "DENY");
  // Nothing from outside the page: its own inline style and script, and fetches of itself.
  const std::string policy =
      a.nonce.empty()
          ? std::string("default-src 'none'; frame-ancestors 'none'")
          : "default-src 'none'; style-src 'nonce-" + a.nonce + "'; script-src 'nonce-" + a.nonce +
                "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'";
  (void)MHD_add_response_header(r, "Content-Security-Policy", policy.c_str());
  if (a.code == 405) (void)MHD_add_response_header(r, "Allow", "GET, HEAD");
  const MHD_Result rc = MHD_queue_response(c, static_cast<unsigned>(a.code), r);
  MHD_destroy_response(r);
  return rc;
}

} // namespace

std::unique_ptr<HttpServer> HttpServer::start(const HttpAddress& address, std::string& error) {
  std::unique_ptr<HttpServer> self(new HttpServer());
  self->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!self->wake_) {
    error = errno_text(errno);
    return nullptr;
  }
  UniqueFd listen = listen_on(address, error);
  if (!listen) return nullptr;
  // One thread of libmicrohttpd's own, with epoll, serves every connection: what a client does
  // or fails to do is its business, bounded by the limits above, and never the loop's.
  const int fd = listen.get();
  self->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &on_request, self.get(),
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_UNESCAPE_CALLBACK, &unescape, nullptr, MHD_OPTION_END);
  if (self->daemon_ == nullptr) {
    error = "libmicrohttpd could not start its server";
    return nullptr;
  }
  (void)listen.release(); // the daemon's now: it closes it when it stops
  return self;
}

HttpServer::~HttpServer() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool HttpServer::take_wanted(Wanted& out) {
  std::uint64_t count = 0;
  (void)retry_eintr([&] { return ::read(wake_.get(), &count, sizeof count); });
  const std::lock_guard<std::mutex> lock(mu_);
  woken_ = false;
  if (served_ >= asked_) return false;
  out.ticket = asked_;
  out.fresh.swap(fresh_);
  fresh_.clear();
  return true;
}

void HttpServer::publish(std::shared_ptr<const page::Snapshot> snap, std::uint64_t ticket) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    snap_ = std::move(snap);
    snap_ms_ = monotonic_ms();
    if (ticket > served_) served_ = ticket;
  }
  cv_.notify_all();
}

std::shared_ptr<const page::Snapshot> HttpServer::snapshot(const std::string* fresh_name) {
  std::unique_lock<std::mutex> lock(mu_);
  if (fresh_name == nullptr && snap_ && monotonic_ms() - snap_ms_ < kFreshMs) return snap_;
  if (fresh_name != nullptr) fresh_.insert(*fresh_name);
  const std::uint64_t mine = ++asked_;
  if (!woken_) {
    const std::uint64_t one = 1;
    if (retry_eintr([&] { return ::write(wake_.get(), &one, sizeof one); }) == sizeof one)
      woken_ = true;
  }
  (void)cv_.wait_for(lock, kSnapshotWait, [&] { return served_ >= mine || stopping_; });
  return snap_;
}

void HttpServer::count(page::Route r, int code) {
  const std::size_t c = page::code_index(code);
  if (c < page::kCodes.size())
    counts_[static_cast<std::size_t>(r)][c].fetch_add(1, std::memory_order_relaxed);
}

HttpServer::Answer HttpServer::answer(std::string_view method, std::string_view path) {
  Answer a;
  const auto fail = [&](int code, const std::string& message) {
    a.code = code;
    a.type = "text/html; charset=utf-8";
    a.body = page::error_page(code, message);
    a.nonce.clear();
  };
  const auto name_after = [&](std::string_view prefix, std::string& name) {
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
    name = std::string(path.substr(prefix.size()));
    return name.find('/') == std::string::npos;
  };
  std::string name;
  if (path == "/")
    a.route = page::Route::kIndex;
  else if (name_after("/service/", name))
    a.route = page::Route::kService;
  else if (path == "/api/services" || name_after("/api/services/", name))
    a.route = page::Route::kApi;
  else if (path == "/metrics")
    a.route = page::Route::kMetrics;

  if (method != "GET" && method != "HEAD") {
    fail(405, "only GET and HEAD: the status page changes nothing");
  } else if (!protocol::is_utf8(path)) {
    a.route = page::Route::kOther;
    fail(400, "the path is no UTF-8");
  } else if (bad_path(path)) {
    a.route = page::Route::kOther;
    fail(400, "the path names . or ..");
  } else if (a.route == page::Route::kOther) {
    fail(404, "no such page");
  } else if (const auto snap = snapshot(a.route == page::Route::kService ||
                                                (a.route == page::Route::kApi && !name.empty())
                                            ? &name
                                            : nullptr);
             !snap) {
    fail(503, "vemod has not answered yet: try again");
  } else if (!name.empty() && snap->find(name) == nullptr) {
    fail(404, "no such service");
  } else {
    switch (a.route) {
    case page::Route::kIndex:
      a.nonce = make_nonce();
      a.body = page::index_page(*snap, a.nonce);
      break;
    case page::Route::kService:
      a.nonce = make_nonce();
      a.body = page::service_page(*snap, *snap->find(name), a.nonce);
      break;
    case page::Route::kApi:
      a.type = "application/json";
      a.body =
          name.empty() ? page::services_json(*snap) : page::service_json(*snap, *snap->find(name));
      break;
    case page::Route::kMetrics: {
      a.type = "text/plain; version=0.0.4; charset=utf-8";
      page::Counts counts{};
      for (std::size_t r = 0; r < page::kRoutes; ++r)
        for (std::size_t c = 0; c < page::kCodes.size(); ++c)
          counts[r][c] = counts_[r][c].load(std::memory_order_relaxed);
      // This scrape counts itself.
      ++counts[static_cast<std::size_t>(page::Route::kMetrics)][0];
      a.body = page::metrics(*snap, counts, wall_seconds());
      break;
    }
    case page::Route::kOther: break;
    }
    if (a.body.empty()) fail(503, "out of memory");
  }
  count(a.route, a.code);
  return a;
}

} // namespace vemod
