// The service list and the configuration report through the front entry points: member
// order and defaults, the rules for each file, reconciliation and the fallback texts.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/json_test.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

// Overwrites the shared JSON buffer with '#', leaving no terminator, so text left by an earlier
// call cannot satisfy the next comparison. The entry point under test has to write both its
// document and the closing NUL, even when it only gives a fallback.
void poison_json() { std::memset(vemo_tls_json_buf(nullptr), '#', VEMO_JSON_BUF_SIZE); }

// The list object of a service with every file at its default.
std::string bare_entry(const std::string& name, int status) {
  // The name goes in twice because the display name falls back to the directory name. It is
  // inserted without escaping, so this suits only names that JSON would leave as they are. The
  // status text comes from the library's own mapping, so the caller passes just the number.
  return "{\"name\":\"" + name + "\",\"display_name\":\"" + name +
         "\",\"description\":\"\",\"start_type\":3,\"start_name\":\"LocalSystem\","
         "\"start_type_known\":true,\"delayed_auto_start\":false,\"dependencies\":[],"
         "\"status\":" +
         std::to_string(status) + ",\"status_string\":\"" + vemo_status_to_string(status) + "\"}";
}

// Expected documents are compared as whole strings, yet the order in which a directory lists its
// entries is not fixed. The fixture therefore builds the order-dependent part from the directory
// as it stands at the time of the call.
class ReportsApi : public StoreTest {
protected:
  // The "parameters" object as the report must give it: directory order, values as stored.
  std::string params_object(const std::string& service,
                            const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out = "{";
    // The outer loop sets the order and the inner one only looks up the value. A file that has no
    // pair in values is passed over here, so an unexpected parameter in the report makes the
    // caller's whole-string comparison fail. Values are inserted unescaped.
    for (const auto& name : dir_order(at(service + "/params"))) {
      for (const auto& [k, v] : values) {
        if (k != name) continue;
        // A size above 1 means a member already follows the opening brace, so a comma is due.
        // Counting loop rounds would go wrong, since a name without a match adds nothing.
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":\"" + v + "\"";
      }
    }
    return out + "}";
  }
  // The parameter files a fresh install is expected to leave, with their stored text.
  // AppParameters is empty but still listed, because an empty value is reported as a member. A
  // parameter newly written by install has to be added here too, or the exact comparisons below
  // fail.
  const std::vector<std::pair<std::string, std::string>> installed_params_ = {
      {"Application", "/usr/bin/prog"},
      {"AppParameters", ""},
      {"AppThrottle", "1500"},
      {"AppRotateFiles", "0"},
      {"AppRotateBytes", "10485760"}};
};

TEST_F(ReportsApi, EmptyOrUnreadableRootListsAsBrackets) {
  poison_json();
  EXPECT_STREQ("[]", vemo_service_list_json());
  EXPECT_STREQ("", vemo_last_error());
  remove_tree(root_); // cannot be opened: still an empty list, and a success
  // With an error set beforehand, the empty message checked below proves that a successful call
  // clears it, not merely that nothing had gone wrong yet.
  vemo_set_error("stale");
  EXPECT_STREQ("[]", vemo_service_list_json());
  EXPECT_STREQ("", vemo_last_error());
}

