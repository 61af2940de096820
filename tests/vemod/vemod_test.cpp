// The rules of vemod that need no process: the boot plan, failure counting and actions, the
// restart delay, the state file, the words of a failure command, the command line, the way
// text is shown and the language of the control socket.
#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "command.hpp"
#include "history.hpp"
#include "log.hpp"
#include "options.hpp"
#include "plan.hpp"
#include "platform/ops/supervisor.hpp"
#include "protocol.hpp"
#include "readiness.hpp"
#include "recovery.hpp"
#include "service_params.hpp"
#include "shown_text.hpp"
#include "status_page.hpp"
#include "start_limit.hpp"
#include "store_view.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemod {
namespace {

// Fields not set here keep their defaults, so a service made this way counts as having a readable
// dependency list. In the plans below, start type 4 is the one refused as disabled, while 2 and 3
// both start when they are needed.
PlanService svc(int start_type, std::vector<std::string> deps = {}, bool running = false) {
  PlanService s;
  s.start_type = start_type;
  s.dependencies = std::move(deps);
  s.running = running;
  return s;
}

// Keyed by name, so two refusals of one service would fall together here. A test that cares about
// repeats has to look at the number of steps as well.
std::map<std::string, std::string> refusals(const std::vector<PlanStep>& steps) {
  std::map<std::string, std::string> out;
  for (const PlanStep& s : steps)
    if (!s.refusal.empty()) out[s.name] = s.refusal;
  return out;
}

// Keeps the order of the plan, because the tests compare that order and not just the set of names.
std::vector<std::string> started(const std::vector<PlanStep>& steps) {
  std::vector<std::string> out;
  for (const PlanStep& s : steps)
    if (s.refusal.empty()) out.push_back(s.name);
  return out;
}

// From the target app the plan goes down to db and then disk, so disk comes out first, then db,
// then app. The target other follows in the order asked. The service idle is neither a target nor
// a dependency of one, so it gets no step despite being in the store.
TEST(Plan, DependenciesComeFirstAndOnlyWhatIsNeededStarts) {
  const std::map<std::string, PlanService> store = {
      {"app", svc(2, {"db", "cache"})}, {"db", svc(3, {"disk"})}, {"disk", svc(2)},
      {"cache", svc(2, {}, true)},      {"idle", svc(3)},         {"other", svc(2)},
  };
  const std::vector<PlanStep> steps = plan_start(store, {"app", "other"});
  EXPECT_EQ((std::vector<std::string>{"disk", "db", "app", "other"}), started(steps));
  EXPECT_TRUE(refusals(steps).empty());
  // The after list holds the dependencies a step has to wait for, and only those that have a step
  // of their own. Reading a name that is not in this map gives an empty list, so the check of
  // started() above is what proves that disk and other really have steps.
  std::map<std::string, std::vector<std::string>> after;
  for (const PlanStep& s : steps)
    after[s.name] = s.after;
  EXPECT_EQ((std::vector<std::string>{"db"}), after["app"]); // cache runs already
  EXPECT_EQ((std::vector<std::string>{"disk"}), after["db"]);
  EXPECT_TRUE(after["disk"].empty());
  EXPECT_TRUE(after["other"].empty());
}

// A refusal passes up one level at a time: each service names its own direct dependency, not the
// root of the trouble. So chain blames on_off, and only on_off speaks of the disabled service.
// Members of a cycle each tell the cycle from their own place, while on_cycle, which merely leads
// into it, is told that b cannot start.
TEST(Plan, RefusalsNameTheirReasonOnceEach) {
  PlanService unreadable = svc(3);
  // The list from svc() is empty, so without this flag the service would look like one that has no
  // dependencies and would start.
  unreadable.dependencies_known = false;
  const std::map<std::string, PlanService> store = {
      {"a", svc(2, {"b"})},
      {"b", svc(3, {"c"})},
      {"c", svc(3, {"a"})},
      {"self", svc(2, {"self"})},
      {"on_cycle", svc(2, {"b"})},
      {"missing", svc(2, {"ghost"})},
      {"off", svc(4)},
      {"on_off", svc(2, {"off"})},
      {"off_but_running", svc(4, {}, true)},
      {"on_running_off", svc(2, {"off_but_running"})},
      {"unreadable", unreadable},
      {"on_unreadable", svc(2, {"unreadable"})},
      {"chain", svc(2, {"on_off"})},
      {"dup", svc(2, {"off_but_running", "off_but_running"})},
  };
  // on_cycle is asked for twice here, and dup lists its dependency twice. Neither may lead to a
  // second step.
  const std::vector<PlanStep> steps =
      plan_start(store, {"a", "self", "on_cycle", "missing", "on_off", "on_running_off",
                         "on_unreadable", "chain", "dup", "on_cycle"});
  const std::map<std::string, std::string> expected = {
      {"a", "dependency cycle: a -> b -> c -> a"},
      {"b", "dependency cycle: b -> c -> a -> b"},
      {"c", "dependency cycle: c -> a -> b -> c"},
      {"self", "dependency cycle: self -> self"},
      {"on_cycle", "dependency b cannot start"},
      {"missing", "dependency ghost is missing"},
      {"on_off", "dependency off is disabled"},
      {"unreadable", "its dependency list cannot be read"},
      {"on_unreadable", "dependency unreadable cannot start"},
      {"chain", "dependency on_off cannot start"},
  };
  // The services off and ghost have no entry: the refusal stands with the service that needs them.
  // b, c and unreadable do have one although nobody asked for them by name, since the plan reached
  // them as dependencies.
  EXPECT_EQ(expected, refusals(steps));
  // A disabled service that runs already satisfies whoever depends on it and needs no step itself,
  // so both of its dependents may start.
  EXPECT_EQ((std::vector<std::string>{"on_running_off", "dup"}), started(steps));
  // Ten refusals and two starts make 12 steps. The map in refusals() would hide a repeated step,
  // this count does not.
  EXPECT_EQ(steps.size(), expected.size() + 2); // one step per service, however often named
}

// The dependency ghost does not exist, but up is running, so its dependencies no longer matter and
// nothing is refused. A target that the store does not know is dropped without a refusal.
TEST(Plan, RunningTargetsAndUnknownNamesNeedNoStep) {
  const std::map<std::string, PlanService> store = {{"up", svc(2, {"ghost"}, true)}};
  EXPECT_TRUE(plan_start(store, {"up", "nowhere"}).empty());
}

TEST(Recovery, FailuresAreCountedWithinTheResetPeriod) {
  // The time since the last failure is in milliseconds but the period is in seconds, so 600 means
  // 600000 ms. A gap of 599999 still adds to the count, a gap of exactly 600000 starts again at 1.
  // A gap of -1 goes with having no earlier failure.
  struct Case {
    long long before;
    std::int64_t since_ms;
    int reset_s;
    long long count;
  };
  const Case cases[] = {
      {0, -1, 600, 1},     // the first ever
      {1, 1000, 600, 2},   // within the period
      {2, 599999, 600, 3}, // just within
      {5, 600000, 600, 1}, // a whole period without one: counted afresh
      {7, 10, 0, 1},       // no reset period: every failure is the first
      {0, 10, 600, 1},     // the count was reset to 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.count, count_failure(c.before, c.since_ms, c.reset_s))
        << c.before << " " << c.since_ms << " " << c.reset_s;
}

TEST(Recovery, TheActionFollowsTheCount) {
  // The order is reset period, first, second, subsequent. The three actions differ and are not in
  // rising order, so an action taken from the wrong field shows. The third failure and the
  // fortieth both take the last one.
  const Recovery r{0, 1, 3, 2};
  const std::pair<long long, int> cases[] = {{1, 1}, {2, 3}, {3, 2}, {40, 2}};
  for (const auto& [count, action] : cases)
    EXPECT_EQ(action, action_for(r, count)) << count;
}

// Each member has its own value, so two that were swapped would be noticed. Well-formed JSON is
// not enough: an empty object, an array and an object with only some of the members are refused
// like text that is no JSON.
TEST(Recovery, TheLibrarysDocumentIsRead) {
  Recovery r;
  ASSERT_TRUE(parse_recovery(R"({"reset_seconds":600,"first":1,"second":2,"subsequent":3})", r));
  EXPECT_EQ(600, r.reset_seconds);
  EXPECT_EQ(1, r.first);
  EXPECT_EQ(2, r.second);
  EXPECT_EQ(3, r.subsequent);
  for (const char* bad : {"{}", "[]", "", "{\"reset_seconds\":1}", "not json"})
    EXPECT_FALSE(parse_recovery(bad, r)) << bad;
}

// Adds nothing to its base. It exists because TEST_F takes the name of the suite from the fixture
// class.
class Throttle : public vemo::test::StoreTest {};

// One meaning of AppThrottle: the delay before vemod restarts a failed service is the base
// delay of the library's supervisor (vemoctl run, the dispatcher) for the same value.
TEST_F(Throttle, VemodAndTheSupervisorTakeTheSameDelay) {
  install("svc");
  // The value is read like a leading number: blanks before it are skipped and text after it is
  // dropped, so \" 7x\" gives 7. What has no number, and what is zero or negative, falls back to
  // 1500, the same as a value that is not set. A number too large for an int is held at
  // 2147483647.
  const std::pair<const char*, int> cases[] = {
      {"0", 1500},
      {"-5", 1500},
      {"", 1500},
      {"abc", 1500},
      {"250", 250},
      {" 7x", 7},
      {"99999999999", 2147483647},
      {nullptr, 1500}, // not set
  };
  for (const auto& [value, ms] : cases) {
    // The null case has to be told apart first, as adding a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(value == nullptr ? "(not set)" : std::string("\"") + value + "\"");
    if (value == nullptr)
      ASSERT_EQ(0, vemo_service_reset_param("svc", "AppThrottle")) << vemo_last_error();
    else
      ASSERT_EQ(0, vemo_service_set_param("svc", "AppThrottle", value)) << vemo_last_error();
    // Loaded afresh in each turn, after the parameter was changed, so that the record holds the
    // value under test.
    vemo::DispatchRecord rec;
    ASSERT_EQ(0, vemo::test::load_dispatch_record("svc", rec)) << vemo_last_error();
    // Both sides are compared with the same number from the table and not just with each other, so
    // a change made to both at once is noticed too.
    EXPECT_EQ(ms, vemo::base_delay_ms(rec.config.throttle_ms));
    EXPECT_EQ(ms, restart_throttle_ms("svc"));
  }
}

// The first argument says whether the exit is known at all, the second whether the number is a
// signal or an exit code. When the first is false the number is ignored: a 0 then reads
// \"unknown\" and not as a clean exit.
TEST(Recovery, ExitsAreToldAsCodeSignalOrUnknown) {
  EXPECT_EQ("0", describe_exit(true, false, 0));
  EXPECT_EQ("127", describe_exit(true, false, 127));
  EXPECT_EQ("SIGKILL", describe_exit(true, true, SIGKILL));
  EXPECT_EQ("SIGTERM", describe_exit(true, true, SIGTERM));
  // Real-time signals are named by their distance from SIGRTMIN, because their numbers are not the
  // same on every system.
  EXPECT_EQ("SIGRTMIN+2", describe_exit(true, true, SIGRTMIN + 2));
  EXPECT_EQ("unknown", describe_exit(false, false, 0));
}

// Every field gets a value of its own, so a value written under the wrong key would change the
// text. Reading the text back has to give an equal object, which ties format_history and
// parse_history together: a new field must be added to both.
TEST(History, TheFileHasItsKeysInTheAgreedOrder) {
  History h;
  h.started = 1700000000;
  h.last_exit = "SIGKILL";
  h.failures = 2;
  h.restarts = 5;
  h.last_failure = 1700000100;
  h.next_restart = 1700000102;
  h.core_dumped = true;
  h.managed_pid = 4321;
  h.start_limit_hit = 1700000200;
  const std::string text = format_history(h);
  EXPECT_EQ("started 1700000000\nlast_exit SIGKILL\nfailures 2\nrestarts 5\n"
            "last_failure 1700000100\nnext_restart 1700000102\ncore_dumped 1\nmanaged_pid 4321\n"
            "start_limit_hit 1700000200\n",
            text);
  EXPECT_EQ(h, parse_history(text));
  // Values that were never set are written too, as 0 or \"none\", so the file has the same keys
  // whatever happened.
  EXPECT_EQ("started 0\nlast_exit none\nfailures 0\nrestarts 0\nlast_failure 0\nnext_restart 0\n"
            "core_dumped 0\nmanaged_pid 0\nstart_limit_hit 0\n",
            format_history(History{}));
}

// Damage costs only the line it is on: the field keeps its default and reading goes on, which is
// why last_failure is still 77 after the bad lines before it. A carriage return before the newline
// is tolerated, as the count of 3 shows. A negative count, digits followed by letters and an exit
// with a control character are dropped.
TEST(History, UnknownKeysAndDamagedValuesAreLeftOut) {
  const History h = parse_history("future_key 9\nfailures 3\r\nrestarts -4\nlast_exit \x1b[2J\n"
                                  "started 12abc\nlast_failure 77\nnoblank\n");
  EXPECT_EQ(3, h.failures);
  EXPECT_EQ(0, h.restarts);
  EXPECT_EQ("none", h.last_exit);
  EXPECT_EQ(0, h.started);
  EXPECT_EQ(77, h.last_failure);
  EXPECT_EQ(History{}, parse_history(""));
}

TEST(History, RecentEventsAreKeptBoundedAndReadBack) {
  History h;
  // Goes five past the bound. Even turns note a failure and odd ones a restart, at times from 1000
  // on, so the events of 1000 to 1004 must go and 1005, an odd turn, becomes the first one kept.
  for (int i = 0; i < static_cast<int>(kRecentEvents) + 5; ++i)
    h.note(i % 2 == 0 ? HistoryEvent::Kind::kFailure : HistoryEvent::Kind::kRestart, 1000 + i,
           i % 2 == 0 ? "SIGSEGV" : "");
  ASSERT_EQ(kRecentEvents, h.recent.size());
  EXPECT_EQ(1005, h.recent.front().at); // the oldest went
  const std::string text = format_history(h);
  // A restart is written without an exit, a failure with one. The two lines also show that the
  // oldest event comes first.
  EXPECT_NE(std::string::npos, text.find("\nevent 1005 r\nevent 1006 f SIGSEGV\n"));
  EXPECT_EQ(h, parse_history(text));
  // A damaged event is left out, the others kept in their order.
  const History d = parse_history("event 5 f 1\nevent x f 1\nevent 6 q 1\nevent 7 f \x1b[2J\n"
                                  "event 8 r extra\nevent 9 e SIGTERM\nevent 10 r\n");
  // Of seven events three stay. Dropped are the one whose time is no number, the one of unknown
  // kind q, the one with a control character in its exit and the restart that carries an extra
  // word. This has to be an ASSERT, as the lines below index into the list.
  ASSERT_EQ(3U, d.recent.size());
  EXPECT_EQ(5, d.recent[0].at);
  EXPECT_EQ(HistoryEvent::Kind::kEnd, d.recent[1].kind);
  EXPECT_EQ("SIGTERM", d.recent[1].exit);
  EXPECT_EQ(HistoryEvent::Kind::kRestart, d.recent[2].kind);
}

TEST(Options, TheStatusPagesAddress) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    bool v6;
    int port;
  };
  // A port alone listens on the loopback address only; other machines are reached just by naming
  // an address. Ports run from 1 to 65535. An IPv6 address needs its brackets, as its own colons
  // could not be told from the one before the port, and the host is kept without them. Brackets
  // around an IPv4 address are refused.
  const Case cases[] = {
      {"8080", true, "127.0.0.1", false, 8080},
      {"0.0.0.0:80", true, "0.0.0.0", false, 80},
      {"192.168.1.5:65535", true, "192.168.1.5", false, 65535},
      {"[::1]:9000", true, "::1", true, 9000},
      {"[::]:9000", true, "::", true, 9000},
      {"0", false, "", false, 0},
      {"65536", false, "", false, 0},
      {"80x", false, "", false, 0},
      {"", false, "", false, 0},
      {"localhost:80", false, "", false, 0}, // no name is looked up
      {"::1:80", false, "", false, 0},
      {"[::1]80", false, "", false, 0},
      {"[::1]:", false, "", false, 0},
      {"[127.0.0.1]:80", false, "", false, 0},
      {"1.2.3:80", false, "", false, 0},
  };
  for (const Case& c : cases) {
    HttpAddress a;
    std::string error;
    EXPECT_EQ(c.ok, parse_http_address(c.text, a, error)) << c.text;
    // The error text has to be filled on every refusal and stay empty on success, so a caller can
    // print it without a check of its own.
    EXPECT_EQ(c.ok, error.empty()) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(c.host, a.host) << c.text;
    EXPECT_EQ(c.v6, a.v6) << c.text;
    EXPECT_EQ(c.port, a.port) << c.text;
  }
  // Laid out like the argv of main, with a null pointer at the end that the count of 2 leaves out.
  // The same address rule is reached here through the option.
  std::vector<char*> argv{const_cast<char*>("vemod"), const_cast<char*>("--http=[::1]:81"),
                          nullptr};
  CliOptions o;
  std::string error;
  ASSERT_EQ(ParseResult::kRun, parse_options(2, argv.data(), o, error));
  ASSERT_TRUE(o.http.has_value());
  EXPECT_EQ(81, o.http->port);
  EXPECT_FALSE(CliOptions{}.http.has_value()); // off unless asked for
}

