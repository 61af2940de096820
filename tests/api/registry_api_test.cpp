// Front entry points of installation, removal and parameters: checks, defaults, results.
#include <cstring>
#include <functional>
#include <string>

#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Follows a service from installation through its parameters, comparing each call with the files
// it leaves below the root. Refused calls are checked twice, by their message and by a store that
// has not changed. Values are read both from the file and through the getter, because the getter
// strips line ends and cuts long text while the file keeps every byte.
class RegistryApi : public StoreTest {};

TEST_F(RegistryApi, FrontChecksRefuseWithTheirMessagesAndWriteNothing) {
  const char* const req_exe = "service_name and exe_path are required";
  const char* const bad_type = "invalid start_type (use 2=Auto, 3=Manual, 4=Disabled)";
  const char* const req_param = "service_name and param_name are required";
  // The start types 1, 5 and -1 lie outside the accepted range of 2 to 4. The row with an empty
  // program path and type 9 shows that the path is checked first. "s" is not installed, so the
  // parameter rows also show that arguments are checked before existence.
  const struct {
    const char* label;
    std::function<int()> call;
    const char* message;
  } cases[] = {
      {"install null name", [] { return vemo_service_install(nullptr, "/x", "", "", "", 3); },
       req_exe},
      {"install empty name", [] { return vemo_service_install("", "/x", "", "", "", 3); }, req_exe},
      {"install null exe", [] { return vemo_service_install("s", nullptr, "", "", "", 3); },
       req_exe},
      {"install empty exe", [] { return vemo_service_install("s", "", "", "", "", 3); }, req_exe},
      {"install empty exe before type", [] { return vemo_service_install("s", "", "", "", "", 9); },
       req_exe},
      {"install type 1", [] { return vemo_service_install("s", "/x", "", "", "", 1); }, bad_type},
      {"install type 5", [] { return vemo_service_install("s", "/x", "", "", "", 5); }, bad_type},
      {"install type -1", [] { return vemo_service_install("s", "/x", "", "", "", -1); }, bad_type},
      {"remove null", [] { return vemo_service_remove(nullptr, 0); }, "service_name is required"},
      {"remove empty", [] { return vemo_service_remove("", 1); }, "service_name is required"},
      {"set no service", [] { return vemo_service_set_param("", "p", "v"); }, req_param},
      {"set no param", [] { return vemo_service_set_param("s", nullptr, "v"); }, req_param},
      {"reset no service", [] { return vemo_service_reset_param(nullptr, "p"); }, req_param},
      {"reset no param", [] { return vemo_service_reset_param("s", ""); }, req_param},
  };
  for (const auto& c : cases) {
    // Overwritten by each row's own message; a call that failed silently would be caught by this
    // text.
    vemo_set_error("stale");
    EXPECT_EQ(-1, c.call()) << c.label;
    EXPECT_STREQ(c.message, vemo_last_error()) << c.label;
  }
  EXPECT_TRUE(list_dir(root_).empty());

  // The filled buffer reveals a getter that reports an error but hands back old content.
  std::memset(vemo_tls_buf(nullptr), '#', 4096);
  EXPECT_STREQ("", vemo_service_get_param("s", ""));
  EXPECT_STREQ(req_param, vemo_last_error());
}