TEST_F(ReportsApi, InstalledServiceInBothDocuments) {
  ASSERT_VEMO_OK(vemo_service_install("svc", "/usr/bin/prog", nullptr, nullptr, nullptr, 2));
  EXPECT_EQ("[{\"name\":\"svc\",\"display_name\":\"svc\",\"description\":\"\",\"start_type\":2,"
            "\"start_name\":\"LocalSystem\",\"start_type_known\":true,"
            "\"delayed_auto_start\":false,\"dependencies\":[],\"status\":1,"
            "\"status_string\":\"SERVICE_STOPPED\"}]",
            std::string(vemo_service_list_json()));
  // The two documents do not share a layout: the account is start_name in the list and
  // service_start_name here, and start_type moves behind the delayed flag. Exact comparison pins
  // names and order, so a reordering in either report shows up.
  EXPECT_EQ("{\"name\":\"svc\",\"display_name\":\"svc\",\"description\":\"\","
            "\"service_start_name\":\"LocalSystem\",\"dependencies\":[],"
            "\"delayed_auto_start\":false,\"start_type\":2,\"status\":1,"
            "\"status_string\":\"SERVICE_STOPPED\",\"exe_path\":\"/usr/bin/prog\","
            "\"parameters\":" +
                params_object("svc", installed_params_) + "}",
            std::string(vemo_service_get_config_json("svc")));
  EXPECT_STREQ("", vemo_last_error());
}

// Each setting is changed through its own setter and then looked for in both documents.
// Whole-string equality also shows that the password given with the account appears in neither
// report, and that setting start type 4 leaves the delayed flag on.
TEST_F(ReportsApi, EverySettingShowsWithJsonEscaping) {
  ASSERT_VEMO_OK(vemo_service_install("svc", "/usr/bin/prog", nullptr, nullptr, nullptr, 2));
  // The accented letter and the slash must come through as they are, while the quotes, the
  // backslash, the newline and the tab must be escaped.
  ASSERT_VEMO_OK(vemo_service_set_identity("svc", "Web \xc3\xa9 /srv", "say \"hi\"\\\n\tend"));
  // One CR goes from each line end and blank lines are dropped: "cache\r\r" keeps one CR and is
  // reported as "cache\r", the empty line vanishes, and "db\r" becomes "db".
  ASSERT_VEMO_OK(vemo_service_set_dependencies("svc", "cache\r\r\n\ndb\r\n"));
  ASSERT_VEMO_OK(vemo_service_set_account("svc", "alice", "pw"));
  ASSERT_VEMO_OK(vemo_service_set_delayed_start("svc", 1));
  ASSERT_VEMO_OK(vemo_service_set_start_type("svc", 4));
  ASSERT_VEMO_OK(vemo_service_set_param("svc", "AppDirectory", "/srv/www"));
  const std::string list_entry =
      "{\"name\":\"svc\",\"display_name\":\"Web \xc3\xa9 /srv\","
      "\"description\":\"say \\\"hi\\\"\\\\\\n\\tend\",\"start_type\":4,\"start_name\":\"alice\","
      "\"start_type_known\":true,\"delayed_auto_start\":true,"
      "\"dependencies\":[\"cache\\r\",\"db\"],\"status\":1,\"status_string\":\"SERVICE_STOPPED\"}";
  EXPECT_EQ("[" + list_entry + "]", std::string(vemo_service_list_json()));
  auto params = installed_params_;
  // The position in this vector does not matter, since params_object puts the new entry where the
  // directory lists it.
  params.emplace_back("AppDirectory", "/srv/www");
  EXPECT_EQ("{\"name\":\"svc\",\"display_name\":\"Web \xc3\xa9 /srv\","
            "\"description\":\"say \\\"hi\\\"\\\\\\n\\tend\",\"service_start_name\":\"alice\","
            "\"dependencies\":[\"cache\\r\",\"db\"],\"delayed_auto_start\":true,"
            "\"start_type\":4,\"status\":1,\"status_string\":\"SERVICE_STOPPED\","
            "\"exe_path\":\"/usr/bin/prog\",\"parameters\":" +
                params_object("svc", params) + "}",
            std::string(vemo_service_get_config_json("svc")));
}