// The name is also used as the display name, and the status words come from the library as they do
// for a real service. Tests change single fields afterwards.
page::ServiceView view_of(const std::string& name, int status) {
  page::ServiceView v;
  v.status.name = name;
  v.status.status = status;
  v.status.status_string = vemo_status_to_string(status);
  v.settings.display_name = name;
  return v;
}

TEST(StatusPage, EveryTextIsEscapedWhereItGoes) {
  // Each place has its own escaping: HTML text and attributes, a path segment, and a label of the
  // metrics. The path form works byte by byte, so the two bytes of é become %C3%A9, and a slash
  // becomes %2F so that a name stays one segment.
  EXPECT_EQ("&lt;a href=&quot;x&quot; b=&#39;y&#39;&gt;&amp;",
            page::html_escaped("<a href=\"x\" b='y'>&"));
  EXPECT_EQ("a%20b%2F%3C%25%C3%A9.-_~", page::path_escaped("a b/<%\xc3\xa9.-_~"));
  EXPECT_EQ("a\\\\b\\\"c\\nd", page::label_escaped("a\\b\"c\nd"));
  // Markup is put into every kind of text a service brings along: store path, name, display name,
  // dependencies, a parameter, last exit and status text. Each uses a different tag, so a failure
  // tells which field got through.
  page::Snapshot snap;
  snap.store = "/s<t>";
  page::ServiceView v = view_of("<script>alert(1)</script>", VEMO_SERVICE_RUNNING);
  v.settings.display_name = "\"><img src=x>";
  v.settings.dependencies = {"dep&", "<gone>"};
  v.settings.parameters = {"<p>"};
  v.status.last_exit = "<x>";
  v.status_text = "<b>";
  page::ServiceView dep = view_of("dep&", VEMO_SERVICE_STOPPED);
  snap.services = {std::move(v), std::move(dep)};
  std::sort(snap.services.begin(), snap.services.end(),
            [](const auto& a, const auto& b) { return a.status.name < b.status.name; });
  const page::ServiceView& shown = *snap.find("<script>alert(1)</script>");
  for (const std::string& html :
       {page::index_page(snap, "N"), page::service_page(snap, shown, "N")}) {
    EXPECT_EQ(std::string::npos, html.find("<script>alert")) << html;
    EXPECT_EQ(std::string::npos, html.find("<img")) << html;
    EXPECT_EQ(std::string::npos, html.find("<b>")) << html;
    EXPECT_EQ(std::string::npos, html.find("<x>")) << html;
    EXPECT_EQ(std::string::npos, html.find("<p>")) << html;
    EXPECT_EQ(std::string::npos, html.find("/s<t>")) << html;
    // Exactly one script tag may stand in the page, its own. A second one would have come from the
    // service name. The search goes on one character after each hit, or it would find the same tag
    // for ever.
    EXPECT_EQ(1U, [&] {
      std::size_t n = 0;
      for (std::size_t at = html.find("<script"); at != std::string::npos;
           at = html.find("<script", at + 1))
        ++n;
      return n;
    }()) << html;
  }
  // One dependency is in the snapshot and one is not. The known one becomes a link, with its name
  // escaped once for the path (%26) and once for HTML (&amp;). The other has no page to lead to
  // and is marked as missing.
  const std::string detail = page::service_page(snap, shown, "N");
  EXPECT_NE(std::string::npos, detail.find("<a href=\"/service/dep%26\">dep&amp;</a>"));
  EXPECT_NE(std::string::npos, detail.find("&lt;gone&gt; (missing)"));
  // The metrics are plain text and not HTML, so angle brackets stay as they are here. HTML
  // entities would change the name that a reader of the metrics gets.
  const std::string m = page::metrics(snap, page::Counts{}, 0);
  EXPECT_NE(std::string::npos,
            m.find("vemod_service_up{service=\"<script>alert(1)</script>\"} 1\n"));
  // A line of the metrics ends at a newline and a label at a quote, so a name holding either would
  // cut its line apart. The value is 0 because this service is stopped, against 1 for the running
  // one above.
  const std::string quoted =
      page::metrics(page::Snapshot{0, 0, 0, "", "", {view_of("a\"b\nc", VEMO_SERVICE_STOPPED)}},
                    page::Counts{}, 0);
  EXPECT_NE(std::string::npos, quoted.find("{service=\"a\\\"b\\nc\"} 0\n")) << quoted;
}

