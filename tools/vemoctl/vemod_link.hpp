// vemoctl's way to the store's manager. While a vemod holds the store's lock
// (<root>/.vemod.lock), the control verbs go to it over its socket (<root>/.vemod.sock), one
// JSON line each way, so that what it starts is its own child and a stop is one it knows of.
// Without a vemod, with --direct, or with a vemod whose socket cannot be used (after one warning
// line), the library acts, as it always did.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "fd.hpp"
#include "json.hpp"

namespace vemoctl {

// --direct: the library acts, whoever manages the store.
void set_direct(bool direct);

// vemod's answer to one request.
struct VemodReply {
  Doc doc;
  yyjson_val* root = nullptr; // the reply's object
  bool ok = false;
  int code = 0;      // of a refusal: a VEMO_ERR_* kind or one of vemod's own (100 and above)
  std::string error; // of a refusal
};

// The codes of vemod's own refusals that vemoctl acts on.
inline constexpr int kVemodBusy = 104;
// The largest grace that vemod takes for a stop, in ms; a longer --timeout is cut to it.
inline constexpr long long kVemodMaxGraceMs = 3600LL * 1000;

// A connection to the vemod that manages the store.
class VemodLink {
public:
  // Connects to the store's vemod and asks it first the status of the service named (of every
  // service when name is null), whose reply goes to first. Nothing when the library is to act:
  // --direct was given, no vemod holds the store's lock, the name is not UTF-8 (vemod takes
  // none such), or vemod's socket cannot be used or did not answer (then with the warning on
  // standard error). Needs vemo_init.
  static std::optional<VemodLink> connect(const std::string* name, VemodReply& first);
  // connect in two halves: ask connects and sends the first request, answer reads its reply
  // (false when the library is to act, with the warning when one is due). What the caller does
  // in between goes on while vemod works on its answer.
  static std::optional<VemodLink> ask(const std::string* name);
  bool answer(VemodReply& first);

  // Sends one request line and reads its reply, waiting up to timeout_ms for it. A reply of
  // code busy (another request or the boot works on the service) is asked again until the time
  // is up. Nothing, with the failure printed ("vemoctl: vemod (pid N) ..."), when vemod did not
  // answer: the request may have been carried out or not.
  std::optional<VemodReply> request(const std::string& line, long long timeout_ms);

  // The pid of the vemod, as its lock tells; 0 when it is not known.
  [[nodiscard]] int pid() const { return pid_; }
  // "vemod (pid N)", or "vemod" when its pid is not known.
  [[nodiscard]] std::string who() const;

private:
  VemodLink(Fd sock, int pid) : sock_(std::move(sock)), pid_(pid) {}
  // One exchange: nothing with the reply in out, or the reason it failed.
  std::string exchange(const std::string& line, long long deadline_ms, VemodReply& out);
  // Its halves: the line sent, and the next reply line read.
  std::string send_line(const std::string& line, long long deadline_ms);
  std::string read_reply(long long deadline_ms, VemodReply& out);

  Fd sock_;
  int pid_ = 0;
  Fd lock_;                         // the store's lock file, for the warning of a failed answer
  int holder_ = 0;                  // the lock's holder as the kernel named it; -1: not read
  long long first_deadline_ms_ = 0; // by when the first reply must have come
  std::string in_;                  // what was read past the last reply line
};

// A request line; grace_ms below 0 is left out. Nothing for a name that is not UTF-8.
std::optional<std::string> vemod_request(const char* op, const std::string* name,
                                         long long grace_ms = -1);

} // namespace vemoctl
