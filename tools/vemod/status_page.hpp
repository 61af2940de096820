// What vemod's status page shows, and how: the snapshot that vemod's loop takes of its services,
// and the pages, documents and metrics made from it. Formatting only: nothing here does I/O,
// and nothing here runs on vemod's loop, so a page of a thousand services costs the loop only
// the snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history.hpp"
#include "protocol.hpp"
#include "store_view.hpp"

namespace vemod::page {

// One service as the loop saw it.
struct ServiceView {
  protocol::ServiceStatus status;
  bool ready = false;
  std::optional<std::string> status_text; // what the service last told of itself
  Settings settings;                      // display name, dependencies, parameter names
  std::vector<HistoryEvent> recent;       // oldest first
  long long failures_seen = 0;            // by this vemod
  bool restart_scheduled = false;
};

struct Snapshot {
  std::int64_t taken = 0;         // unix seconds
  std::int64_t vemod_started = 0; // unix seconds
  int vemod_pid = 0;
  std::string store;
  std::string version;
  std::vector<ServiceView> services; // sorted by name; names that are no UTF-8 are left out

  [[nodiscard]] const ServiceView* find(std::string_view name) const;
};

// The pages' parts, counted in the metrics.
enum class Route : std::uint8_t { kIndex, kService, kApi, kMetrics, kOther };
inline constexpr std::size_t kRoutes = 5;
// The answers counted, by code.
inline constexpr std::array<int, 6> kCodes = {200, 400, 404, 405, 431, 503};
using Counts = std::array<std::array<std::uint64_t, kCodes.size()>, kRoutes>;
[[nodiscard]] std::size_t code_index(int code); // kCodes.size() for a code not counted
[[nodiscard]] const char* route_name(Route r);

// The pages; nonce is the one the answer's Content-Security-Policy allows for its inline style
// and script.
std::string index_page(const Snapshot& snap, std::string_view nonce);
std::string service_page(const Snapshot& snap, const ServiceView& v, std::string_view nonce);
std::string error_page(int code, std::string_view message);

// The documents of `vemoctl status --json`: every service as an array, one as its object
// (which also tells its settings, parameter names and recent history).
std::string services_json(const Snapshot& snap);
std::string service_json(const Snapshot& snap, const ServiceView& v);

// The Prometheus text exposition (format 0.0.4).
std::string metrics(const Snapshot& snap, const Counts& counts, std::int64_t now);

// Escapes for HTML text and attribute values, for a path segment, and for a label value.
std::string html_escaped(std::string_view text);
std::string path_escaped(std::string_view text);
std::string label_escaped(std::string_view text);

// How long ago or how far ahead, as "3 h 12 min"; "-" for none.
std::string duration_text(std::int64_t seconds);

} // namespace vemod::page