// Each row says its state in words beside its colour; a service its start limit left down is
// failed until it is reset.
TEST(StatusPage, EveryRowSaysItsStateInWords) {
  struct Case {
    int status;
    bool ready;
    bool restart_due;
    bool limit_hit;
    const char* words;
  };
  // The plain words are searched together with the > and < around them. Without those, \"running\"
  // would also be found in \"running, not ready\", and \"stopped\" in each of the longer stopped
  // texts.
  for (const Case& c : {Case{VEMO_SERVICE_RUNNING, true, false, false, ">running<"},
                        Case{VEMO_SERVICE_RUNNING, false, false, false, "running, not ready"},
                        Case{VEMO_SERVICE_STOPPED, false, true, false, "stopped, restart due"},
                        Case{VEMO_SERVICE_STOPPED, false, false, true,
                             "stopped, failed: start limit hit"},
                        Case{VEMO_SERVICE_STOPPED, false, false, false, ">stopped<"}}) {
    page::Snapshot snap;
    page::ServiceView v = view_of("svc", c.status);
    v.ready = c.ready;
    v.restart_scheduled = c.restart_due;
    // The field is a time, and that it is set at all is what marks the service as failed. In the
    // other rows it keeps its default.
    if (c.limit_hit) v.status.start_limit_hit = 1700000000;
    snap.services = {std::move(v)};
    const std::string html = page::index_page(snap, "N");
    EXPECT_NE(std::string::npos, html.find(c.words)) << c.words << "\n" << html;
  }
}

