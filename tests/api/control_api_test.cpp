// Front entry points of start and control: checks in order, messages, the status-name table.
#include <functional>
#include <string>

#include "platform/foundation/store.hpp"
#include "support/store_access.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Runs the start and control entry points through one shared table, so that every refusal is
// checked for each of them with the same expected message. The fixture starts each test with an
// empty store, which lets a test prove that refused calls create nothing. The last test writes raw
// status files and checks the name that comes back for each.
class ControlApi : public StoreTest {};

struct Entry {
  const char* label;
  std::function<int(const char*)> call;
};

// Each row must yield -1 on refusal. status_string returns text, so its lambda turns "ERROR" into
// -1 and other names into 0.
const Entry kEntries[] = {
    {"start", [](const char* n) { return vemo_service_start(n); }},
    {"stop", [](const char* n) { return vemo_service_stop(n, 100); }},
    {"restart", [](const char* n) { return vemo_service_restart(n, 100); }},
    {"pause", [](const char* n) { return vemo_service_pause(n); }},
    {"continue", [](const char* n) { return vemo_service_continue(n); }},
    {"status", [](const char* n) { return vemo_service_status(n); }},
    {"status_string",
     [](const char* n) { return std::string(vemo_service_status_string(n)) == "ERROR" ? -1 : 0; }},
};

TEST_F(ControlApi, EveryEntryRefusesAMissingNameThenAnUnknownService) {
  for (const auto& e : kEntries) {
    // The cast gives both list elements one type; a bare nullptr beside "" would leave the loop's
    // list type undeducible.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
      // A message left by the previous call would hide an entry point that fails without setting
      // one.
      vemo_set_error("stale");
      EXPECT_EQ(-1, e.call(name)) << e.label;
      EXPECT_STREQ("service_name is required", vemo_last_error()) << e.label;
    }
    EXPECT_EQ(-1, e.call("nosuch")) << e.label;
    EXPECT_STREQ("service not found: nosuch", vemo_last_error()) << e.label;
    EXPECT_EQ(-1, e.call("a/b")) << e.label;
    EXPECT_STREQ("invalid service name: \"a/b\"", vemo_last_error()) << e.label;
  }
  EXPECT_TRUE(list_dir(root_).empty());
}

TEST_F(ControlApi, EveryEntryRefusesBeforeInit) {
  install("svc");
  // The service is installed first, so the missing initialisation is the only reason left for a
  // refusal.
  vemo_cleanup();
  for (const auto& e : kEntries) {
    EXPECT_EQ(-1, e.call("svc")) << e.label;
    EXPECT_STREQ("library not initialized", vemo_last_error()) << e.label;
  }
  // The refused start and stop calls must not have touched the stored status either.
  EXPECT_EQ("1\n", read_text(at("svc/status")));
}

TEST_F(ControlApi, StatusStringNamesEveryStoredCode) {
  install("svc");
  // Text that is no number and codes outside 1 to 7 from zero up give UNKNOWN, while a negative
  // stored value comes out as ERROR.
  const struct {
    const char* stored;
    const char* name;
  } cases[] = {
      {"1\n", "SERVICE_STOPPED"},
      {"2\n", "SERVICE_START_PENDING"},
      {"3\n", "SERVICE_STOP_PENDING"},
      {"4\n", "SERVICE_RUNNING"},
      {"5\n", "SERVICE_CONTINUE_PENDING"},
      {"6\n", "SERVICE_PAUSE_PENDING"},
      {"7\n", "SERVICE_PAUSED"},
      {"0\n", "UNKNOWN"},
      {"8\n", "UNKNOWN"},
      {"letters", "UNKNOWN"},
      {"-3\n", "ERROR"},
  };
  // A controller at work holds the lock: pending states are then shown as stored.
  ServiceDir controller;
  ASSERT_TRUE(controller.open("svc"));
  ASSERT_EQ(0, controller.lock());
  for (const auto& c : cases) {
    write_text(at("svc/status"), c.stored);
    EXPECT_STREQ(c.name, vemo_service_status_string("svc")) << c.stored;
  }
}

} // namespace
} // namespace vemo::test
