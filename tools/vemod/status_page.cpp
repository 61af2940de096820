/*
 * Turns one Snapshot into the status pages, the JSON documents and the Prometheus text. The page
 * makers append to a single string: head opens the document, the page's own parts follow, and tail
 * closes it with the refresh script. That script cuts the fetched text between the body tag and
 * the script tag and swaps elements by id, so the two tags' spelling and the ids beside data-live
 * belong to its contract. The times shown count from snap.taken, not from a clock read here;
 * metrics is handed its own now. The JSON makers build a yyjson document and answer an empty
 * string when that fails.
 */
#include "status_page.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <yyjson.h>

#include <vemo/vemo.h>

namespace vemod::page {
namespace {

constexpr std::int64_t kDay = 24 * 3600;
// Goes with kDay: plot takes events younger than kDay and gives each hour a column, so 24 columns
// of 3600 s must cover exactly that span. Changing one without the other sends the column index
// out of its array or leaves columns empty.
constexpr int kPlotHours = 24;

// The page's look, the same on every page. No resource comes from outside the page.
constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fff}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.4em 0 .4em}
p.meta{color:#555;margin:0 0 1em}
table{border-collapse:collapse}th,td{padding:.25em .7em;text-align:left;border-bottom:1px solid #ddd}
th{background:#f4f4f4;font-weight:600}td.num{text-align:right;font-variant-numeric:tabular-nums}
td.st{font-weight:600;border-radius:3px}
.ok{background:#d6f5d6;color:#0f5c0f}.starting,.pending{background:#fff0c2;color:#6e5200}
.paused{background:#dce6ff;color:#1b3c86}.failed{background:#ffd6d6;color:#9a1010}
.down{background:#ececec;color:#555}
code{font-family:ui-monospace,monospace}ul.names{columns:3;margin:.2em 0}
svg text{font:11px system-ui,sans-serif;fill:#555}
)";

// Every two seconds, the parts marked data-live are replaced by those of the page fetched
// again, so the page keeps its place; without scripts, the refresh in <noscript> reloads the
// whole page. Only the new body is parsed: its style and script carry the new answer's nonce,
// which this page's policy would refuse.
constexpr const char* kScript = R"(
(function(){
  function again(){
    fetch(location.pathname,{cache:"no-store"}).then(function(r){return r.ok?r.text():null;})
    .then(function(t){
      if(t===null)return;
      var b=t.indexOf("<body>"),e=t.indexOf("\x3cscript nonce=");
      if(b<0||e<b)return;
      var d=new DOMParser().parseFromString(t.slice(b,e),"text/html");
      document.querySelectorAll("[data-live]").forEach(function(o){
        var n=d.getElementById(o.id);if(n)o.replaceWith(document.importNode(n,true));
      });
    }).catch(function(){}).finally(function(){setTimeout(again,2000);});
  }
  setTimeout(again,2000);
})();
)";
constexpr int kRefreshSeconds = 5; // without scripts

// Zero and negative times mean no time and give a dash. gmtime_r fills a local tm, so concurrent
// callers share no buffer, and it fails when the year does not fit an int. Even a ten-digit year
// needs 29 characters and the terminator, which fit in 32.
std::string time_text(std::int64_t unix_seconds) {
  if (unix_seconds <= 0) return "-";
  const std::time_t t = unix_seconds;
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "-";
  char buf[32];
  (void)std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

const char* start_type_text(int t) {
  switch (t) {
  case 2: return "Auto";
  case 3: return "Manual";
  case 4: return "Disabled";
  default: return "unknown";
  }
}

// The newest event alone decides, as both branches return on the first pass. A restart by vemod or
// a plain end gives false, and so does an empty history.
bool last_end_failed(const ServiceView& v) {
  for (auto it = v.recent.rbegin(); it != v.recent.rend(); ++it) {
    if (it->kind == HistoryEvent::Kind::kRestart) return false;
    return it->kind == HistoryEvent::Kind::kFailure;
  }
  return false;
}

// The colour of a status, and the words beside it.
struct Tone {
  // A class name from kStyle. It points to a string literal, so a Tone can be copied freely, and
  // it goes into the HTML unescaped, while text is escaped by the pages.
  const char* css;
  std::string text;
};

// "start pending" for SERVICE_START_PENDING.
std::string status_word(const std::string& status_string) {
  // rfind with position 0 can match at the very start alone, which makes it a prefix test; 8 is
  // the length of "SERVICE_". A string without the prefix is kept whole.
  std::string w = status_string.rfind("SERVICE_", 0) == 0 ? status_string.substr(8) : status_string;
  for (char& c : w)
    c = c == '_' ? ' ' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return w;
}

// Live and pending states are settled by the status itself. What remains is a service that is not
// up, and there the reasons are tried from the strongest to the weakest.
Tone tone_of(const ServiceView& v) {
  const std::string word = status_word(v.status.status_string);
  switch (v.status.status) {
  case VEMO_SERVICE_RUNNING:
    return v.ready ? Tone{"ok", word} : Tone{"starting", word + ", not ready"};
  case VEMO_SERVICE_PAUSED: return {"paused", word};
  case VEMO_SERVICE_START_PENDING:
  case VEMO_SERVICE_STOP_PENDING:
  case VEMO_SERVICE_CONTINUE_PENDING:
  case VEMO_SERVICE_PAUSE_PENDING: return {"pending", word};
  default: break;
  }
  // The order matters because several of these can hold at once. A service that failed and waits
  // for its restart reads "restart due", and one that reached its start limit says so whatever its
  // last event was.
  if (v.status.start_limit_hit) return {"failed", word + ", failed: start limit hit"};
  if (v.restart_scheduled) return {"failed", word + ", restart due"};
  if (last_end_failed(v)) return {"failed", word + ", failed"};
  return {"down", word};
}

// The text comes back unescaped, so the pages pass it through html_escaped before it enters a
// cell.
std::string exit_text(const protocol::ServiceStatus& st) {
  if (!st.last_exit) return "-";
  return *st.last_exit + (st.core_dumped ? " (core dumped)" : "");
}

std::string number_or_dash(const std::optional<long long>& v) {
  return v ? std::to_string(*v) : "-";
}

// A paused service still shows its ready flag here, whereas the vemod_service_ready metric gives 0
// for it. In the other states readiness has no meaning and a dash is shown.
std::string ready_text(const ServiceView& v) {
  if (v.status.status != VEMO_SERVICE_RUNNING && v.status.status != VEMO_SERVICE_PAUSED) return "-";
  return v.ready ? "yes" : "no";
}

// The pages pass snap.taken as now, so the wait agrees with the "as of" time of the summary. A
// restart 90 s ahead reads "in 1 min 30 s"; one whose moment has come or passed reads "due".
std::string next_restart_text(const ServiceView& v, std::int64_t now) {
  if (!v.status.next_restart) return "-";
  const std::int64_t left = *v.status.next_restart - now;
  return left <= 0 ? "due" : "in " + duration_text(left);
}

// The nonce is written as it is, so it must hold no character that needs an escape in an
// attribute, and it must equal the one in the answer's policy or the browser drops the style.
void head(std::string& out, std::string_view title, std::string_view nonce) {
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>";
  out += html_escaped(title);
  out += "</title>\n<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
         "<noscript><meta http-equiv=\"refresh\" content=\"" +
         std::to_string(kRefreshSeconds) + "\"></noscript>\n<style nonce=\"";
  out += nonce;
  out += "\">";
  out += kStyle;
  // The script searches for this exact body tag, so an attribute added to it would stop the live
  // refresh. The escaped title cannot contain the tag by chance.
  out += "</style></head>\n<body>\n";
}

// The opening script tag marks where the refresh script stops reading, so whatever is to be
// refreshed has to be appended before this call.
void tail(std::string& out, std::string_view nonce) {
  out += "<script nonce=\"";
  out += nonce;
  out += "\">";
  out += kScript;
  out += "</script>\n</body></html>\n";
}

// The name needs two different escapes. For "a b&c" the address ends in a%20b%26c and the visible
// text is a b&amp;c. path_escaped leaves no quote or angle bracket, so its result can stand in the
// attribute as it is.
std::string service_link(std::string_view name) {
  return "<a href=\"/service/" + path_escaped(name) + "\">" + html_escaped(name) + "</a>";
}

void summary(std::string& out, const Snapshot& snap) {
  out += "<p class=\"meta\" id=\"summary\" data-live>store <code>" + html_escaped(snap.store) +
         "</code> · vemod " + html_escaped(snap.version) + ", pid " +
         std::to_string(snap.vemod_pid) + ", up " + duration_text(snap.taken - snap.vemod_started) +
         " · " + std::to_string(snap.services.size()) + " services · as of " +
         time_text(snap.taken) + "</p>\n";
}

// Restarts and failures of the last 24 hours, an hour a column.
void plot(std::string& out, const ServiceView& v, std::int64_t now) {
  std::array<int, kPlotHours> failures{}, restarts{};
  // A list shorter than the limit has lost nothing, so the plot shows the whole history and needs
  // no note about dropped events.
  bool all_kept = v.recent.size() < kRecentEvents;
  for (const HistoryEvent& e : v.recent) {
    const std::int64_t ago = now - e.at;
    // An event can lie in the future if the clock was set back. Both bounds must be checked before
    // the cast below: an age of 86400 s would give column -1, which becomes a huge index.
    if (ago < 0 || ago >= kDay) continue;
    // The newest hour is on the right. An age of 0 to 3599 s falls in column 23, 7200 s in column
    // 21 and 86399 s in column 0.
    const std::size_t col = static_cast<std::size_t>(kPlotHours - 1 - ago / 3600);
    // A plain end counts in neither array.
    if (e.kind == HistoryEvent::Kind::kFailure) ++failures[col];
    if (e.kind == HistoryEvent::Kind::kRestart) ++restarts[col];
  }
  // A full list whose oldest event is at least a day old still covers the whole window, so
  // whatever was dropped lies outside the plot. front is the oldest, as recent is kept oldest
  // first.
  if (!v.recent.empty() && now - v.recent.front().at >= kDay) all_kept = true;
  // Starting at 1 keeps the division in bar from dividing by zero when the day had no events.
  int top = 1;
  for (std::size_t i = 0; i < failures.size(); ++i)
    top = std::max({top, failures[i], restarts[i]});
  // Pixels: kLeft leaves room for the scale's number and kTop a margin above the tallest bar. The
  // drawing comes to 30 + 20 * 24 + 10 = 520 wide and 10 + 80 + 20 = 110 high.
  constexpr int kLeft = 30, kCol = 20, kHeight = 80, kTop = 10;
  const int width = kLeft + kCol * kPlotHours + 10;
  out += "<svg id=\"plot\" data-live xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         std::to_string(width) + "\" height=\"" + std::to_string(kTop + kHeight + 20) +
         "\" role=\"img\" aria-label=\"restarts and failures over the last 24 hours\">\n";
  out += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop + kHeight) +
         "\" x2=\"" + std::to_string(width - 10) + "\" y2=\"" + std::to_string(kTop + kHeight) +
         "\" stroke=\"#999\"/>\n";
  out +=
      "<text x=\"0\" y=\"" + std::to_string(kTop + 10) + "\">" + std::to_string(top) + "</text>\n";
  for (int i = 0; i < kPlotHours; ++i) {
    const auto col = static_cast<std::size_t>(i);
    const int x = kLeft + i * kCol;
    // Heights scale to the largest count: 3 with a top of 4 gives 60 px, drawn from y = 30 down to
    // the axis at 90. The minimum of 2 px keeps one event visible beside a column of hundreds,
    // where the integer division gives 0. The tooltip of column 23 reads "1 to 0 h ago".
    const auto bar = [&](int count, int dx, const char* colour, const char* cls, const char* what) {
      if (count == 0) return;
      const int h = std::max(2, count * kHeight / top);
      out += "<rect class=\"" + std::string(cls) + "\" x=\"" + std::to_string(x + dx) + "\" y=\"" +
             std::to_string(kTop + kHeight - h) + "\" width=\"8\" height=\"" + std::to_string(h) +
             "\" fill=\"" + colour + "\"><title>" + std::to_string(count) + " " + what + ", " +
             std::to_string(kPlotHours - i) + " to " + std::to_string(kPlotHours - 1 - i) +
             " h ago</title></rect>\n";
    };
    // The offsets 1 and 10 with a bar width of 8 put the pair side by side inside the column's 20
    // px without overlap.
    bar(failures[col], 1, "#c62828", "failure", "failures");
    bar(restarts[col], 10, "#1e5bb8", "restart", "restarts");
  }
  const int base = kTop + kHeight + 14;
  out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(base) +
         "\">-24 h</text><text x=\"" + std::to_string(kLeft + kCol * 12 - 12) + "\" y=\"" +
         std::to_string(base) + "\">-12 h</text><text x=\"" +
         std::to_string(kLeft + kCol * kPlotHours - 22) + "\" y=\"" + std::to_string(base) +
         "\">now</text>\n";
  out += "</svg>\n<p class=\"meta\"><span class=\"failed\">&#9632;</span> failures "
         "<span class=\"paused\">&#9632;</span> restarts";
  if (!all_kept) out += " · only the last " + std::to_string(kRecentEvents) + " events are kept";
  out += "</p>\n";
}

// Without a default the compiler can warn when a new Kind has no word here; the last return is for
// values outside the enumerators.
const char* event_word(HistoryEvent::Kind k) {
  switch (k) {
  case HistoryEvent::Kind::kEnd: return "ended";
  case HistoryEvent::Kind::kFailure: return "failed";
  case HistoryEvent::Kind::kRestart: return "restarted by vemod";
  }
  return "";
}

// A document freed when it goes out of scope.
struct MutDoc {
  // Null when the allocation fails, so users test it before building. Freeing null does nothing,
  // which lets the destructor run either way.
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  MutDoc() = default;
  // A copy would own the same document and free it a second time.
  MutDoc(const MutDoc&) = delete;
  MutDoc& operator=(const MutDoc&) = delete;
  ~MutDoc() { yyjson_mut_doc_free(doc); }
};

// An empty result means failure: no document, no memory, or a string that is not valid UTF-8,
// which yyjson refuses to write with these flags. A success ends in a newline and so is never
// empty.
std::string written(yyjson_mut_doc* doc) {
  std::size_t len = 0;
  char* text = doc != nullptr ? yyjson_mut_write(doc, 0, &len) : nullptr;
  if (text == nullptr) return {};
  std::string out(text, len);
  std::free(text); // NOLINT(cppcoreguidelines-no-malloc): yyjson's own allocation
  out.push_back('\n');
  return out;
}

// The value is copied into the document, so v may go away before the writing. The key is not
// copied, so it has to outlive the document; the callers pass literals.
void add_string(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* key, const std::string& v) {
  (void)yyjson_mut_obj_add_strncpy(doc, obj, key, v.data(), v.size());
}

// The array belongs to doc and has to be attached to a value of that same document. An empty list
// becomes an empty array.
yyjson_mut_val* string_array(yyjson_mut_doc* doc, const std::vector<std::string>& items) {
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  for (const std::string& s : items)
    (void)yyjson_mut_arr_add_strncpy(doc, arr, s.data(), s.size());
  return arr;
}

// One metric family's header.
void family(std::string& out, const char* name, const char* type, const char* help) {
  // The format wants these two lines once for each metric name, ahead of its samples, so this is
  // called once and the samples follow before the next family begins.
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// labels comes without braces and with its values already escaped, as in service="a". An empty
// string leaves the braces out, for metrics about vemod itself.
void sample(std::string& out, const char* name, const std::string& labels, long long value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

} // namespace

// A binary search, so services must be sorted by name in the byte order of std::string, or names
// that are present may be missed. The pointer goes into the snapshot's vector and lasts as long as
// that is unchanged.
const ServiceView* Snapshot::find(std::string_view name) const {
  const auto it =
      std::lower_bound(services.begin(), services.end(), name,
                       [](const ServiceView& v, std::string_view n) { return v.status.name < n; });
  return it != services.end() && it->status.name == name ? &*it : nullptr;
}

// For 404 the index is 2. For a code not in the table it is 6, one past the last column of Counts,
// so a caller has to compare it with kCodes.size() before indexing.
std::size_t code_index(int code) {
  const auto it = std::find(kCodes.begin(), kCodes.end(), code);
  return static_cast<std::size_t>(it - kCodes.begin());
}

// The names stand in the order of Route's enumerators, and metrics walks them by number, so a new
// route needs a name at the same place and a larger kRoutes.
const char* route_name(Route r) {
  static constexpr const char* kNames[kRoutes] = {"index", "service", "api", "metrics", "other"};
  return kNames[static_cast<std::size_t>(r)];
}

// Both kinds of quote are replaced, so the result fits attributes quoted either way. Bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

std::string path_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A plain char may be signed, and then a byte such as 0xC3 would be negative and c >> 4 would
    // index before the table. As unsigned it gives %C3. A slash becomes %2F, so a name stays one
    // path segment.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Backslash, quote and newline are the characters the exposition format has escaped in label
// values. One pass handles them, so a backslash added for a quote is not doubled again.
std::string label_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Shows the two largest units and drops the rest. For 11565 s the hours are 3, and 11565 % 3600 =
// 765 s give 12 minutes, hence "3 h 12 min"; 90061 s read "1 d 1 h".
std::string duration_text(std::int64_t s) {
  if (s < 0) return "-";
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  if (s < kDay) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  return std::to_string(s / kDay) + " d " + std::to_string(s % kDay / 3600) + " h";
}

std::string index_page(const Snapshot& snap, std::string_view nonce) {
  std::string out;
  // A rough size for the head and each row that saves reallocations; a longer page simply grows.
  out.reserve(4096 + snap.services.size() * 400);
  head(out, "vemod: " + snap.store, nonce);
  out += "<h1>Services</h1>\n";
  summary(out, snap);
  // The live mark is on the body of the table, so a refresh replaces the rows, including services
  // added or gone, and leaves the header in place.
  out += "<table id=\"services\"><thead><tr><th>Name</th><th>Display name</th><th>Status</th>"
         "<th>Ready</th><th>PID</th><th>Uptime</th><th>Restarts</th><th>Last exit</th>"
         "<th>Next restart</th></tr></thead>\n<tbody id=\"rows\" data-live>\n";
  for (const ServiceView& v : snap.services) {
    const protocol::ServiceStatus& st = v.status;
    const Tone tone = tone_of(v);
    out += "<tr data-name=\"" + html_escaped(st.name) + "\"><td>" + service_link(st.name) +
           "</td><td>" + html_escaped(v.settings.display_name) + "</td><td class=\"st " + tone.css +
           "\">" + html_escaped(tone.text) + "</td><td>" + ready_text(v) +
           "</td><td class=\"num\">" + number_or_dash(st.pid) + "</td><td class=\"num\">" +
           (st.uptime_seconds ? duration_text(*st.uptime_seconds) : "-") +
           "</td><td class=\"num\">" + number_or_dash(st.restarts) + "</td><td>" +
           html_escaped(exit_text(st)) + "</td><td>" + next_restart_text(v, snap.taken) +
           "</td></tr>\n";
  }
  out += "</tbody></table>\n";
  if (snap.services.empty()) out += "<p>No services.</p>\n";
  out += "<p class=\"meta\">Also: <a href=\"/api/services\">/api/services</a> · "
         "<a href=\"/metrics\">/metrics</a></p>\n";
  tail(out, nonce);
  return out;
}

// v should be a service of snap: the facts come from v, while snap supplies the time, the services
// that depend on v and the check for missing dependencies.
std::string service_page(const Snapshot& snap, const ServiceView& v, std::string_view nonce) {
  const protocol::ServiceStatus& st = v.status;
  const Settings& cfg = v.settings;
  std::string out;
  head(out, st.name + " - vemod", nonce);
  out += "<p class=\"meta\"><a href=\"/\">All services</a></p>\n<h1>" + html_escaped(st.name) +
         "</h1>\n";
  if (!cfg.display_name.empty() && cfg.display_name != st.name)
    out += "<p class=\"meta\">" + html_escaped(cfg.display_name) + "</p>\n";
  const Tone tone = tone_of(v);
  // row inserts its value as HTML, so callers escape text first. A cls gives the cell a status
  // colour.
  const auto row = [&](const char* key, const std::string& html, const char* cls = nullptr) {
    out += "<tr><th>";
    out += key;
    out += "</th><td";
    if (cls != nullptr) out += std::string(" class=\"st ") + cls + "\"";
    out += ">" + html + "</td></tr>\n";
  };
  out += "<table id=\"facts\" data-live>\n";
  row("Status", html_escaped(tone.text), tone.css);
  row("Ready", ready_text(v));
  row("Status text", v.status_text ? html_escaped(*v.status_text) : "-");
  row("PID", number_or_dash(st.pid));
  row("Started", st.started ? time_text(*st.started) : "-");
  row("Uptime", st.uptime_seconds ? duration_text(*st.uptime_seconds) : "-");
  row("Restarts", number_or_dash(st.restarts));
  row("Failure count", number_or_dash(st.failures));
  row("Last exit", html_escaped(exit_text(st)));
  row("Last failure", st.last_failure ? time_text(*st.last_failure) : "-");
  row("Next restart", next_restart_text(v, snap.taken));
  out += "</table>\n";

  out += "<h2>Restarts and failures, last 24 hours</h2>\n";
  plot(out, v, snap.taken);

  out += "<h2>Recent history</h2>\n<table id=\"history\" data-live><thead><tr><th>Time</th>"
         "<th>Event</th><th>Exit</th></tr></thead><tbody>\n";
  // Stored oldest first and shown newest first. The row's class ends in the Kind's own value taken
  // as one character.
  for (auto it = v.recent.rbegin(); it != v.recent.rend(); ++it)
    out += "<tr class=\"event-" + std::string(1, static_cast<char>(it->kind)) + "\"><td>" +
           time_text(it->at) + "</td><td>" + event_word(it->kind) + "</td><td>" +
           (it->exit.empty() ? "-" : html_escaped(it->exit)) + "</td></tr>\n";
  if (v.recent.empty()) out += "<tr><td colspan=\"3\">nothing yet</td></tr>\n";
  out += "</tbody></table>\n";

  // The parts from here on carry no data-live, so they stay as loaded until the whole page is
  // loaded again.
  out += "<h2>Dependencies</h2>\n";
  // Settings name what a service needs, not who needs it, so the reverse is found by searching
  // every service's list for this exact name. The result keeps the snapshot's name order.
  std::vector<std::string> dependents;
  for (const ServiceView& o : snap.services)
    if (std::find(o.settings.dependencies.begin(), o.settings.dependencies.end(), st.name) !=
        o.settings.dependencies.end())
      dependents.push_back(o.status.name);
  const auto links = [&](const std::vector<std::string>& names) {
    if (names.empty()) return std::string("none");
    std::string html;
    for (const std::string& n : names) {
      if (!html.empty()) html += ", ";
      // A dependency that the store does not hold is named without a link.
      html += snap.find(n) != nullptr ? service_link(n) : html_escaped(n) + " (missing)";
    }
    return html;
  };
  out += "<table id=\"dependencies\">\n";
  row("Depends on", links(cfg.dependencies));
  row("Needed by", links(dependents));
  out += "</table>\n";

  out += "<h2>Configuration</h2>\n<table id=\"config\">\n";
  // An error adds a row and does not end the table; the settings below are still shown with
  // whatever they hold.
  if (!cfg.ok) row("Error", html_escaped(cfg.error));
  row("Display name", html_escaped(cfg.display_name));
  row("Description", cfg.description.empty() ? "-" : html_escaped(cfg.description));
  row("Start type",
      std::string(start_type_text(cfg.start_type)) + (cfg.delayed ? ", delayed" : ""));
  row("Account", cfg.account.empty() ? "-" : html_escaped(cfg.account));
  row("Program", cfg.exe_path.empty() ? "-" : "<code>" + html_escaped(cfg.exe_path) + "</code>");
  std::string params;
  for (const std::string& p : cfg.parameters)
    params += "<li><code>" + html_escaped(p) + "</code></li>";
  row("Parameters", params.empty() ? "none"
                                   : "<ul class=\"names\" id=\"parameters\">" + params +
                                         "</ul>(names only: their values may hold secrets)");
  out += "</table>\n<p class=\"meta\">As JSON: <a href=\"/api/services/" + path_escaped(st.name) +
         "\">/api/services/" + html_escaped(st.name) + "</a></p>\n";
  tail(out, nonce);
  return out;
}

// Takes no nonce and skips head and tail, so it has neither inline style nor script and does not
// refresh itself.
std::string error_page(int code, std::string_view message) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                    std::to_string(code) + "</title></head><body><h1>" + std::to_string(code) +
                    "</h1><p>" + html_escaped(message) +
                    "</p><p><a href=\"/\">All services</a></p></body></html>\n";
  return out;
}

// A store without services gives an empty array, which a caller can tell from the empty string of
// a failure.
std::string services_json(const Snapshot& snap) {
  MutDoc d;
  yyjson_mut_val* arr = d.doc != nullptr ? yyjson_mut_arr(d.doc) : nullptr;
  if (arr == nullptr) return {};
  yyjson_mut_doc_set_root(d.doc, arr);
  for (const ServiceView& v : snap.services) {
    yyjson_mut_val* obj = yyjson_mut_arr_add_obj(d.doc, arr);
    if (obj == nullptr) return {};
    protocol::add_status_members(d.doc, obj, v.status);
  }
  return written(d.doc);
}

std::string service_json(const Snapshot& snap, const ServiceView& v) {
  (void)snap;
  MutDoc d;
  yyjson_mut_val* obj = d.doc != nullptr ? yyjson_mut_obj(d.doc) : nullptr;
  if (obj == nullptr) return {};
  yyjson_mut_doc_set_root(d.doc, obj);
  // The same members as in the services_json array come first, so a reader of one form can read
  // the other; the settings and history are added after them.
  protocol::add_status_members(d.doc, obj, v.status);
  const Settings& cfg = v.settings;
  add_string(d.doc, obj, "display_name", cfg.display_name);
  add_string(d.doc, obj, "description", cfg.description);
  (void)yyjson_mut_obj_add_sint(d.doc, obj, "start_type", cfg.start_type);
  (void)yyjson_mut_obj_add_bool(d.doc, obj, "delayed_auto_start", cfg.delayed);
  (void)yyjson_mut_obj_add_val(d.doc, obj, "dependencies", string_array(d.doc, cfg.dependencies));
  (void)yyjson_mut_obj_add_val(d.doc, obj, "parameters", string_array(d.doc, cfg.parameters));
  yyjson_mut_val* recent = yyjson_mut_obj_add_arr(d.doc, obj, "recent");
  // Oldest first here, the reverse of the page's table. An event without an exit text gets null
  // instead of an empty string.
  for (const HistoryEvent& e : v.recent) {
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(d.doc, recent);
    if (o == nullptr) return {};
    (void)yyjson_mut_obj_add_sint(d.doc, o, "at", e.at);
    (void)yyjson_mut_obj_add_str(d.doc, o, "event",
                                 e.kind == HistoryEvent::Kind::kRestart   ? "restart"
                                 : e.kind == HistoryEvent::Kind::kFailure ? "failure"
                                                                          : "end");
    if (e.exit.empty())
      (void)yyjson_mut_obj_add_null(d.doc, o, "exit");
    else
      add_string(d.doc, o, "exit", e.exit);
  }
  return written(d.doc);
}

std::string metrics(const Snapshot& snap, const Counts& counts, std::int64_t now) {
  std::string out;
  out.reserve(2048 + snap.services.size() * 900);
  // Built once, as many families reuse them. labels[i] belongs to snap.services[i], so both must
  // be walked with the same index.
  std::vector<std::string> labels;
  labels.reserve(snap.services.size());
  for (const ServiceView& v : snap.services)
    labels.push_back("service=\"" + label_escaped(v.status.name) + "\"");
  // value answers an optional: nothing leaves out the service's sample, while a 0 is still
  // written, because the test is on the optional and not on the number. The header appears even
  // when no service has a sample.
  const auto each = [&](const char* name, const char* type, const char* help, auto value) {
    family(out, name, type, help);
    for (std::size_t i = 0; i < snap.services.size(); ++i)
      if (const std::optional<long long> x = value(snap.services[i]))
        sample(out, name, labels[i], *x);
  };
  using V = const ServiceView&;
  each("vemod_service_up", "gauge", "Whether the service's process runs (1), paused or not.",
       [](V v) -> std::optional<long long> {
         return v.status.status == VEMO_SERVICE_RUNNING || v.status.status == VEMO_SERVICE_PAUSED;
       });
  each("vemod_service_status", "gauge",
       "The service's status: 1 stopped, 2 start pending, 3 stop pending, 4 running, 5 continue "
       "pending, 6 pause pending, 7 paused.",
       [](V v) -> std::optional<long long> { return v.status.status; });
  each("vemod_service_ready", "gauge", "Whether the service is running and ready.",
       [](V v) -> std::optional<long long> {
         return v.ready && v.status.status == VEMO_SERVICE_RUNNING;
       });
  // A missing count is written as 0, so each service's counter exists before its first restart.
  each("vemod_service_restarts_total", "counter", "Restarts that vemod made of the service.",
       [](V v) -> std::optional<long long> { return v.status.restarts.value_or(0); });
  each("vemod_service_failures_total", "counter",
       "Failures of the service that this vemod saw: ends that nobody asked for.",
       [](V v) -> std::optional<long long> { return v.failures_seen; });
  each("vemod_service_recovery_failures", "gauge",
       "The failure count that chooses the next recovery action; 0 after the reset period.",
       [](V v) -> std::optional<long long> { return v.status.failures.value_or(0); });
  // The facts are in the labels and the value is a constant 1. A service whose process has not
  // ended yet has no sample here.
  family(out, "vemod_service_last_exit_info", "gauge",
         "How the service's last process ended: an exit code, a signal name or unknown.");
  for (std::size_t i = 0; i < snap.services.size(); ++i)
    if (const auto& e = snap.services[i].status.last_exit)
      sample(out, "vemod_service_last_exit_info",
             labels[i] + ",exit=\"" + label_escaped(*e) + "\",core_dumped=\"" +
                 (snap.services[i].status.core_dumped ? "true" : "false") + "\"",
             1);
  each("vemod_service_start_time_seconds", "gauge",
       "When the service's running process started, in seconds since the epoch.",
       [](V v) -> std::optional<long long> { return v.status.started; });
  each("vemod_service_next_restart_time_seconds", "gauge",
       "When vemod restarts the service next, in seconds since the epoch.",
       [](V v) -> std::optional<long long> { return v.status.next_restart; });

  family(out, "vemod_start_time_seconds", "gauge",
         "When vemod started, in seconds since the epoch.");
  sample(out, "vemod_start_time_seconds", "", snap.vemod_started);
  family(out, "vemod_uptime_seconds", "gauge", "How long vemod has run.");
  // Held at 0 in case now lies before the start, as after the clock is set back. The template
  // argument is needed because 0 and the difference differ in type.
  sample(out, "vemod_uptime_seconds", "", std::max<std::int64_t>(0, now - snap.vemod_started));
  family(out, "vemod_services", "gauge", "The services of the store that vemod manages.");
  sample(out, "vemod_services", "", static_cast<long long>(snap.services.size()));
  family(out, "vemod_http_requests_total", "counter",
         "Requests of the status page, by part and answer.");
  // Pairs with a count are written, plus code 200 of each route but kOther even at 0. With no
  // requests yet that makes four samples, so those series exist from the start without filling the
  // output with zeros.
  for (std::size_t r = 0; r < kRoutes; ++r)
    for (std::size_t c = 0; c < kCodes.size(); ++c)
      if (counts[r][c] != 0 || (c == 0 && r != static_cast<std::size_t>(Route::kOther)))
        sample(out, "vemod_http_requests_total",
               std::string("handler=\"") + route_name(static_cast<Route>(r)) + "\",code=\"" +
                   std::to_string(kCodes[c]) + "\"",
               static_cast<long long>(counts[r][c]));
  return out;
}

} // namespace vemod::page