TEST_F(RegistryApi, InstallWritesFilesDefaultParametersAndStatus) {
  // Three optional texts are null: the display name then becomes the service name, and the
  // arguments and description become empty.
  ASSERT_VEMO_OK(vemo_service_install("svc", "/usr/bin/prog", nullptr, nullptr, nullptr, 2));
  EXPECT_EQ("/usr/bin/prog", read_text(at("svc/exe_path")));
  EXPECT_EQ("", read_text(at("svc/app_args")));
  // The content check alone would not clearly tell an empty file from a missing one.
  EXPECT_TRUE(file_exists(at("svc/app_args")));
  EXPECT_EQ("svc", read_text(at("svc/display_name")));
  EXPECT_EQ("", read_text(at("svc/description")));
  EXPECT_EQ("2\n", read_text(at("svc/start_type")));
  EXPECT_EQ("1\n", read_text(at("svc/status")));
  // A pid is recorded only for a process, and none has been started yet.
  EXPECT_FALSE(file_exists(at("svc/pid")));
  // The listing includes dot-named entries, so a temporary left behind by an atomic write would
  // break this comparison.
  EXPECT_EQ((std::vector<std::string>{".lock", "app_args", "description", "display_name",
                                      "exe_path", "params", "start_type", "status"}),
            list_dir(at("svc")));
  EXPECT_EQ((std::vector<std::string>{"AppParameters", "AppRotateBytes", "AppRotateFiles",
                                      "AppThrottle", "Application"}),
            list_dir(at("svc/params")));
  EXPECT_EQ("/usr/bin/prog", read_text(at("svc/params/Application")));
  EXPECT_EQ("", read_text(at("svc/params/AppParameters")));
  EXPECT_EQ("1500", read_text(at("svc/params/AppThrottle")));
  EXPECT_EQ("0", read_text(at("svc/params/AppRotateFiles")));
  EXPECT_EQ("10485760", read_text(at("svc/params/AppRotateBytes")));
}

TEST_F(RegistryApi, InstallKeepsGivenTextsAndRefusesAnExistingName) {
  ASSERT_VEMO_OK(vemo_service_install("svc", "prog", "-a  -b", "", "desc\nline", 4));
  EXPECT_EQ("-a  -b", read_text(at("svc/app_args")));
  EXPECT_EQ("-a  -b", read_text(at("svc/params/AppParameters")));
  EXPECT_EQ("", read_text(at("svc/display_name")));
  EXPECT_EQ("desc\nline", read_text(at("svc/description")));

  EXPECT_VEMO_FAIL(vemo_service_install("svc", "other", "x", "y", "z", 2),
                   "service already exists: svc");
  EXPECT_EQ("prog", read_text(at("svc/exe_path")));
  EXPECT_EQ("4\n", read_text(at("svc/start_type")));

  // A file, or a link to nothing, in the service's place is no service that exists.
  write_text(at("plain"), "mine");
  ASSERT_EQ(0, ::symlink("nowhere", at("dangling").c_str()));
  for (const char* name : {"plain", "dangling"}) {
    const std::string expected = "path exists but is not a directory: " + at(name);
    EXPECT_VEMO_FAIL(vemo_service_install(name, "prog", "", nullptr, nullptr, 3), expected.c_str());
  }
  EXPECT_EQ("mine", read_text(at("plain")));
}

TEST_F(RegistryApi, ServiceNamesOutsideTheRuleAreRefusedBeforeTheStoreIsTouched) {
  // As path components these would name the root itself, its parent or a place deeper or
  // elsewhere, so they have to be stopped before any path is built from them.
  for (const char* name : {".", "..", "a/b", "/abs"}) {
    EXPECT_EQ(-1, vemo_service_install(name, "/bin/true", nullptr, nullptr, nullptr, 3)) << name;
    EXPECT_NE(nullptr, std::strstr(vemo_last_error(), name)) << vemo_last_error();
    EXPECT_EQ(-1, vemo_service_set_param(name, "p", "v"));
    EXPECT_EQ(-1, vemo_service_remove(name, 1));
  }
  EXPECT_TRUE(list_dir(root_).empty());
  // Blanks, case and other bytes pass.
  EXPECT_VEMO_OK(
      vemo_service_install("My Service \x01", "/bin/true", nullptr, nullptr, nullptr, 3));
}

