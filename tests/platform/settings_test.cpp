// Back-end settings: no range tests, the delayed-start query and the recovery report.
#include <cstring>
#include <string>
#include <vector>

#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Drives the back-end setters and getters directly against a temporary store and checks both the
// result and the exact bytes of the service's files. Most tests install "svc" first, then either
// go through a setter or write the file by hand, so that parsing is tried on contents no setter
// would produce. Output variables and buffers are preset to marker values, which shows whether a
// call wrote to them.
class Settings : public StoreTest {
protected:
  std::string recovery_json(const char* name) {
    char buf[256];
    // Filled with a non-zero byte so that a terminator the call failed to write is not supplied by
    // a stray zero.
    std::memset(buf, '#', sizeof buf);
    EXPECT_VEMO_OK(vemo_plat_get_recovery_json(name, buf, sizeof buf));
    return buf;
  }
};

TEST_F(Settings, BackEndStoresValuesWithoutRangeTests) {
  install("svc");
  EXPECT_VEMO_OK(vemo_plat_set_start_type("svc", 9));
  EXPECT_EQ("9\n", read_text(at("svc/start_type")));
  EXPECT_VEMO_OK(vemo_plat_set_delayed_start("svc", -7));
  EXPECT_EQ("1", read_text(at("svc/delayed")));
  // The arguments are first, second, subsequent and reset period, but the file holds the reset
  // period first: 7, -2, 0, -30 becomes "0 7 -2 0".
  EXPECT_VEMO_OK(vemo_plat_set_recovery("svc", 7, -2, 0, -30));
  EXPECT_EQ("0 7 -2 0\n", read_text(at("svc/recovery"))); // a negative reset period is 0
  EXPECT_EQ("{\"reset_seconds\":0,\"first\":7,\"second\":-2,\"subsequent\":0}",
            recovery_json("svc"));
}

TEST_F(Settings, BackEndNameChecks) {
  // These three test the missing name themselves, before the service-name rule.
  EXPECT_VEMO_FAIL(vemo_plat_set_start_type("", 3), "service_name is required");
  EXPECT_VEMO_FAIL(vemo_plat_set_delayed_start(nullptr, 1), "service_name is required");
  // Starts at 5 so that the 0 below proves a refused query still clears its output.
  int flag = 5;
  EXPECT_VEMO_FAIL(vemo_plat_get_delayed_start("", &flag), "service_name is required");
  EXPECT_EQ(0, flag);
  // The recovery operations leave an empty name to the rule, which names it.
  EXPECT_VEMO_FAIL(vemo_plat_set_recovery("", 1, 1, 1, 1), "invalid service name: \"\"");
  char buf[128];
  EXPECT_VEMO_FAIL(vemo_plat_get_recovery_json("..", buf, sizeof buf),
                   "invalid service name: \"..\"");
  flag = 5;
  EXPECT_VEMO_FAIL(vemo_plat_get_delayed_start("nope", &flag), "service not found: nope");
  EXPECT_EQ(0, flag);
  // Nothing was installed here, so an empty root shows that no refused call created a directory.
  EXPECT_TRUE(list_dir(root_).empty());
}

TEST_F(Settings, DelayedStartQueryReadsTheFirstByte) {
  install("svc");
  vemo_set_error("stale");
  EXPECT_EQ(-1, vemo_plat_get_delayed_start("svc", nullptr));
  EXPECT_STREQ("stale", vemo_last_error()); // no message of its own

  int flag = 7;
  EXPECT_EQ(0, vemo_plat_get_delayed_start("svc", &flag)); // never written: off
  EXPECT_EQ(0, flag);
  EXPECT_STREQ("", vemo_last_error()); // and the message is emptied

  // Neither blanks nor numbers are parsed: "10" is on because it starts with '1', while " 1" is
  // off because it starts with a space.
  const struct {
    const char* content;
    int expected;
  } cases[] = {{"1", 1}, {"10", 1}, {"1\n", 1}, {"0", 0}, {" 1", 0}, {"x", 0}, {"", 0}};
  for (const auto& c : cases) {
    write_text(at("svc/delayed"), c.content);
    flag = 7;
    EXPECT_VEMO_OK(vemo_plat_get_delayed_start("svc", &flag));
    EXPECT_EQ(c.expected, flag) << '"' << c.content << '"';
  }
}

TEST_F(Settings, RecoveryFileParsing) {
  install("svc");
  const std::string zeros = "{\"reset_seconds\":0,\"first\":0,\"second\":0,\"subsequent\":0}";
  EXPECT_EQ(zeros, recovery_json("svc")); // no file
  // Numbers may be split by any blanks, line ends included, and may carry a sign; values beyond
  // int are clamped to its limits. A negative reset period is reported as read, since only the
  // setter turns it into 0.
  const struct {
    const char* content;
    std::string expected;
  } cases[] = {
      {"600 1 1 0\n", "{\"reset_seconds\":600,\"first\":1,\"second\":1,\"subsequent\":0}"},
      {" \t-5\n7  +8 9 trailing",
       "{\"reset_seconds\":-5,\"first\":7,\"second\":8,\"subsequent\":9}"},
      {"1 2 3 4 5", "{\"reset_seconds\":1,\"first\":2,\"second\":3,\"subsequent\":4}"},
      {"1 2 3", zeros}, // fewer than four: all four are 0
      {"1 2 3 x", zeros},
      {"x 1 2 3", zeros},
      {"", zeros},
      {"99999999999 -99999999999 0 0",
       "{\"reset_seconds\":2147483647,\"first\":-2147483648,\"second\":0,\"subsequent\":0}"},
  };
  for (const auto& c : cases) {
    write_text(at("svc/recovery"), c.content);
    EXPECT_EQ(c.expected, recovery_json("svc")) << c.content;
  }
}

TEST_F(Settings, RecoveryJsonNeedsRoomForTheWholeDocument) {
  install("svc");
  ASSERT_VEMO_OK(vemo_plat_set_recovery("svc", 1, 2, 3, 60));
  const std::string doc = "{\"reset_seconds\":60,\"first\":1,\"second\":2,\"subsequent\":3}";

  // The marker must survive all three calls, which fail without setting a message.
  vemo_set_error("stale");
  char one = '#';
  EXPECT_EQ(-1, vemo_plat_get_recovery_json("svc", nullptr, 64));
  EXPECT_EQ(-1, vemo_plat_get_recovery_json("svc", &one, 0));
  EXPECT_EQ(-1, vemo_plat_get_recovery_json("nope", nullptr, 64)); // buffer tested first
  EXPECT_STREQ("stale", vemo_last_error());
  EXPECT_EQ('#', one);

  // The document has 56 characters, so a size of 56 lacks room for the NUL and 57 is the smallest
  // that works.
  std::vector<char> buf(doc.size() + 1, '#');
  EXPECT_VEMO_FAIL(vemo_plat_get_recovery_json("svc", buf.data(), doc.size()),
                   "JSON buffer too small");
  EXPECT_EQ(std::vector<char>(doc.size() + 1, '#'), buf); // untouched, not a cut document
  EXPECT_VEMO_OK(vemo_plat_get_recovery_json("svc", buf.data(), buf.size()));
  EXPECT_STREQ(doc.c_str(), buf.data());
}

} // namespace
} // namespace vemo::test
