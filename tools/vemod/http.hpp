// vemod's status page over HTTP (--http), read-only: served by libmicrohttpd on a thread of its
// own, from snapshots that vemod's loop takes when a request asks for one. The loop never
// waits for the server: it is woken through an eventfd, takes the snapshot and hands it over
// under a mutex. The server's thread waits for it a bounded time, and renders the page itself.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "options.hpp"
#include "status_page.hpp"
#include "sys.hpp"

struct MHD_Daemon;

namespace vemod {

class HttpServer {
public:
  // Listens on the address and serves; nullptr with the reason in error when it cannot.
  static std::unique_ptr<HttpServer> start(const HttpAddress& address, std::string& error);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Readable when a request waits for a snapshot; the loop watches it.
  [[nodiscard]] int wake_fd() const { return wake_.get(); }

  // What the loop is asked for: a snapshot, whose services named in `fresh` have their
  // settings read again (a service's own page shows its parameters as they are now).
  struct Wanted {
    std::uint64_t ticket = 0;
    std::set<std::string> fresh;
  };
  // Called when wake_fd is readable; false when nothing is wanted (any more).
  bool take_wanted(Wanted& out);
  void publish(std::shared_ptr<const page::Snapshot> snap, std::uint64_t ticket);

  // The answer to one request, counted: status, content type and body; the server's thread.
  struct Answer {
    int code = 200;
    const char* type = "text/html; charset=utf-8";
    std::string body;
    std::string nonce; // the page's inline style and script, allowed by its policy
    page::Route route = page::Route::kOther;
  };
  Answer answer(std::string_view method, std::string_view path);

private:
  HttpServer() = default;
  std::shared_ptr<const page::Snapshot> snapshot(const std::string* fresh_name);
  void count(page::Route r, int code);

  UniqueFd wake_;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const page::Snapshot> snap_; // guarded by mu_
  std::int64_t snap_ms_ = -1;                  // monotonic, when snap_ was taken
  std::uint64_t asked_ = 0;                    // the last ticket given to a request
  std::uint64_t served_ = 0;                   // the last ticket a snapshot answered
  bool woken_ = false;                         // wake_ holds a count the loop has not read
  bool stopping_ = false;
  std::set<std::string> fresh_;
  std::array<std::array<std::atomic<std::uint64_t>, page::kCodes.size()>, page::kRoutes> counts_{};
};

} // namespace vemod
