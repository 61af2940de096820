// The library frame: lifecycle, per-thread messages and buffers, status names.
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Covers what the library offers apart from any single service: status names, per-thread messages
// and buffers, the init and cleanup cycle, error codes and reports of a size the caller chooses.
// The Lifecycle tests set the environment variable, the root directory, init and cleanup
// themselves, because that sequence is what they examine; the ErrorCodes tests build on the store
// fixture. Library state is shared by the whole process, so a test that initialises must also
// clean up, or a later test that expects a refusal would fail.
TEST(StatusNames, TableAndOutOfRange) {
  // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus sign is applied.
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "UNKNOWN"},
      {1, "SERVICE_STOPPED"},
      {2, "SERVICE_START_PENDING"},
      {3, "SERVICE_STOP_PENDING"},
      {4, "SERVICE_RUNNING"},
      {5, "SERVICE_CONTINUE_PENDING"},
      {6, "SERVICE_PAUSE_PENDING"},
      {7, "SERVICE_PAUSED"},
      {8, "UNKNOWN"},
      {-1, "UNKNOWN"},
      {-2147483647 - 1, "UNKNOWN"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(c.name, vemo_status_to_string(c.code)) << c.code;
}

TEST(Errors, MessageIsPerThreadAndCutAt511Bytes) {
  // The starting value differs from "", so the check below also proves that the thread ran and
  // stored what it read.
  std::string seen_by_new_thread = "unset";
  std::thread([&] { seen_by_new_thread = vemo_last_error(); }).join();
  EXPECT_EQ("", seen_by_new_thread);

  // Of the 600 bytes passed in, the first 511 must come back and the last 89 are dropped.
  const std::string long_text(600, 'x');
  vemo_set_error("%s", long_text.c_str());
  EXPECT_EQ(long_text.substr(0, 511), vemo_last_error());

  // This message has to survive the one that the other thread sets while this thread waits in
  // join.
  vemo_set_error("main %d", 1);
  std::thread([] {
    vemo_set_error("other thread");
    EXPECT_STREQ("other thread", vemo_last_error());
  }).join();
  EXPECT_STREQ("main 1", vemo_last_error());

  vemo_clear_error();
  EXPECT_STREQ("", vemo_last_error());
}

TEST(Buffers, SizesAndNullSizePointer) {
  size_t size = 0;
  // The size pointer is optional, and repeated calls on one thread return the same buffer.
  EXPECT_EQ(vemo_tls_buf(nullptr), vemo_tls_buf(&size));
  EXPECT_EQ(4096U, size);
  EXPECT_EQ(vemo_tls_json_buf(nullptr), vemo_tls_json_buf(&size));
  EXPECT_EQ(65536U, size);
  // The pointer is only compared, not read, since its thread has ended by then. This thread's
  // buffer exists throughout, so the two addresses cannot coincide through reuse.
  char* other = nullptr;
  std::thread([&] { other = vemo_tls_buf(nullptr); }).join();
  EXPECT_NE(other, vemo_tls_buf(nullptr));
  EXPECT_STREQ("1.8.0", vemo_version());
}