TEST_F(ReportsApi, ListSkipsNonServicesAndDefaultsABareDirectory) {
  install("svc");
  write_text(at("plain"), "not a service");
  ASSERT_EQ(0, ::mkdir(at(".hidden").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(at("bare").c_str(), 0755));
  // The link to a directory counts as a service under its own name, "linked", with defaults like
  // those of its target. The dangling link has nothing to stat, so it is left out along with the
  // plain file.
  ASSERT_EQ(0, ::symlink(at("bare").c_str(), at("linked").c_str())); // stat follows links
  ASSERT_EQ(0, ::symlink(at("gone").c_str(), at("dangling").c_str()));
  std::string expected = "[";
  for (const auto& name : dir_order(root_)) {
    if (name == "plain" || name == "dangling") continue;
    if (expected.size() > 1) expected += ",";
    if (name == "svc") {
      expected += "{\"name\":\"svc\",\"display_name\":\"svc\",\"description\":\"\","
                  "\"start_type\":3,\"start_name\":\"LocalSystem\",\"start_type_known\":true,"
                  "\"delayed_auto_start\":false,\"dependencies\":[],\"status\":1,"
                  "\"status_string\":\"SERVICE_STOPPED\"}";
    } else {
      // No status file exists in these directories, so the status is -1 with the text UNKNOWN,
      // unlike the installed service, which reports 1 for stopped.
      expected += bare_entry(name, -1);
    }
  }
  EXPECT_EQ(expected + "]", std::string(vemo_service_list_json()));
  // A directory without an exe_path file loses that member altogether instead of showing an empty
  // string, whereas parameters stays as an empty object.
  EXPECT_EQ("{\"name\":\"bare\",\"display_name\":\"bare\",\"description\":\"\","
            "\"service_start_name\":\"LocalSystem\",\"dependencies\":[],"
            "\"delayed_auto_start\":false,\"start_type\":3,\"status\":-1,"
            "\"status_string\":\"UNKNOWN\",\"parameters\":{}}",
            std::string(vemo_service_get_config_json("bare")));
}

TEST_F(ReportsApi, EachFileReadsWithItsRuleInBothDocuments) {
  const std::string line300(300, 'n');
  // An empty display_name stays empty, but an empty account falls back to LocalSystem. The delayed
  // flag depends on the first character alone: "10" is true, " 1" is false. Numbers take leading
  // blanks and a sign, stop at the first other character and clamp: "  -7x" gives -7, "abc" gives
  // 0, 99999999999 gives 2147483647. In dependencies, line ends are trimmed only at the end of the
  // file, so "b" keeps its CR and "c" does not; a line of blanks counts as an entry; a 300-byte
  // line is cut to 255 and the next entry is still "z".
  const struct {
    const char* file;
    std::string content;
    std::string list_member;
    std::string config_member;
  } cases[] = {
      {"display_name", "", "\"display_name\":\"\"", "\"display_name\":\"\""},
      {"display_name", "Shown\r\n", "\"display_name\":\"Shown\"", "\"display_name\":\"Shown\""},
      {"display_name", std::string(300, 'd'), "\"display_name\":\"" + std::string(255, 'd') + "\"",
       "\"display_name\":\"" + std::string(255, 'd') + "\""},
      {"description", std::string(5000, 'x'), "\"description\":\"" + std::string(4095, 'x') + "\"",
       "\"description\":\"" + std::string(4095, 'x') + "\""},
      {"account", "", "\"start_name\":\"LocalSystem\"", "\"service_start_name\":\"LocalSystem\""},
      {"account", "bob\n", "\"start_name\":\"bob\"", "\"service_start_name\":\"bob\""},
      {"delayed", "1", "\"delayed_auto_start\":true", "\"delayed_auto_start\":true"},
      {"delayed", "10", "\"delayed_auto_start\":true", "\"delayed_auto_start\":true"},
      {"delayed", "0", "\"delayed_auto_start\":false", "\"delayed_auto_start\":false"},
      {"delayed", " 1", "\"delayed_auto_start\":false", "\"delayed_auto_start\":false"},
      {"delayed", "y", "\"delayed_auto_start\":false", "\"delayed_auto_start\":false"},
      {"delayed", "", "\"delayed_auto_start\":false", "\"delayed_auto_start\":false"},
      {"start_type", "abc", "\"start_type\":0", "\"start_type\":0"},
      {"start_type", "  -7x\n", "\"start_type\":-7", "\"start_type\":-7"},
      {"start_type", "99999999999", "\"start_type\":2147483647", "\"start_type\":2147483647"},
      {"status", "letters", "\"status\":0,\"status_string\":\"UNKNOWN\"",
       "\"status\":0,\"status_string\":\"UNKNOWN\""},
      {"status", "7\n", "\"status\":7,\"status_string\":\"SERVICE_PAUSED\"",
       "\"status\":7,\"status_string\":\"SERVICE_PAUSED\""},
      {"dependencies", "\n\na\n\n  \nb\r\nc\r\n\r\n",
       "\"dependencies\":[\"a\",\"  \",\"b\\r\",\"c\"]",
       "\"dependencies\":[\"a\",\"  \",\"b\\r\",\"c\"]"},
      {"dependencies", line300 + "\nz",
       "\"dependencies\":[\"" + std::string(255, 'n') + "\",\"z\"]",
       "\"dependencies\":[\"" + std::string(255, 'n') + "\",\"z\"]"},
      {"dependencies", "", "\"dependencies\":[]", "\"dependencies\":[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " = \"" + c.content.substr(0, 20) + "\"");
    // Starting from a fresh service keeps a file written for one case from affecting the next, as
    // the cases overwrite different files.
    remove_tree(at("svc"));
    install("svc");
    write_text(at("svc/") + c.file, c.content);
    const std::string list = vemo_service_list_json();
    // Only the member under test is searched for, so the other members may change without touching
    // this table. The failure text is limited to 400 characters because some documents run to
    // thousands.
    EXPECT_NE(std::string::npos, list.find(c.list_member)) << list.substr(0, 400);
    const std::string config = vemo_service_get_config_json("svc");
    EXPECT_NE(std::string::npos, config.find(c.config_member)) << config.substr(0, 400);
  }
}

TEST_F(ReportsApi, StaleRunningStatusIsReconciledByBothReports) {
  const pid_t gone = ended_pid();
  for (const char* status : {"4\n", "7\n"}) {
    // Each report gets its own freshly prepared stale state. The first report repairs the files on
    // disk, so a second one run on the same service would find nothing left to reconcile and would
    // prove nothing.
    for (int report = 0; report < 2; ++report) {
      SCOPED_TRACE(std::string(status) + (report == 0 ? " list" : " config"));
      remove_tree(at("svc"));
      install("svc");
      write_text(at("svc/status"), status);
      write_text(at("svc/pid"), std::to_string(gone) + "\n");
      const std::string doc =
          report == 0 ? vemo_service_list_json() : vemo_service_get_config_json("svc");
      EXPECT_NE(std::string::npos, doc.find("\"status\":1,\"status_string\":\"SERVICE_STOPPED\""))
          << doc;
      // Reconciling is more than a matter of display: the report writes the stopped status back
      // and removes the pid file.
      EXPECT_EQ("1\n", read_text(at("svc/status")));
      EXPECT_FALSE(file_exists(at("svc/pid")));
    }
  }
  // A pending start whose controller is gone settles as a stale running one does; a live
  // process keeps its RUNNING.
  write_text(at("svc/status"), "2\n");
  write_text(at("svc/pid"), std::to_string(gone) + "\n");
  EXPECT_NE(std::string::npos, std::string(vemo_service_list_json()).find("\"status\":1,"));
  write_text(at("svc/status"), "4\n");
  // The test's own pid stands for a process that is certainly alive, so status 4 must survive both
  // in the document and in the file.
  write_text(at("svc/pid"), std::to_string(::getpid()) + "\n");
  EXPECT_NE(std::string::npos, std::string(vemo_service_list_json()).find("\"status\":4,"));
  EXPECT_EQ("4\n", read_text(at("svc/status")));
}

TEST_F(ReportsApi, ConfigurationLeavesOutWhatCannotBeRead) {
  install("svc");
  ::unlink(at("svc/exe_path").c_str());
  write_text(at("svc/params/.hidden"), "never");
  write_text(at("svc/params/Trimmed"), "value\r\n\r\n");
  write_text(at("svc/params/Big"), std::string(5000, 'v'));
  // A link to a missing target makes the parameter impossible to open. Such a parameter is
  // omitted, which keeps it distinct from one whose value is empty.
  ASSERT_EQ(0, ::symlink(at("nowhere").c_str(), at("svc/params/Unreadable").c_str()));
  const std::string config = vemo_service_get_config_json("svc");
  EXPECT_TRUE(is_json(config)) << config;
  EXPECT_EQ(std::string::npos, config.find("exe_path"));
  EXPECT_EQ(std::string::npos, config.find("hidden"));
  EXPECT_EQ(std::string::npos, config.find("Unreadable"));
  EXPECT_NE(std::string::npos, config.find("\"Trimmed\":\"value\""));
  EXPECT_NE(std::string::npos, config.find("\"Big\":\"" + std::string(4095, 'v') + "\""));
  // With exe_path left out, parameters must follow status_string directly, with a single comma
  // between them.
  EXPECT_NE(std::string::npos,
            config.find("\"status_string\":\"SERVICE_STOPPED\",\"parameters\":{"));

  remove_tree(at("svc/params"));
  const std::string without = vemo_service_get_config_json("svc");
  // The expected ending is 17 characters long, hence the subtraction. A missing params directory
  // still gives an empty object. If the report were the short "{}" fallback, the subtraction would
  // wrap and substr would throw.
  EXPECT_EQ(",\"parameters\":{}}", without.substr(without.size() - 17)) << without;
}

TEST_F(ReportsApi, ConfigurationRefusals) {
  // The checks are told apart by their messages: null and empty names count as not given, a slash
  // or a lone dot breaks the naming rule, and only a well-formed name gets as far as the lookup.
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {nullptr, "service_name is required"},    {"", "service_name is required"},
      {"a/b", "invalid service name: \"a/b\""}, {".", "invalid service name: \".\""},
      {"nope", "service not found: nope"},
  };
  for (const auto& c : cases) {
    poison_json();
    EXPECT_STREQ("{}", vemo_service_get_config_json(c.name));
    EXPECT_STREQ(c.message, vemo_last_error());
  }
  // The back end makes no null test of its own; an empty name meets the rule.
  char buf[16] = "untouched";
  // Called directly, the back end reports an empty name as invalid where the front reports it as
  // required. It must also leave the caller's buffer alone when it refuses.
  EXPECT_VEMO_FAIL(vemo_plat_config_json("", buf, sizeof buf), "invalid service name: \"\"");
  EXPECT_STREQ("untouched", buf);
}