TEST(StatusPage, ThePlotCountsTheLastDayByTheHour) {
  page::Snapshot snap;
  snap.taken = 100000;
  page::ServiceView v = view_of("s", VEMO_SERVICE_STOPPED);
  // Counted back from the time of the snapshot: 7200 s is exactly two hours and belongs to the bar
  // from 3 to 2 h, 7100 s falls in the one from 2 to 1 h, and 10 s and 5 s share the last one,
  // which makes 2 failures. 90000 s is 25 hours.
  v.recent = {{snap.taken - 90000, HistoryEvent::Kind::kFailure, "1"}, // over a day ago
              {snap.taken - 7200, HistoryEvent::Kind::kFailure, "1"},
              {snap.taken - 7100, HistoryEvent::Kind::kRestart, ""},
              {snap.taken - 10, HistoryEvent::Kind::kFailure, "1"},
              {snap.taken - 5, HistoryEvent::Kind::kFailure, "SIGSEGV"}};
  snap.services = {v};
  const std::string html = page::service_page(snap, snap.services[0], "N");
  EXPECT_NE(std::string::npos, html.find("<title>2 failures, 1 to 0 h ago</title>")) << html;
  EXPECT_NE(std::string::npos, html.find("<title>1 failures, 3 to 2 h ago</title>")) << html;
  EXPECT_NE(std::string::npos, html.find("<title>1 restarts, 2 to 1 h ago</title>")) << html;
  // Shows two things: the event of 25 hours ago is not pushed into the oldest bar, and an hour
  // without events gets no title.
  EXPECT_EQ(std::string::npos, html.find("24 to 23 h ago")) << html;
  // Stopped after a failure is shown as failed; stopped after its stop is only down.
  EXPECT_NE(std::string::npos, page::index_page(snap, "N").find("class=\"st failed\""));
  // The newest event decides. With an end after the failures the same stopped service is no longer
  // shown as failed. The event is added to the snapshot, which holds its own copy of v.
  snap.services[0].recent.push_back({snap.taken, HistoryEvent::Kind::kEnd, "0"});
  EXPECT_NE(std::string::npos, page::index_page(snap, "N").find("class=\"st down\""));
}