TEST_F(RegistryApi, ParameterNameRule) {
  install("svc");
  // Letters, digits, dot, underscore and dash pass in any mix, even when a name holds no letter at
  // all.
  for (const char* good : {"A", "z9", "App.Stdout-2_x", "._-", "..."})
    EXPECT_VEMO_OK(vemo_service_set_param("svc", good, "v")) << good;
  // The two escaped bytes are one accented letter in UTF-8: letters outside ASCII are refused as
  // well.
  for (const char* bad : {"a/b", "a b", "tab\t", "nl\n", "\xc3\xa9", "semi;colon", "*"}) {
    EXPECT_VEMO_FAIL(vemo_service_set_param("svc", bad, "v"), "invalid parameter name");
    // The getter has no status to return, so its empty result only counts as an error together
    // with the message.
    EXPECT_STREQ("", vemo_service_get_param("svc", bad));
    EXPECT_STREQ("invalid parameter name", vemo_last_error());
    EXPECT_VEMO_FAIL(vemo_service_reset_param("svc", bad), "invalid parameter name");
  }
  // "." passes the rule but names a directory: the system's error text comes back.
  EXPECT_EQ(-1, vemo_service_set_param("svc", ".", "v"));
  EXPECT_NE(nullptr, std::strstr(vemo_last_error(), "cannot write ")) << vemo_last_error();
  // Seen from the params directory, ".." is the service's own directory, which the reset must
  // leave standing and report as an error.
  EXPECT_EQ(-1, vemo_service_reset_param("svc", ".."));
  EXPECT_NE(nullptr, std::strstr(vemo_last_error(), "cannot reset parameter: "));
  // Nor is a directory read as a parameter with an empty value.
  EXPECT_STREQ("", vemo_service_get_param("svc", ".."));
  EXPECT_STREQ("parameter not set: ..", vemo_last_error());
}

TEST_F(RegistryApi, SetGetResetRoundTrip) {
  install("svc");
  // The trailing line ends reach the file and are stripped only on reading.
  EXPECT_VEMO_OK(vemo_service_set_param("svc", "Key", "value\r\n\r\n"));
  EXPECT_EQ("value\r\n\r\n", read_text(at("svc/params/Key"))); // stored unchanged
  EXPECT_STREQ("value", vemo_service_get_param("svc", "Key"));
  EXPECT_STREQ("", vemo_last_error());

  // Stripping stops at the first character from the end that is not CR or LF, so the inner line
  // break and the trailing blanks remain.
  EXPECT_VEMO_OK(vemo_service_set_param("svc", "Key", "in ner\nline  "));
  EXPECT_STREQ("in ner\nline  ", vemo_service_get_param("svc", "Key"));

  // Null is stored as an empty value, so the parameter counts as set.
  EXPECT_VEMO_OK(vemo_service_set_param("svc", "Empty", nullptr));
  EXPECT_STREQ("", vemo_service_get_param("svc", "Empty"));
  EXPECT_STREQ("", vemo_last_error()); // set to "" is not "not set"

  // The returned text is the same as for the empty parameter above; only the message tells the two
  // cases apart.
  EXPECT_STREQ("", vemo_service_get_param("svc", "Never"));
  EXPECT_STREQ("parameter not set: Never", vemo_last_error());

  EXPECT_VEMO_OK(vemo_service_reset_param("svc", "Key"));
  EXPECT_FALSE(file_exists(at("svc/params/Key")));
  EXPECT_VEMO_OK(vemo_service_reset_param("svc", "Key")); // already gone

  EXPECT_VEMO_FAIL(vemo_service_set_param("nope", "Key", "v"), "service not found: nope");
  EXPECT_STREQ("", vemo_service_get_param("nope", "Key"));
  EXPECT_STREQ("service not found: nope", vemo_last_error());
  EXPECT_VEMO_FAIL(vemo_service_reset_param("nope", "Key"), "service not found: nope");
}

TEST_F(RegistryApi, LongValueIsCutToTheStringBuffer) {
  install("svc");
  // All 5000 bytes are stored, but the getter returns through the 4096-byte string buffer, which
  // leaves 4095 for text and one for the NUL.
  const std::string value(5000, 'v');
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "Big", value.c_str()));
  EXPECT_EQ(value, read_text(at("svc/params/Big")));
  EXPECT_EQ(value.substr(0, 4095), vemo_service_get_param("svc", "Big"));
}

TEST_F(RegistryApi, SetRecreatesAMissingParamsDirectoryBeforeTestingTheName) {
  install("svc");
  remove_tree(at("svc/params"));
  // The call is refused for its name and still puts the directory back, which fixes the order of
  // the two steps.
  EXPECT_VEMO_FAIL(vemo_service_set_param("svc", "bad name", "v"), "invalid parameter name");
  EXPECT_TRUE(list_dir(at("svc/params")).empty());
  // An empty listing could also come from a directory that is not there, so its existence is
  // checked separately.
  EXPECT_TRUE(file_exists(at("svc/params")));
}

} // namespace
} // namespace vemo::test
