// Dependency normalisation, the account rule and the back-end identity operations.
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ops/identity.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Runs one input through normalize_dependencies and checks that the returned length and the
// terminator agree before the text itself is compared by the caller.
std::string normalized(const char* text) {
  char out[kDependenciesBufSize];
  // Non-zero filler, so that a terminator found in the buffer can only be one that the call wrote.
  std::memset(out, '#', sizeof out);
  const std::size_t n = normalize_dependencies(text, out);
  EXPECT_EQ(n, std::strlen(out)) << "result is NUL-terminated at its length";
  // Built from the reported length rather than from the terminator, so a wrong length also shows
  // up as a wrong text.
  return {out, n};
}

TEST(DependencyNormalisation, Cases) {
  // The lengths sit around the limit of 4095 result bytes, separators included. For example 4000 +
  // 1 + 200 makes 4201, so only the first line is kept. A CR at the line end is dropped before
  // measuring: 4095 bytes and a CR fit, though the input is 4096 bytes long.
  const std::string k4000(4000, 'a'), k200(200, 'b'), k5000(5000, 'c'), k4095(4095, 'd'),
      k4096(4096, 'e'), k4093(4093, 'f'), k4094(4094, 'g');
  const struct {
    const char* label;
    std::string input;
    // A std::string cannot hold a null pointer, so this flag asks for one and the input field is
    // then ignored.
    bool null_input;
    std::string expected;
  } cases[] = {
      {"null", "", true, ""},
      {"empty", "", false, ""},
      {"mixed line ends", "a\r\n\r\n\nb\n\nc", false, "a\nb\nc"},
      {"only one CR goes", "x\r\r", false, "x\r"},
      {"inner CR stays", "a\rb\n", false, "a\rb"},
      {"lone CRs and LFs", "\r\n\n\r", false, ""},
      {"trailing LF adds no line", "a\n", false, "a"},
      {"blanks, tabs and duplicates stay", " a \t\n\tb\ndup\ndup", false, " a \t\n\tb\ndup\ndup"},
      {"a line of blanks is a name", "  \nx", false, "  \nx"},
      {"4000 then 200: the second does not fit", k4000 + "\n" + k200, false, k4000},
      {"a first line over 4095 empties the list", k5000 + "\nb", false, ""},
      {"one line of exactly 4095", k4095, false, k4095},
      {"one line of 4096", k4096, false, ""},
      {"4096 with its CR removed fits", k4095 + "\r", false, k4095},
      {"LF counts: 1 + 1 + 4093 fits", "a\n" + k4093, false, "a\n" + k4093},
      {"1 + 1 + 4094 does not", "a\n" + k4094, false, "a"},
      {"scanning stops at the first misfit", "a\n" + k4094 + "\nb", false, "a"},
      {"empty lines before a misfit are free", "\n\n\na\n\n" + k4093, false, "a\n" + k4093},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, normalized(c.null_input ? nullptr : c.input.c_str())) << c.label;
}

class Identity : public StoreTest {};

// The two arguments treat null differently: a null display name falls back to the service name,
// while a null description leaves the stored one untouched.
TEST_F(Identity, SetIdentityDefaultsAndKeepsANullDescription) {
  install("svc");
  ASSERT_VEMO_OK(vemo_plat_set_identity("svc", "Shown", "About it"));
  EXPECT_EQ("Shown", read_text(at("svc/display_name")));
  EXPECT_EQ("About it", read_text(at("svc/description")));
  EXPECT_VEMO_OK(vemo_plat_set_identity("svc", nullptr, nullptr));
  EXPECT_EQ("svc", read_text(at("svc/display_name")));
  EXPECT_EQ("About it", read_text(at("svc/description"))); // null leaves it as it was
  // An empty display name counts as null, but an empty description is a real value that replaces
  // the old text.
  EXPECT_VEMO_OK(vemo_plat_set_identity("svc", "", ""));
  EXPECT_EQ("svc", read_text(at("svc/display_name")));
  EXPECT_EQ("", read_text(at("svc/description")));
  EXPECT_TRUE(file_exists(at("svc/description")));

  EXPECT_VEMO_FAIL(vemo_plat_set_identity("", "x", "y"), "service_name is required");
  EXPECT_VEMO_FAIL(vemo_plat_set_identity("nope", "x", "y"), "service not found: nope");
}

// The two files are written one after the other, display name first, with no rollback. A result of
// -1 therefore does not mean that nothing changed.
TEST_F(Identity, FailedDescriptionWriteKeepsTheNewDisplayName) {
  install("svc");
  ::unlink(at("svc/description").c_str());
  ASSERT_EQ(0, ::mkdir(at("svc/description").c_str(), 0755)); // rename over a directory fails
  EXPECT_EQ(-1, vemo_plat_set_identity("svc", "New", "text"));
  // Only the 13 bytes of the fixed prefix are compared; the rest of the message is left open.
  EXPECT_EQ(0, std::strncmp(vemo_last_error(), "cannot write ", 13)) << vemo_last_error();
  EXPECT_EQ("New", read_text(at("svc/display_name")));
}