// The first half relies on the library being uninitialised on entry; the second half repeats the
// refusal after a complete init and cleanup.
TEST(Lifecycle, CallsBeforeInitAndAfterCleanupAreRefused) {
  // cleanup before any init changes nothing, not even the message
  vemo_set_error("kept");
  vemo_cleanup();
  EXPECT_STREQ("kept", vemo_last_error());

  EXPECT_VEMO_FAIL(vemo_service_install("a", "/bin/true", nullptr, nullptr, nullptr, 3),
                   "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_remove("a", 0), "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_set_param("a", "p", "v"), "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_reset_param("a", "p"), "library not initialized");
  // With the whole buffer filled, a refused get that returned it without terminating it first
  // would show up as a run of '#'.
  std::memset(vemo_tls_buf(nullptr), '#', 4096); // poison
  EXPECT_STREQ("", vemo_service_get_param("a", "p"));
  EXPECT_STREQ("library not initialized", vemo_last_error());

  const std::string root = make_temp_dir();
  ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
  ASSERT_VEMO_OK(vemo_init());
  ASSERT_VEMO_OK(vemo_service_install("a", "/bin/true", nullptr, nullptr, nullptr, 3));
  vemo_cleanup();
  EXPECT_STREQ("", vemo_last_error());
  EXPECT_VEMO_FAIL(vemo_service_remove("a", 0), "library not initialized");
  EXPECT_TRUE(file_exists(root + "/a/status")); // cleanup leaves the store alone
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(root);
}

// Two different roots make it visible which value of the variable was used: the service directory
// appears only under the root that was in force.
TEST(Lifecycle, SecondInitKeepsTheRoot) {
  const std::string first = make_temp_dir();
  const std::string second = make_temp_dir();
  ::setenv("VALDORIN_VEMO_MOCK_DIR", first.c_str(), 1);
  ASSERT_VEMO_OK(vemo_init());
  ::setenv("VALDORIN_VEMO_MOCK_DIR", second.c_str(), 1);
  ASSERT_VEMO_OK(vemo_init()); // no-op: the environment is not read again
  ASSERT_VEMO_OK(vemo_service_install("svc", "/bin/true", nullptr, nullptr, nullptr, 3));
  EXPECT_TRUE(file_exists(first + "/svc"));
  EXPECT_FALSE(file_exists(second + "/svc"));

  vemo_cleanup(); // the next init decides the root afresh
  ASSERT_VEMO_OK(vemo_init());
  ASSERT_VEMO_OK(vemo_service_install("svc", "/bin/true", nullptr, nullptr, nullptr, 3));
  EXPECT_TRUE(file_exists(second + "/svc"));
  vemo_cleanup();
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(first);
  remove_tree(second);
}

TEST(Lifecycle, FailedInitStaysUninitialisedAndCanBeRetried) {
  // The root path names a regular file inside a temporary directory, so init can neither use it
  // nor create a directory there.
  const std::string dir = make_temp_dir();
  const std::string root = dir + "/file";
  write_text(root, "x");
  ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
  // The failing init must replace this text with its own message.
  vemo_set_error("old");
  EXPECT_VEMO_FAIL(vemo_init(), ("path exists but is not a directory: " + root).c_str());
  EXPECT_VEMO_FAIL(vemo_service_remove("a", 0), "library not initialized");
  // Once the file is gone the same path can become a directory, so the retry succeeds with no
  // cleanup in between.
  std::remove(root.c_str());
  EXPECT_VEMO_OK(vemo_init());
  vemo_cleanup();
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(dir);
}

} // namespace
} // namespace vemo::test