TEST(StartLimit, ValuesAreNOverSOrOff) {
  using vemo::tools::parse_start_limit;
  using vemo::tools::StartLimit;
  // Two results must be kept apart: an empty StartLimit means that the limit is switched off,
  // nullopt that the text is wrong. Only 0, 0/0 and none switch it off, while a zero on one side
  // alone is refused. The count may be 1 to 1000 and the seconds 1 to 86400. Blanks around the
  // value are allowed, blanks or signs inside it are not.
  const std::pair<const char*, std::optional<StartLimit>> cases[] = {
      {"5/10", StartLimit{5, 10}},
      {" 3/5\t", StartLimit{3, 5}},
      {"1000/86400", StartLimit{1000, 86400}},
      {"0", StartLimit{}},
      {"0/0", StartLimit{}},
      {"none", StartLimit{}},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"5/", std::nullopt},
      {"/10", std::nullopt},
      {"0/10", std::nullopt},
      {"5/0", std::nullopt},
      {"-1/10", std::nullopt},
      {"+5/10", std::nullopt},
      {"5/10/2", std::nullopt},
      {"5 / 10", std::nullopt},
      {"1001/10", std::nullopt},
      {"5/86401", std::nullopt},
      {"99999999999/1", std::nullopt},
      {"five/10", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(want, parse_start_limit(text)) << "'" << text << "'";
  EXPECT_TRUE(parse_start_limit("none")->off());
  // The default is a working limit and not an empty one, so a service without a setting of its own
  // is not left unlimited by this constant.
  EXPECT_EQ("10/10", vemo::tools::start_limit_text(vemo::tools::kDefaultStartLimit));
}

TEST(Command, WordsAreSplitAtBlanksAndTabsOnly) {
  // No shell takes part: quotes, backslashes, dollar signs and semicolons are ordinary characters.
  // So \"y z\" in quotes becomes two words that each keep one quote, and a backslash before a
  // blank does not join two words. A run of blanks makes no empty word, and blank text gives no
  // words at all.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"/bin/echo a  b", {"/bin/echo", "a", "b"}},
      {"\tx\t\"y z\" 'q' a\\ b", {"x", "\"y", "z\"", "'q'", "a\\", "b"}},
      {"$HOME;rm", {"$HOME;rm"}},
  };
  for (const auto& [text, words] : cases)
    EXPECT_EQ(words, split_words(text)) << text;
}

TEST(Command, TheEnvironmentIsSetOverTheInheritedOne) {
  const char* base[] = {"PATH=/bin", "VEMO_SERVICE=old", "HOME=/root", nullptr};
  // The inherited entry of the same name is taken out, not just followed by the new one. With both
  // in the list, a program asking with getenv would usually get the old value, as it comes first.
  // The inherited entries keep their order and the new ones go to the end.
  const std::vector<std::string> env =
      merged_environment(const_cast<char**>(base), {"VEMO_SERVICE=web", "VEMO_FAILURE_COUNT=2"});
  EXPECT_EQ((std::vector<std::string>{"PATH=/bin", "HOME=/root", "VEMO_SERVICE=web",
                                      "VEMO_FAILURE_COUNT=2"}),
            env);
}

TEST(Options, TheCommandLine) {
  struct Case {
    std::vector<const char*> argv;
    ParseResult result;
    std::string store;
    int delay;
    bool leave;
  };
  // An option takes its value as the next word or after an equals sign. An empty store, a value
  // for the switch and a stray word are all usage errors. Zero seconds is allowed as a delay, but
  // a negative number, a unit or 31536001 is not. Where the result is not kRun, the last three
  // columns are only fillers.
  const Case cases[] = {
      {{}, ParseResult::kRun, "", 120, false},
      {{"--store", "/s", "--delayed-start-after", "0", "--leave-running"},
       ParseResult::kRun,
       "/s",
       0,
       true},
      {{"--store=/x", "--delayed-start-after=30"}, ParseResult::kRun, "/x", 30, false},
      {{"--store"}, ParseResult::kUsageError, "", 120, false},
      {{"--store="}, ParseResult::kUsageError, "", 120, false},
      {{"--delayed-start-after", "-1"}, ParseResult::kUsageError, "", 120, false},
      {{"--delayed-start-after", "2s"}, ParseResult::kUsageError, "", 120, false},
      {{"--delayed-start-after", "31536001"}, ParseResult::kUsageError, "", 120, false},
      {{"--leave-running=yes"}, ParseResult::kUsageError, "", 120, false},
      {{"stray"}, ParseResult::kUsageError, "", 120, false},
      {{"--help"}, ParseResult::kHelp, "", 120, false},
      {{"--version"}, ParseResult::kVersion, "", 120, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("vemod")};
    for (const char* a : c.argv)
      argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    CliOptions o;
    std::string error;
    // The null pointer at the end of the vector is not counted, just as main leaves it out of
    // argc.
    const ParseResult r = parse_options(static_cast<int>(argv.size() - 1), argv.data(), o, error);
    const std::string shown_argv = c.argv.empty() ? "(none)" : c.argv.front();
    EXPECT_EQ(c.result, r) << shown_argv;
    // Help and version end the parse early but are no errors, so they must leave the text empty.
    EXPECT_EQ(r == ParseResult::kUsageError, !error.empty()) << shown_argv;
    if (r != ParseResult::kRun) continue;
    EXPECT_EQ(c.store, o.store) << shown_argv;
    EXPECT_EQ(c.delay, o.delayed_start_after_s) << shown_argv;
    EXPECT_EQ(c.leave, o.leave_running) << shown_argv;
  }
}

