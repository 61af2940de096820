// Front entry points of the start type, delayed start and recovery settings.
#include <cstring>
#include <functional>
#include <string>

#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Adds nothing to the store fixture; it only gives these tests their own suite name.
class SettingsApi : public StoreTest {};

TEST_F(SettingsApi, FrontChecksRefuseInOrderAndWriteNothing) {
  install("svc");
  // Taken after the install and compared at the end, so a refused call that created a file in the
  // service directory would be noticed.
  const auto before = list_dir(at("svc"));
  const char* const req = "service_name is required";
  const char* const bad_type = "invalid start_type (use 2=Auto, 3=Manual, 4=Disabled)";
  const char* const bad_delayed = "delayed must be 0 (off) or 1 (on)";
  const char* const bad_action =
      "invalid recovery action (use 0=none, 1=restart, 2=reboot, 3=run command)";
  const char* const bad_reset = "reset_seconds must not be negative";
  // Some rows break two rules at once to pin the order of the checks: an empty name wins over
  // start type 9, and action 4 wins over reset -5. INT_MIN is written as -2147483647 - 1 because
  // 2147483648 does not fit an int literal.
  const struct {
    const char* label;
    std::function<int()> call;
    const char* message;
  } cases[] = {
      {"type null name", [] { return vemo_service_set_start_type(nullptr, 3); }, req},
      {"type empty name before range", [] { return vemo_service_set_start_type("", 9); }, req},
      {"type 1", [] { return vemo_service_set_start_type("svc", 1); }, bad_type},
      {"type 5", [] { return vemo_service_set_start_type("svc", 5); }, bad_type},
      {"type -1", [] { return vemo_service_set_start_type("svc", -1); }, bad_type},
      {"delayed null name", [] { return vemo_service_set_delayed_start(nullptr, 1); }, req},
      {"delayed 2", [] { return vemo_service_set_delayed_start("svc", 2); }, bad_delayed},
      {"delayed -1", [] { return vemo_service_set_delayed_start("svc", -1); }, bad_delayed},
      {"recovery empty name", [] { return vemo_service_set_recovery("", 9, 0, 0, -1); }, req},
      {"first 4", [] { return vemo_service_set_recovery("svc", 4, 0, 0, 0); }, bad_action},
      {"second -1", [] { return vemo_service_set_recovery("svc", 0, -1, 0, 0); }, bad_action},
      {"subsequent 4", [] { return vemo_service_set_recovery("svc", 0, 0, 4, 0); }, bad_action},
      {"action before reset", [] { return vemo_service_set_recovery("svc", 4, 0, 0, -5); },
       bad_action},
      {"reset -1", [] { return vemo_service_set_recovery("svc", 3, 3, 3, -1); }, bad_reset},
      {"reset INT_MIN", [] { return vemo_service_set_recovery("svc", 0, 0, 0, -2147483647 - 1); },
       bad_reset},
  };
  for (const auto& c : cases) {
    // Each call must replace this text with its own message, so a refusal that sets no error
    // cannot pass on the previous row's.
    vemo_set_error("stale");
    EXPECT_EQ(-1, c.call()) << c.label;
    EXPECT_STREQ(c.message, vemo_last_error()) << c.label;
  }
  EXPECT_EQ(before, list_dir(at("svc")));
  // The listing compares names only, so the content of a file that already existed is checked
  // separately.
  EXPECT_EQ("3\n", read_text(at("svc/start_type")));

  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the loop's list without a common type.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    std::memset(vemo_tls_json_buf(nullptr), '#', VEMO_JSON_BUF_SIZE);
    EXPECT_STREQ("{}", vemo_service_get_recovery_json(name));
    EXPECT_STREQ(req, vemo_last_error());
  }
}