// Every text of both documents: bytes that are not UTF-8 show as U+FFFD, a character that a
// read limit cut in two is dropped, and the documents stay whole.
TEST_F(ReportsApi, TextThatIsNotUtf8IsRepairedInBothDocuments) {
  const std::string e_acute = "\xc3\xa9";
  const std::string fffd = "\xef\xbf\xbd";
  std::string list_of_4096; // its read stops inside the last character of its last entry
  // The loop ends at exactly 4092 bytes, which is 2046 entries of "d". The last entry adds five
  // bytes, for 4097 in all, and the expected tail keeps "x" with only the first accented letter.
  while (list_of_4096.size() < 4092)
    list_of_4096 += "d\n";
  list_of_4096 += "x" + e_acute + e_acute;
  // Each invalid byte gives its own U+FFFD: two for \xc0\xaf, three for the surrogate, four for
  // the sequence above U+10FFFF. A character split by a read limit is dropped without a mark: 254
  // letters plus a two-byte character make 256 bytes, so a limit of 255 leaves a lone lead byte
  // and 254 letters are expected. With 253 letters the character just fits and stays. The same
  // lead byte alone in a short account file was not cut by a limit, so it shows as U+FFFD.
  const struct {
    const char* label;
    std::function<void()> setup;
    std::string list_member; // "": the list has none to check
    std::string config_member;
  } cases[] = {
      {"invalid bytes in the description",
       [&] { write_text(at("svc/description"), "bad \xff byte \xc0\xaf"); },
       "\"description\":\"bad " + fffd + " byte " + fffd + fffd + "\"",
       "\"description\":\"bad " + fffd + " byte " + fffd + fffd + "\""},
      {"display name ending exactly at 255 bytes",
       [&] { write_text(at("svc/display_name"), std::string(253, 'a') + e_acute); },
       "\"display_name\":\"" + std::string(253, 'a') + e_acute + "\"",
       "\"display_name\":\"" + std::string(253, 'a') + e_acute + "\""},
      {"display name cut inside a character",
       [&] { write_text(at("svc/display_name"), std::string(254, 'a') + e_acute); },
       "\"display_name\":\"" + std::string(254, 'a') + "\"",
       "\"display_name\":\"" + std::string(254, 'a') + "\""},
      {"display name with a four-byte character and a stray byte",
       [&] { write_text(at("svc/display_name"), "\xf0\x9f\x98\x80\x80"); },
       "\"display_name\":\"\xf0\x9f\x98\x80" + fffd + "\"",
       "\"display_name\":\"\xf0\x9f\x98\x80" + fffd + "\""},
      {"description cut inside a character at 4095 bytes",
       [&] { write_text(at("svc/description"), std::string(4094, 'a') + e_acute); },
       "\"description\":\"" + std::string(4094, 'a') + "\"",
       "\"description\":\"" + std::string(4094, 'a') + "\""},
      {"dependency cut inside a character at 255 bytes",
       [&] { write_text(at("svc/dependencies"), "ok\n" + std::string(254, 'a') + e_acute); },
       "\"dependencies\":[\"ok\",\"" + std::string(254, 'a') + "\"]",
       "\"dependencies\":[\"ok\",\"" + std::string(254, 'a') + "\"]"},
      {"dependency list cut inside a character at 4095 bytes",
       [&] { write_text(at("svc/dependencies"), list_of_4096); }, "\"d\",\"x" + e_acute + "\"]",
       "\"d\",\"x" + e_acute + "\"]"},
      {"a surrogate in a dependency mid-list",
       [&] { write_text(at("svc/dependencies"), "\xed\xbf\xbf\nz"); },
       "\"dependencies\":[\"" + fffd + fffd + fffd + "\",\"z\"]",
       "\"dependencies\":[\"" + fffd + fffd + fffd + "\",\"z\"]"},
      {"a lone lead byte in the account", [&] { write_text(at("svc/account"), "\xc3"); },
       "\"start_name\":\"" + fffd + "\"", "\"service_start_name\":\"" + fffd + "\""},
      {"account cut inside a character at 255 bytes",
       [&] { write_text(at("svc/account"), std::string(254, 'u') + e_acute); },
       "\"start_name\":\"" + std::string(254, 'u') + "\"",
       "\"service_start_name\":\"" + std::string(254, 'u') + "\""},
      {"parameter value (configuration only)", [&] { write_text(at("svc/params/Bad"), "\xc3("); },
       "", "\"Bad\":\"" + fffd + "(\""},
      {"parameter value cut inside a character at 4095 bytes",
       [&] { write_text(at("svc/params/Long"), std::string(4094, 'v') + e_acute); }, "",
       "\"Long\":\"" + std::string(4094, 'v') + "\""},
      {"parameter name (configuration only)", [&] { write_text(at("svc/params/\xfe"), "v"); }, "",
       "\"" + fffd + "\":\"v\""},
      {"program path above U+10FFFF",
       [&] { write_text(at("svc/exe_path"), "/bin/\xf4\x90\x80\x80"); }, "",
       "\"exe_path\":\"/bin/" + fffd + fffd + fffd + fffd + "\""},
      {"program path cut inside a character at 1023 bytes",
       [&] { write_text(at("svc/exe_path"), "/" + std::string(1021, 'p') + e_acute); }, "",
       "\"exe_path\":\"/" + std::string(1021, 'p') + "\""},
      {"a service directory named with a bad byte (list only)",
       [&] { ASSERT_EQ(0, ::mkdir(at("\xff").c_str(), 0755)); },
       "{\"name\":\"" + fffd + "\",\"display_name\":\"" + fffd + "\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The root itself stays: the library keeps working on the directory it opened at init.
    for (const std::string& entry : list_dir(root_))
      remove_tree(at(entry));
    install("svc");
    // The setup has to follow install, because most cases overwrite or add files inside the
    // service directory that install creates.
    c.setup();
    poison_json();
    const std::string list = vemo_service_list_json();
    EXPECT_TRUE(is_json(list)) << list.substr(0, 400);
    // The service must still be listed whatever the case did, so a bad text may not cost the entry
    // or the rest of the document.
    EXPECT_NE(std::string::npos, list.find("{\"name\":\"svc\",")) << list.substr(0, 400);
    if (!c.list_member.empty()) {
      EXPECT_NE(std::string::npos, list.find(c.list_member)) << list.substr(0, 400);
    }
    poison_json();
    const std::string config = vemo_service_get_config_json("svc");
    EXPECT_TRUE(is_json(config)) << config.substr(0, 400);
    // Searching for an empty string succeeds in any text, so a case without a member to check is
    // skipped openly. The validity check above still applies to it.
    if (!c.config_member.empty()) {
      EXPECT_NE(std::string::npos, config.find(c.config_member)) << config.substr(0, 400);
    }
  }
}

TEST_F(ReportsApi, ListLargerThanTheFrontBufferNeedsTheBackEnd) {
  // Twenty descriptions of 4000 bytes come to 80000 bytes before any other member is counted,
  // which is more than the front buffer takes.
  const std::string description(4000, 'x');
  for (int i = 0; i < 20; ++i) {
    const std::string name = "svc" + std::to_string(i);
    ASSERT_VEMO_OK(
        vemo_service_install(name.c_str(), "/bin/true", nullptr, nullptr, description.c_str(), 3));
  }
  poison_json();
  // An overflow gives the empty list and an error, never a document cut short. The text is the
  // same as for an empty store, so a caller can tell the two apart only by the error message.
  EXPECT_STREQ("[]", vemo_service_list_json());
  EXPECT_STREQ("JSON buffer too small", vemo_last_error());

  // One mebibyte leaves ample room for the same list, which shows that the limit lies in the front
  // buffer and not in the back end.
  std::vector<char> big(1 << 20, '#');
  ASSERT_VEMO_OK(vemo_plat_list_json(big.data(), big.size()));
  const std::string list = until_nul(big);
  EXPECT_GT(list.size(), 65535U);
  EXPECT_TRUE(is_json(list));
  EXPECT_EQ(20U, dir_order(root_).size());
  // The closing quote and comma in the searched text keep "svc1" from being found inside "svc10".
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(std::string::npos, list.find("{\"name\":\"svc" + std::to_string(i) + "\","));
}

// This is a plain TEST without the store fixture, so nothing here initialises the library. It
// relies on earlier tests in the same process having left it uninitialised. The JSON buffer must
// be usable in that state, since it is poisoned first and then has to hold the fallback.
TEST(ReportsApiUninitialised, FallbacksBeforeInit) {
  poison_json();
  EXPECT_STREQ("[]", vemo_service_list_json());
  EXPECT_STREQ("library not initialized", vemo_last_error());
  poison_json();
  EXPECT_STREQ("{}", vemo_service_get_config_json("svc"));
  EXPECT_STREQ("library not initialized", vemo_last_error());
}

} // namespace
} // namespace vemo::test