// The one rule of vemoctl's output and vemod's log.
TEST(ShownText, NothingCanForgeALineDriveATerminalOrHideText) {
  // What is hidden or harmful is shown as its bytes in the form \\xNN, so the reader sees that
  // something stood there. A backslash in the text is doubled, so real text that looks like such
  // an escape can be told from one made here. The text with a zero byte gives its length, 8, as a
  // plain literal would end at that byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain name-1.2_x", "plain name-1.2_x"},
      {"a\nb\tc\rd\\e", "a\\nb\\tc\\rd\\\\e"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {std::string_view("nul\0here", 8), "nul\\x00here"},
      // Kept: letters, CJK, emoji, combining marks, and the characters next to each hidden range.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 e\xcc\x81",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 e\xcc\x81"},
      {"\xc2\xa0\xd8\x9b\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa\xef\xbb\xbe",
       "\xc2\xa0\xd8\x9b\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xaa\xef\xbb\xbe"},
      // C1 controls, U+0080 to U+009F: the CSI U+009B would drive a terminal like ESC [.
      {"a\xc2\x80\xc2\x9b\xc2\x9fz", "a\\xc2\\x80\\xc2\\x9b\\xc2\\x9fz"},
      // Bidi controls: U+061C, U+200E and U+200F, and the ends of U+202A to U+202E and of
      // U+2066 to U+2069.
      {"\xd8\x9c", "\\xd8\\x9c"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"x\xe2\x80\xaay\xe2\x80\xaez", "x\\xe2\\x80\\xaay\\xe2\\x80\\xaez"},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      // Zero-width characters (U+200B to U+200D, U+2060 to U+2065, U+FEFF) and the line and
      // paragraph separators.
      {"\xe2\x80\x8b\xe2\x80\x8d", "\\xe2\\x80\\x8b\\xe2\\x80\\x8d"},
      {"\xe2\x81\xa0\xe2\x81\xa5\xef\xbb\xbf", "\\xe2\\x81\\xa0\\xe2\\x81\\xa5\\xef\\xbb\\xbf"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      // Bytes that begin no character: stray, overlong, surrogate, beyond U+10FFFF, cut.
      {"a\xff-\x80.", "a\\xff-\\x80."},
      {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xe2\x80z", "\\xe2\\x80z"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(expected, vemo::tools::shown(text));
    // Pieces put together are the whole; a piece stands for whole characters or single bytes.
    std::string pieces;
    // The same room serves every piece, so each piece is copied into the whole string before the
    // next call.
    vemo::tools::ShownPiece room;
    for (std::size_t i = 0, consumed = 0; i < text.size(); i += consumed) {
      pieces += vemo::tools::next_shown_piece(text.substr(i), room, consumed);
      // A piece that used up nothing would keep the loop at the same place for ever, so the test
      // has to stop here and not merely note a failure.
      ASSERT_GE(consumed, 1U);
    }
    EXPECT_EQ(expected, pieces);
  }
}

TEST(Log, TimesAreRfc3339) {
  // The zone of the machine is unknown, so only the shape is checked: 19 characters of date and
  // time, 4 of milliseconds and 6 of offset make 29. That puts the sign at 23 and the colon of the
  // offset at 26. The 7 ms must be filled up to .007, or they would read as 700.
  const std::string t = rfc3339(1700000000, 7);
  // 2023-11-14T22:13:20.007+00:00 in UTC; the offset depends on the zone.
  ASSERT_EQ(29U, t.size()) << t;
  EXPECT_EQ(".007", t.substr(19, 4));
  EXPECT_TRUE(t[23] == '+' || t[23] == '-');
  EXPECT_EQ(':', t[26]);
}

namespace proto = protocol;

TEST(Protocol, RequestsAreReadOrRefusedWithTheirCode) {
  // The name alone already has the greatest length of a line, so with the JSON around it the line
  // is too long. The request is otherwise well formed, which shows that the length is the reason
  // for the refusal.
  const std::string long_name(proto::kMaxLine, 'x');
  struct Case {
    std::string line;
    int code; // 0: accepted
    proto::Op op = proto::Op::kStatus;
    std::optional<std::string> name = std::nullopt;
    int grace_ms = 0;
  };
  // A name may be left out or null only for status, where it then stays unset. Unknown members are
  // ignored, and so is grace_ms where the operation has no use for it, even with a wrong type.
  // Where it counts it must be an integer from 0 to 3600000. The version must be the integer 1:
  // 1.0 and \"1\" get the version error. Operation names are case-sensitive. The largest 64-bit
  // number is there because it would turn into -1 if it were taken as signed.
  const Case cases[] = {
      {R"({"version":1,"op":"status"})", 0},
      {R"({"version":1,"op":"status","name":null})", 0},
      {R"({"version":1,"op":"status","name":"db"})", 0, proto::Op::kStatus, "db"},
      {R"( {"op":"start","version":1,"name":"db","extra":[1,{"x":2}]} )", 0, proto::Op::kStart,
       "db"},
      {R"({"version":1,"op":"stop","name":"db"})", 0, proto::Op::kStop, "db"},
      {R"({"version":1,"op":"stop","name":"db","grace_ms":null})", 0, proto::Op::kStop, "db"},
      {R"({"version":1,"op":"stop","name":"db","grace_ms":250})", 0, proto::Op::kStop, "db", 250},
      {R"({"version":1,"op":"restart","name":"db","grace_ms":3600000})", 0, proto::Op::kRestart,
       "db", 3600000},
      {R"({"version":1,"op":"pause","name":"a b"})", 0, proto::Op::kPause, "a b"},
      {R"({"version":1,"op":"continue","name":"é"})", 0, proto::Op::kContinue, "\xc3\xa9"},
      {R"({"version":1,"op":"reload","name":"db","grace_ms":"ignored"})", 0, proto::Op::kReload,
       "db"},
      {R"({"version":1,"op":"reset-failed","name":"db"})", 0, proto::Op::kResetFailed, "db"},
      {R"({"version":1,"op":"reset-failed"})", proto::kErrBadRequest},
      {"", proto::kErrBadRequest},
      {"not json", proto::kErrBadRequest},
      {R"({"version":1,"op":"status"} {})", proto::kErrBadRequest},
      {R"({"version":1,"op":"status")", proto::kErrBadRequest},
      {"[1,2]", proto::kErrBadRequest},
      {"\"status\"", proto::kErrBadRequest},
      {"{\"version\":1,\"op\":\"st\xffus\"}", proto::kErrBadRequest}, // not UTF-8
      {R"({"op":"status"})", proto::kErrVersion},
      {R"({"version":2,"op":"status"})", proto::kErrVersion},
      {R"({"version":"1","op":"status"})", proto::kErrVersion},
      {R"({"version":1.0,"op":"status"})", proto::kErrVersion},
      {R"({"version":1})", proto::kErrBadRequest},
      {R"({"version":1,"op":7})", proto::kErrBadRequest},
      {R"({"version":1,"op":"Start","name":"db"})", proto::kErrUnknownOp},
      {R"({"version":1,"op":"remove","name":"db"})", proto::kErrUnknownOp},
      {R"({"version":1,"op":"start"})", proto::kErrBadRequest},
      {R"({"version":1,"op":"start","name":null})", proto::kErrBadRequest},
      {R"({"version":1,"op":"start","name":5})", proto::kErrBadRequest},
      {R"({"version":1,"op":"status","name":["db"]})", proto::kErrBadRequest},
      {R"({"version":1,"op":"start","name":"db\u0000x"})", proto::kErrBadRequest},
      {R"({"version":1,"op":"stop","name":"db","grace_ms":-1})", proto::kErrBadRequest},
      {R"({"version":1,"op":"stop","name":"db","grace_ms":3600001})", proto::kErrBadRequest},
      {R"({"version":1,"op":"stop","name":"db","grace_ms":1.5})", proto::kErrBadRequest},
      {R"({"version":1,"op":"stop","name":"db","grace_ms":"5"})", proto::kErrBadRequest},
      {R"({"version":1,"op":"stop","name":"db","grace_ms":18446744073709551615})",
       proto::kErrBadRequest},
      {R"({"version":1,"op":"status","name":")" + long_name + "\"}", proto::kErrLineTooLong},
  };
  for (const Case& c : cases) {
    // Only the start of the line is shown, as the one that is too long would fill the output.
    SCOPED_TRACE(c.line.substr(0, 80));
    proto::Request req;
    proto::Error err;
    const bool ok = proto::parse_request(c.line, req, err);
    // A refusal must bring both a code and a message, since both go into the error reply. The
    // request is not looked at then.
    if (c.code != 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(c.code, err.code) << err.message;
      EXPECT_FALSE(err.message.empty());
      continue;
    }
    ASSERT_TRUE(ok) << err.message;
    EXPECT_EQ(c.op, req.op);
    EXPECT_EQ(c.name, req.name);
    EXPECT_EQ(c.grace_ms, req.grace_ms);
  }
}

// A reply as a document: one line, its version and verdict.
yyjson_doc* reply_doc(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ('\n', line.back());
  // The first newline has to be the last character, so a newline inside a text must have been
  // escaped. A client that reads line by line would otherwise take one reply for two.
  EXPECT_EQ(line.size() - 1, line.find('\n'));
  yyjson_doc* doc = yyjson_read(line.data(), line.size(), 0);
  // If the reply cannot be read, the calls below get a null document, which yyjson answers with
  // null and 0, so the test fails without a crash. The caller has to free the document.
  EXPECT_NE(nullptr, doc) << line;
  yyjson_val* root = yyjson_doc_get_root(doc);
  EXPECT_EQ(1, yyjson_get_sint(yyjson_obj_get(root, "version")));
  return doc;
}

TEST(Protocol, RepliesAreOneJsonLineEachWhateverTheirText) {
  struct Case {
    std::string reply;
    bool ok;
    std::string error; // as the reply reads back
    int code;
  };
  // The last text holds two bytes that are not UTF-8, and each becomes a U+FFFD of its own. JSON
  // has to be valid UTF-8, so writing them as they are would make the whole reply unreadable.
  const Case cases[] = {
      {proto::ok_reply(), true, "", 0},
      {proto::error_reply(3, "service not found: db"), false, "service not found: db", 3},
      {proto::error_reply(7, "line\none \"quoted\" \\ \x01"), false, "line\none \"quoted\" \\ \x01",
       7},
      // A path of any bytes: each ill-formed sequence shows as U+FFFD.
      {proto::error_reply(10, "cannot open /tmp/\xff\xfe"), false,
       "cannot open /tmp/\xef\xbf\xbd\xef\xbf\xbd", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    yyjson_doc* doc = reply_doc(c.reply);
    yyjson_val* root = yyjson_doc_get_root(doc);
    EXPECT_EQ(c.ok, yyjson_get_bool(yyjson_obj_get(root, "ok")));
    if (!c.ok) {
      yyjson_val* e = yyjson_obj_get(root, "error");
      // Copied into a string before the document is freed, as yyjson returns a pointer into the
      // document.
      EXPECT_EQ(c.error, std::string(yyjson_get_str(e), yyjson_get_len(e)));
      EXPECT_EQ(c.code, yyjson_get_sint(yyjson_obj_get(root, "code")));
    }
    yyjson_doc_free(doc);
  }

  // One service with nearly everything set and one with almost nothing, to see that values that do
  // not apply are still written.
  proto::ServiceStatus running;
  running.name = "web";
  running.status = 4;
  running.status_string = "SERVICE_RUNNING";
  running.pid = 42;
  running.started = 1700000000;
  running.uptime_seconds = 5;
  running.restarts = 2;
  running.failures = 1;
  running.last_exit = "SIGKILL";
  proto::ServiceStatus stopped;
  stopped.name = "db";
  stopped.status = 1;
  stopped.status_string = "SERVICE_STOPPED";
  stopped.start_limit_hit = 1700000300;
  yyjson_doc* doc = reply_doc(proto::status_reply({running, stopped}));
  yyjson_val* services = yyjson_obj_get(yyjson_doc_get_root(doc), "services");
  ASSERT_EQ(2U, yyjson_arr_size(services));
  // The members of `vemoctl status --json`, in its order.
  const std::vector<std::string> members = {
      "name",     "status",      "status_string",   "pid",         "started",      "uptime_seconds",
      "restarts", "failures",    "last_exit",       "core_dumped", "last_failure", "next_restart",
      "ready",    "status_text", "start_limit_hit", "failed",      "vemod"};
  // Both objects must have the same members in the same order, so a client finds every member
  // whether or not it has a value.
  for (std::size_t i = 0; i < 2; ++i) {
    yyjson_val* obj = yyjson_arr_get(services, i);
    std::vector<std::string> keys;
    std::size_t idx = 0, max = 0;
    yyjson_val *key = nullptr, *val = nullptr;
    yyjson_obj_foreach(obj, idx, max, key, val) keys.emplace_back(yyjson_get_str(key));
    EXPECT_EQ(members, keys);
  }
  yyjson_val* first = yyjson_arr_get(services, 0);
  EXPECT_EQ(42, yyjson_get_sint(yyjson_obj_get(first, "pid")));
  EXPECT_STREQ("SIGKILL", yyjson_get_str(yyjson_obj_get(first, "last_exit")));
  yyjson_val* second = yyjson_arr_get(services, 1);
  // A value that does not apply is null and not 0, so a missing pid or an unknown number of
  // restarts cannot be taken for a real number.
  EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(second, "pid")));
  EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(second, "restarts")));
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(second, "vemod")));
  EXPECT_EQ(1700000300, yyjson_get_sint(yyjson_obj_get(second, "start_limit_hit")));
  // The test never sets this itself; it follows from start_limit_hit. The running service has a
  // failure counted and is still not failed.
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(second, "failed")));
  EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(first, "start_limit_hit")));
  EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(first, "failed")));
  yyjson_doc_free(doc);
}