TEST_F(SettingsApi, SettersWriteTheStoredFormats) {
  install("svc");
  EXPECT_VEMO_OK(vemo_service_set_start_type("svc", 4));
  EXPECT_EQ("4\n", read_text(at("svc/start_type")));
  EXPECT_VEMO_OK(vemo_service_set_start_type("svc", 2));
  EXPECT_EQ("2\n", read_text(at("svc/start_type")));

  EXPECT_VEMO_OK(vemo_service_set_delayed_start("svc", 1));
  // Stored without a line feed, unlike the start type, so these exact comparisons hold two
  // different formats in place.
  EXPECT_EQ("1", read_text(at("svc/delayed")));
  EXPECT_VEMO_OK(vemo_service_set_delayed_start("svc", 0));
  EXPECT_EQ("0", read_text(at("svc/delayed")));

  // Before any recovery setting is stored, the report gives zeros and still succeeds.
  EXPECT_STREQ("{\"reset_seconds\":0,\"first\":0,\"second\":0,\"subsequent\":0}",
               vemo_service_get_recovery_json("svc"));
  EXPECT_VEMO_OK(vemo_service_set_recovery("svc", 1, 1, 0, 600));
  // The file starts with the reset time although the setter takes it last: arguments 1, 1, 0, 600
  // are stored as "600 1 1 0".
  EXPECT_EQ("600 1 1 0\n", read_text(at("svc/recovery")));
  EXPECT_STREQ("{\"reset_seconds\":600,\"first\":1,\"second\":1,\"subsequent\":0}",
               vemo_service_get_recovery_json("svc"));
  EXPECT_STREQ("", vemo_last_error());
  // Three different actions are used so that swapped fields would show, along with the largest int
  // as the reset time.
  EXPECT_VEMO_OK(vemo_service_set_recovery("svc", 3, 2, 1, 2147483647));
  EXPECT_STREQ("{\"reset_seconds\":2147483647,\"first\":3,\"second\":2,\"subsequent\":1}",
               vemo_service_get_recovery_json("svc"));
}

TEST_F(SettingsApi, MissingServiceIsRefusedEverywhere) {
  EXPECT_VEMO_FAIL(vemo_service_set_start_type("nope", 3), "service not found: nope");
  EXPECT_VEMO_FAIL(vemo_service_set_delayed_start("nope", 1), "service not found: nope");
  EXPECT_VEMO_FAIL(vemo_service_set_recovery("nope", 1, 1, 1, 0), "service not found: nope");
  std::memset(vemo_tls_json_buf(nullptr), '#', VEMO_JSON_BUF_SIZE);
  EXPECT_STREQ("{}", vemo_service_get_recovery_json("nope"));
  EXPECT_STREQ("service not found: nope", vemo_last_error());
  std::memset(vemo_tls_json_buf(nullptr), '#', VEMO_JSON_BUF_SIZE);
  EXPECT_STREQ("{}", vemo_service_get_recovery_json("a/b"));
  // Only the offending name is looked for, so the wording around it may change without breaking
  // this test.
  EXPECT_NE(nullptr, std::strstr(vemo_last_error(), "a/b")) << vemo_last_error();
  // Nothing is installed in this test, so an empty root proves that no refused call created a
  // directory for its service.
  EXPECT_TRUE(list_dir(root_).empty());
}

// The arguments are within the accepted ranges, so the missing initialisation is the one reason
// left for refusing. No fixture is used, as its setup would open a store.
TEST(SettingsApiUninitialised, EveryEntryPointRefusesBeforeInit) {
  EXPECT_VEMO_FAIL(vemo_service_set_start_type("svc", 3), "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_set_delayed_start("svc", 1), "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_set_recovery("svc", 1, 1, 1, 0), "library not initialized");
  std::memset(vemo_tls_json_buf(nullptr), '#', VEMO_JSON_BUF_SIZE);
  EXPECT_STREQ("{}", vemo_service_get_recovery_json("svc"));
  EXPECT_STREQ("library not initialized", vemo_last_error());
}

} // namespace
} // namespace vemo::test
