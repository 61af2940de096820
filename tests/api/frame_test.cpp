// The library frame: lifecycle, per-thread messages and buffers, status names.
#include <cstring>
#include <string>
#include <thread>

#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

TEST(StatusNames, TableAndOutOfRange) {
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
  std::string seen_by_new_thread = "unset";
  std::thread([&] { seen_by_new_thread = vemo_last_error(); }).join();
  EXPECT_EQ("", seen_by_new_thread);

  const std::string long_text(600, 'x');
  vemo_set_error("%s", long_text.c_str());
  EXPECT_EQ(long_text.substr(0, 511), vemo_last_error());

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
  EXPECT_EQ(vemo_tls_buf(nullptr), vemo_tls_buf(&size));
  EXPECT_EQ(4096U, size);
  EXPECT_EQ(vemo_tls_json_buf(nullptr), vemo_tls_json_buf(&size));
  EXPECT_EQ(65536U, size);
  char* other = nullptr;
  std::thread([&] { other = vemo_tls_buf(nullptr); }).join();
  EXPECT_NE(other, vemo_tls_buf(nullptr));
  EXPECT_STREQ("1.8.0", vemo_version());
}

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
  const std::string dir = make_temp_dir();
  const std::string root = dir + "/file";
  write_text(root, "x");
  ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
  vemo_set_error("old");
  EXPECT_VEMO_FAIL(vemo_init(), ("path exists but is not a directory: " + root).c_str());
  EXPECT_VEMO_FAIL(vemo_service_remove("a", 0), "library not initialized");
  std::remove(root.c_str());
  EXPECT_VEMO_OK(vemo_init());
  vemo_cleanup();
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(dir);
}

} // namespace
} // namespace vemo::test