namespace vemo::test {
namespace {

class ErrorCodes : public StoreTest {};

// Each kind of failure carries its code beside the message; a success that clears the message
// clears the code, and a tolerated inner failure leaves both.
TEST_F(ErrorCodes, EachFailureNamesItsKind) {
  // AppStderr stays unset here, which is why the start near the end of this test names it in its
  // message.
  install("svc");
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppEnvironmentExtra", "A=1"));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppStdout", "/dev/null"));
  // The service is installed but stopped, so pause and continue fail on its state, while "nope"
  // fails earlier because it does not exist. get_param returns text, so its row takes an empty
  // result as the failure.
  const struct {
    const char* label;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"required name", [] { return vemo_service_start(nullptr); }, VEMO_ERR_INVALID_ARGUMENT},
      {"name rule", [] { return vemo_service_status("a/b"); }, VEMO_ERR_INVALID_ARGUMENT},
      {"start type", [] { return vemo_service_set_start_type("svc", 9); },
       VEMO_ERR_INVALID_ARGUMENT},
      {"missing service", [] { return vemo_service_pause("nope"); }, VEMO_ERR_NOT_FOUND},
      {"existing service",
       [] { return vemo_service_install("svc", "/bin/true", nullptr, nullptr, nullptr, 3); },
       VEMO_ERR_ALREADY_EXISTS},
      {"parameter not set",
       [] { return vemo_service_get_param("svc", "Nope")[0] == '\0' ? -1 : 0; },
       VEMO_ERR_NOT_SET},
      {"not running", [] { return vemo_service_pause("svc"); }, VEMO_ERR_WRONG_STATE},
      {"not paused", [] { return vemo_service_continue("svc"); }, VEMO_ERR_WRONG_STATE},
      {"buffer too small",
       [] {
         // Four bytes cannot hold a report that lists an installed service.
         char small[4];
         return vemo_plat_list_json(small, sizeof small);
       },
       VEMO_ERR_BUFFER_TOO_SMALL},
      {"set by the caller",
       [] {
         vemo_set_error("mine");
         return -1;
       },
       VEMO_ERR_OTHER},
  };
  for (const auto& c : cases) {
    // Without this, a code left by the previous row could satisfy a call that sets none.
    vemo_clear_error();
    EXPECT_EQ(-1, c.call()) << c.label;
    EXPECT_EQ(c.code, vemo_last_error_code()) << c.label << ": " << vemo_last_error();
  }

  EXPECT_VEMO_OK(vemo_service_set_start_type("svc", 2));
  EXPECT_EQ(VEMO_ERR_NONE, vemo_last_error_code());
  vemo_cleanup();
  EXPECT_EQ(-1, vemo_service_status("svc"));
  EXPECT_EQ(VEMO_ERR_NOT_INITIALIZED, vemo_last_error_code());
  // Cleanup left the service files in place, so after a new init the test goes on with the same
  // service.
  ASSERT_VEMO_OK(vemo_init());

  // Start succeeds and names the last optional parameter it did not find.
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "Application", child_path()));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppParameters", "--exit 0"));
  ASSERT_VEMO_OK(vemo_service_start("svc"));
  EXPECT_STREQ("parameter not set: AppStderr", vemo_last_error());
  EXPECT_EQ(VEMO_ERR_NOT_SET, vemo_last_error_code());
  EXPECT_VEMO_OK(vemo_service_stop("svc", 1000));

  // The code is kept per thread like the message, so a new thread starts with none.
  std::thread([] { EXPECT_EQ(VEMO_ERR_NONE, vemo_last_error_code()); }).join();
}

// The sized report calls tell what a document needs, so that one retry always fits.
TEST_F(ErrorCodes, SizedReportsTellTheSizeTheyNeed) {
  install("svc");
  size_t needed = 0;
  // The text shows that a refused report leaves the caller's buffer as it was.
  char small[8] = "keep";
  EXPECT_VEMO_FAIL(vemo_plat_list_json_sized(small, sizeof small, &needed),
                   "JSON buffer too small");
  EXPECT_STREQ("keep", small);
  ASSERT_GT(needed, sizeof small);
  // The size includes the terminating NUL: if 120 bytes are needed, the text has 119 characters
  // and a 120-byte buffer is just enough.
  std::string doc(needed, '#');
  ASSERT_VEMO_OK(vemo_plat_list_json_sized(doc.data(), doc.size(), &needed));
  EXPECT_EQ(doc.size(), std::strlen(doc.c_str()) + 1); // exactly the text and its NUL
  // The string object includes the NUL as its last character, so the comparison goes through
  // c_str(), which stops before it.
  EXPECT_EQ(std::string(vemo_service_list_json()), doc.c_str());

  // A null buffer of size 0 is a pure size query; it still counts as a failure, but fills in the
  // size.
  EXPECT_VEMO_FAIL(vemo_plat_config_json_sized("svc", nullptr, 0, &needed),
                   "JSON buffer too small");
  std::string config(needed, '#');
  ASSERT_VEMO_OK(vemo_plat_config_json_sized("svc", config.data(), config.size(), nullptr));
  EXPECT_EQ(std::string(vemo_service_get_config_json("svc")), config.c_str());

  EXPECT_VEMO_FAIL(vemo_plat_config_json_sized("nope", nullptr, 0, &needed),
                   "service not found: nope");
  // The variable still held the size of the earlier report. Zero after a different failure tells
  // the caller that a larger buffer would not help.
  EXPECT_EQ(0U, needed);
}

} // namespace
} // namespace vemo::test