TEST_F(Identity, SetDependenciesWritesTheNormalisedList) {
  install("svc");
  ASSERT_VEMO_OK(vemo_plat_set_dependencies("svc", "a\r\n\r\n\nb\n\nc\n"));
  EXPECT_EQ("a\nb\nc", read_text(at("svc/dependencies")));
  // Null, empty and nothing but line ends all clear the list, leaving an empty file rather than
  // none. Null comes first, while the file still holds a, b and c. The cast gives the braced list
  // a single element type.
  for (const char* nothing : {static_cast<const char*>(nullptr), "", "\n\r\n\r"}) {
    ASSERT_VEMO_OK(vemo_plat_set_dependencies("svc", nothing));
    EXPECT_TRUE(file_exists(at("svc/dependencies")));
    EXPECT_EQ("", read_text(at("svc/dependencies")));
  }
  EXPECT_VEMO_FAIL(vemo_plat_set_dependencies(nullptr, "a"), "service_name is required");
  EXPECT_VEMO_FAIL(vemo_plat_set_dependencies("nope", "a"), "service not found: nope");
}

// Without a password, an account passes only if it is a well-known name or equals the stored
// account, both regardless of letter case. An empty password counts as none.
TEST_F(Identity, AccountRule) {
  // Longer than the 255 bytes read back, so the stored name never equals the 300 bytes given and
  // even the same account needs a password. The message still carries the full name.
  const std::string long_account(300, 'u');
  // Cannot be "", because one case needs an account file that exists and is empty.
  const char* const none = "-"; // no account file before the call
  const struct {
    const char* label;
    std::string stored;
    std::string account;
    const char* password;
    std::string message; // "" when the account is accepted
  } cases[] = {
      {"well-known, any case", none, "localsystem", nullptr, ""},
      {"prefixed well-known", none, "nt authority\\system", "", ""},
      {"network service", none, "NT AUTHORITY\\NetworkService", nullptr, ""},
      {"local service", none, "nt authority\\localservice", nullptr, ""},
      {"without its prefix", none, "LocalService", nullptr, "password required for LocalService"},
      {"ordinary, empty password", none, "alice", "", "password required for alice"},
      {"ordinary with password", none, "alice", "pw", ""},
      {"any name with a password", "alice", "x\\y z", "pw", ""},
      {"the current account, other case", "alice", "ALICE", nullptr, ""},
      {"the current account read without its line end", "alice\r\n", "Alice", nullptr, ""},
      {"another ordinary account", "alice", "bob", nullptr, "password required for bob"},
      {"an empty file is not bob", "", "bob", nullptr, "password required for bob"},
      {"only 255 bytes are read back", long_account, long_account, nullptr,
       "password required for " + long_account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a fresh service: a stored account would change the next verdict, and a
    // password marker outlives later calls.
    remove_tree(at("svc"));
    install("svc");
    if (c.stored != none) write_text(at("svc/account"), c.stored);
    const int rc = vemo_plat_set_account("svc", c.account.c_str(), c.password);
    if (c.message.empty()) {
      EXPECT_EQ(0, rc) << vemo_last_error();
      EXPECT_EQ(c.account, read_text(at("svc/account"))); // letter case as given
      const bool with_password = c.password != nullptr && c.password[0] != '\0';
      EXPECT_EQ(with_password, file_exists(at("svc/password_set")));
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(c.message, vemo_last_error());
      // A refusal must leave the account file as it was, whether absent, empty or filled.
      EXPECT_EQ(c.stored != none, file_exists(at("svc/account")));
      if (c.stored != none) {
        EXPECT_EQ(c.stored, read_text(at("svc/account")));
      }
      EXPECT_FALSE(file_exists(at("svc/password_set")));
    }
  }
}

// The marker records only that a password was once given, as "1", not the password. Later calls
// without one keep it, even when the service moves to a well-known account.
TEST_F(Identity, PasswordMarkerStaysOnceWritten) {
  install("svc");
  ASSERT_VEMO_OK(vemo_plat_set_account("svc", "alice", "secret"));
  EXPECT_EQ("1", read_text(at("svc/password_set")));
  // Passes without a password because alice is the current account; the file then takes the new
  // letter case.
  ASSERT_VEMO_OK(vemo_plat_set_account("svc", "ALICE", nullptr));
  EXPECT_EQ("ALICE", read_text(at("svc/account")));
  ASSERT_VEMO_OK(vemo_plat_set_account("svc", "LocalSystem", ""));
  EXPECT_EQ("LocalSystem", read_text(at("svc/account")));
  EXPECT_EQ("1", read_text(at("svc/password_set")));
}

// The first three calls each carry a later fault as well, so the message shows which check runs
// first: name given, name valid, account given, service present. With "nope" and an empty account,
// the account is reported.
TEST_F(Identity, AccountChecksInOrder) {
  install("svc");
  EXPECT_VEMO_FAIL(vemo_plat_set_account(nullptr, nullptr, "pw"), "service_name is required");
  EXPECT_VEMO_FAIL(vemo_plat_set_account("a/b", nullptr, "pw"), "invalid service name: \"a/b\"");
  EXPECT_VEMO_FAIL(vemo_plat_set_account("nope", "", "pw"), "account is required");
  EXPECT_VEMO_FAIL(vemo_plat_set_account("nope", "alice", "pw"), "service not found: nope");
}

// The account is written before the marker, so a failed write must not leave a marker for a
// password that belongs to no stored account.
TEST_F(Identity, FailedAccountWriteLeavesTheMarkerAlone) {
  install("svc");
  // A directory in the file's place makes the write fail. This relies on install creating no
  // account file, or mkdir itself would fail.
  ASSERT_EQ(0, ::mkdir(at("svc/account").c_str(), 0755));
  EXPECT_EQ(-1, vemo_plat_set_account("svc", "alice", "pw"));
  EXPECT_EQ(0, std::strncmp(vemo_last_error(), "cannot write ", 13)) << vemo_last_error();
  EXPECT_FALSE(file_exists(at("svc/password_set")));
}

} // namespace
} // namespace vemo::test