TEST(Protocol, TheReloadSignalIsANameOrANumber) {
  // A result of 0 means refused, so 0 itself is no valid signal. The prefix SIG may be left out
  // but not doubled, case does not matter, and blanks are allowed around the text only. Numbers
  // are decimal even with zeros in front: 0010 is 10 and not the octal 8. They end at SIGRTMAX,
  // which is asked at run time as it is no fixed constant.
  const std::pair<std::string, int> cases[] = {
      {"HUP", SIGHUP},
      {"SIGHUP", SIGHUP},
      {"usr1", SIGUSR1},
      {"SIGUSR2", SIGUSR2},
      {" TERM\t", SIGTERM},
      {"10", 10},
      {"1", 1},
      {std::to_string(SIGRTMAX), SIGRTMAX},
      {"", 0},
      {"SIG", 0},
      {"0", 0},
      {std::to_string(SIGRTMAX + 1), 0},
      {"-1", 0},
      {"+1", 0},
      {"HUPX", 0},
      {"SIGSIGHUP", 0},
      {"USR 1", 0},
      {"99999999999999999", 0},
      {"02000000000000", 0},
      {"0010", 10},
  };
  for (const auto& [text, sig] : cases)
    EXPECT_EQ(sig, vemo_tools::parse_reload_signal(text)) << text;
}

