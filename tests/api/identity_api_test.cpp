// Front entry points of identity, dependencies and account, and the proof that a password
// never reaches the store.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Checks the setters for identity, dependencies and account in three steps: which refusal wins
// when several apply, what text ends up in the store files, and that a password leaves no trace.
// For the last, the fixture searches the whole store by path and by content after both successful
// and failing calls. Refusals are also compared with a directory listing taken before them.
class IdentityApi : public StoreTest {
protected:
  // Every path below the root whose name or bytes contain needle.
  std::vector<std::string> files_containing(const std::string& needle) {
    std::vector<std::string> hits;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string path = e.path().string();
      // The search covers the whole path, so a match in a directory name also reports what lies
      // below it. A file that matches by path and by content is listed twice, which does no harm
      // as callers only test for an empty result.
      if (path.find(needle) != std::string::npos) hits.push_back(path);
      if (e.is_regular_file() && read_text(path).find(needle) != std::string::npos)
        hits.push_back(path);
    }
    return hits;
  }
};

TEST_F(IdentityApi, FrontChecksRefuseInOrderAndWriteNothing) {
  install("svc");
  // The later comparison covers file names only; a changed content would not be noticed here.
  const auto before = list_dir(at("svc"));
  const char* const req = "service_name is required";
  const char* const rule = "invalid service name: \"a/b\"";
  // Some rows are wrong in two ways to fix the order of checks. "a/b" with a null account reports
  // the name rule, and the uninstalled "nope" with an empty account reports the account, so the
  // order is name, account, existence.
  const struct {
    const char* label;
    std::function<int()> call;
    const char* message;
  } cases[] = {
      {"identity null name", [] { return vemo_service_set_identity(nullptr, "d", "x"); }, req},
      {"identity empty name", [] { return vemo_service_set_identity("", "d", "x"); }, req},
      {"identity rule", [] { return vemo_service_set_identity("a/b", "d", "x"); }, rule},
      {"dependencies null name", [] { return vemo_service_set_dependencies(nullptr, "a"); }, req},
      {"dependencies rule", [] { return vemo_service_set_dependencies("..", "a"); },
       "invalid service name: \"..\""},
      {"account empty name", [] { return vemo_service_set_account("", "alice", "pw"); }, req},
      {"account rule before account", [] { return vemo_service_set_account("a/b", nullptr, "pw"); },
       rule},
      {"account null", [] { return vemo_service_set_account("svc", nullptr, "pw"); },
       "account is required"},
      {"account empty", [] { return vemo_service_set_account("nope", "", "pw"); },
       "account is required"},
      {"account refused", [] { return vemo_service_set_account("svc", "alice", nullptr); },
       "password required for alice"},
  };
  for (const auto& c : cases) {
    vemo_set_error("stale");
    EXPECT_EQ(-1, c.call()) << c.label;
    EXPECT_STREQ(c.message, vemo_last_error()) << c.label;
  }
  EXPECT_EQ(before, list_dir(at("svc")));
  // Calls for names such as "nope" must not have created a directory beside the installed service.
  EXPECT_EQ((std::vector<std::string>{"svc"}), list_dir(root_));
}

TEST_F(IdentityApi, FrontDefaultsAndPassThrough) {
  install("svc");
  // An empty display name falls back to the service name here, whereas install keeps an empty one
  // and falls back only on null.
  EXPECT_VEMO_OK(vemo_service_set_identity("svc", "", nullptr));
  EXPECT_EQ("svc", read_text(at("svc/display_name")));
  EXPECT_VEMO_OK(vemo_service_set_identity("svc", "Web Server", "Serves\nfiles"));
  EXPECT_EQ("Web Server", read_text(at("svc/display_name")));
  EXPECT_EQ("Serves\nfiles", read_text(at("svc/description")));
  // Line ends are normalised and the final one is dropped: the 11 bytes given are stored as 8.
  EXPECT_VEMO_OK(vemo_service_set_dependencies("svc", "db\r\ncache\r\n"));
  EXPECT_EQ("db\ncache", read_text(at("svc/dependencies")));
  // Null clears the list stored just above.
  EXPECT_VEMO_OK(vemo_service_set_dependencies("svc", nullptr));
  EXPECT_EQ("", read_text(at("svc/dependencies")));
  // This account is accepted with no password, while "alice" without one is refused in the test
  // above.
  EXPECT_VEMO_OK(vemo_service_set_account("svc", "NT AUTHORITY\\LocalService", nullptr));
  EXPECT_EQ("NT AUTHORITY\\LocalService", read_text(at("svc/account")));
  EXPECT_VEMO_FAIL(vemo_service_set_identity("nope", "x", "y"), "service not found: nope");
  EXPECT_VEMO_FAIL(vemo_service_set_account("nope", "alice", "pw"), "service not found: nope");
}

TEST_F(IdentityApi, PasswordNeverReachesTheStoreMessagesOrReports) {
  // The text has 26 characters, so the half searched for at the end is its first 13; a copy cut
  // off anywhere after that point would still be found.
  const std::string password = "Zq7!pass-w0rd-never-stored";
  install("svc");
  ASSERT_VEMO_OK(vemo_service_set_account("svc", "alice", password.c_str()));
  EXPECT_EQ("alice", read_text(at("svc/account")));
  // The store records only that a password was given.
  EXPECT_EQ("1", read_text(at("svc/password_set")));
  EXPECT_EQ(std::string::npos, std::string(vemo_last_error()).find(password));

  // Failing calls carry it too: none of their messages may echo it.
  EXPECT_EQ(-1, vemo_service_set_account("nope", "bob", password.c_str()));
  EXPECT_EQ(std::string::npos, std::string(vemo_last_error()).find(password));
  EXPECT_EQ(-1, vemo_service_set_account("svc", "", password.c_str()));
  EXPECT_EQ(std::string::npos, std::string(vemo_last_error()).find(password));
  // A directory takes the place of the marker file. Store files are replaced by renaming a
  // temporary over them, and a file cannot be renamed over a directory, so the call fails late,
  // with the password already in hand.
  remove_tree(at("svc/password_set"));
  ASSERT_EQ(0, ::mkdir(at("svc/password_set").c_str(), 0755)); // the marker write fails
  EXPECT_EQ(-1, vemo_service_set_account("svc", "carol", password.c_str()));
  EXPECT_EQ(std::string::npos, std::string(vemo_last_error()).find(password));
  remove_tree(at("svc/password_set"));

  EXPECT_EQ(std::string::npos, std::string(vemo_service_list_json()).find(password));
  EXPECT_EQ(std::string::npos, std::string(vemo_service_get_config_json("svc")).find(password));
  EXPECT_TRUE(files_containing(password).empty());
  // A fragment would do as well as the whole: no file holds even half of it.
  EXPECT_TRUE(files_containing(password.substr(0, password.size() / 2)).empty());
}

// No service exists here, yet the message is about initialisation, so that check comes before the
// lookup of the service.
TEST(IdentityApiUninitialised, EveryEntryPointRefusesBeforeInit) {
  EXPECT_VEMO_FAIL(vemo_service_set_identity("svc", "d", "x"), "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_set_dependencies("svc", "a"), "library not initialized");
  EXPECT_VEMO_FAIL(vemo_service_set_account("svc", "alice", "pw"), "library not initialized");
}

} // namespace
} // namespace vemo::test