// AppReadiness and AppReadyTimeout as vemod and vemoctl both take them.
TEST(Readiness, ValuesParseByOneRule) {
  using vemo_tools::ReadyMode;
  struct Case {
    const char* text;
    bool ok;
    ReadyMode mode;
    int fd;
  };
  // The numbers 0 to 2 are standard input, output and error, so a descriptor for readiness starts
  // at 3, and 1023 is the last one taken. Words are case-sensitive, and blanks are cut off around
  // the value but not after the colon. An empty text is valid and means the same as none.
  for (const Case& c : {Case{"", true, ReadyMode::kNone, 0}, Case{"none", true, ReadyMode::kNone, 0},
                        Case{" notify\t", true, ReadyMode::kNotify, 0},
                        Case{"fd:3", true, ReadyMode::kFd, 3},
                        Case{"fd:1023", true, ReadyMode::kFd, 1023}, Case{"fd:2", false, {}, 0},
                        Case{"fd:1024", false, {}, 0}, Case{"fd:", false, {}, 0},
                        Case{"fd:3x", false, {}, 0}, Case{"Notify", false, {}, 0},
                        Case{"fd: 3", false, {}, 0}}) {
    const auto r = vemo_tools::parse_readiness(c.text);
    ASSERT_EQ(c.ok, r.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(c.mode, r->mode) << c.text;
    EXPECT_EQ(c.fd, r->fd_number) << c.text;
    // parse_readiness does not know the separate timeout value, so it fills in the default for
    // every mode.
    EXPECT_EQ(vemo_tools::kDefaultReadyTimeoutMs, r->timeout_ms);
  }
  EXPECT_EQ(std::optional<int>(1), vemo_tools::parse_ready_timeout("1"));
  EXPECT_EQ(std::optional<int>(INT_MAX), vemo_tools::parse_ready_timeout(std::to_string(INT_MAX)));
  // The last one is one more than INT_MAX and must be refused, not wrapped to a negative number.
  // Zero is refused as well, so it cannot be used to mean no timeout.
  for (const char* bad : {"0", "-5", "5s", "", "2147483648"})
    EXPECT_FALSE(vemo_tools::parse_ready_timeout(bad)) << bad;
}

// A notification as sd_notify sends it: assignments a line each, unknown ones left alone.
TEST(Readiness, NotificationsAreReadLineByLine) {
  // Only the first equals sign is needed to split a line, and the status keeps its blanks and
  // colon. A line without one is skipped and the lines after it are still read. The last line has
  // no newline and is read too, but its value 0 does not count as reloading.
  const Notification n = parse_notification("STATUS=up: 3 clients\nREADY=1\nWATCHDOG=1\n"
                                            "MAINPID=42\nnonsense\nRELOADING=0");
  EXPECT_TRUE(n.ready);
  EXPECT_FALSE(n.reloading);
  EXPECT_FALSE(n.stopping);
  EXPECT_EQ(std::optional<std::string>("up: 3 clients"), n.status);
  EXPECT_EQ(std::optional<long long>(42), n.main_pid);
  const Notification bad = parse_notification("MAINPID=x\nSTOPPING=1\nSTATUS=" +
                                              std::string(2000, 'a'));
  // A MAINPID that is no number gives -1 and not an unset value, so the receiver can tell a bad
  // line from no line at all.
  EXPECT_EQ(std::optional<long long>(-1), bad.main_pid);
  EXPECT_TRUE(bad.stopping);
  // A status that is too long is cut to the limit and not dropped.
  EXPECT_EQ(kMaxStatusText, bad.status->size());
}

} // namespace
} // namespace vemod
