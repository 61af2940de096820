// Back-end reports: the caller's buffer of any size, and a document that runs out of memory.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/paths.hpp"
#include "platform/ops/reports.hpp"
#include "support/json_test.hpp"
#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

class Reports : public StoreTest {};

TEST_F(Reports, CallersBufferMustHoldTheTextAndItsNul) {
  install("svc");
  std::vector<char> big(1 << 16);
  ASSERT_VEMO_OK(vemo_plat_list_json(big.data(), big.size()));
  const std::string list = big.data();
  ASSERT_VEMO_OK(vemo_plat_config_json("svc", big.data(), big.size()));
  const std::string config = big.data();

  for (const std::string* doc : {&list, &config}) {
    const bool is_list = doc == &list;
    auto call = [&](char* out, size_t size) {
      return is_list ? vemo_plat_list_json(out, size) : vemo_plat_config_json("svc", out, size);
    };
    std::vector<char> exact(doc->size() + 1, '#');
    EXPECT_VEMO_FAIL(call(exact.data(), doc->size()), "JSON buffer too small");
    EXPECT_EQ(std::vector<char>(doc->size() + 1, '#'), exact); // untouched on failure
    EXPECT_VEMO_FAIL(call(exact.data(), 0), "JSON buffer too small");
    EXPECT_VEMO_FAIL(call(nullptr, 1 << 16), "JSON buffer too small"); // no room at all
    EXPECT_VEMO_OK(call(exact.data(), exact.size()));
    EXPECT_EQ(*doc, std::string(exact.data()));
  }
}

TEST_F(Reports, BackEndRefusesBeforeARootIsSet) {
  vemo_cleanup();
  // Simulates a caller that skipped vemo_init in a fresh process: the root is empty.
  char saved[sizeof g_mock_root];
  std::memcpy(saved, g_mock_root, sizeof saved);
  g_mock_root[0] = '\0';
  char buf[16] = "untouched";
  EXPECT_VEMO_FAIL(vemo_plat_list_json(buf, sizeof buf),
                   "store root is not set: call vemo_init first");
  EXPECT_STREQ("untouched", buf);
  std::memcpy(g_mock_root, saved, sizeof saved);
  ASSERT_VEMO_OK(vemo_init());
}

// With a root this long, "<root>/s" fits in 1023 bytes but "<root>/s/<file>" does not: each
// cut path names a file that is not the service's, and no report may read it.
TEST_F(Reports, PathsThatWouldBeCutCountAsUnreadable) {
  std::string root = root_;
  while (root.size() < 1015)
    root += "/" + std::string(std::min<std::size_t>(200, 1014 - root.size()), 'r');
  ASSERT_EQ(1015U, root.size());
  std::filesystem::create_directories(root + "/s/params");
  vemo_cleanup();
  ::setenv("VALDORIN_VEMO_MOCK_DIR", root.c_str(), 1);
  ASSERT_VEMO_OK(vemo_init());
  for (const char* file : {"display_name", "description", "start_type", "account", "delayed",
                           "dependencies", "exe_path"}) {
    const std::string cut = (root + "/s/" + file).substr(0, 1023);
    ASSERT_LT(cut.size(), root.size() + 3 + std::strlen(file));
    write_text(cut, "1 WRONG");
  }
  std::vector<char> out(1 << 16);
  ASSERT_VEMO_OK(vemo_plat_list_json(out.data(), out.size()));
  EXPECT_STREQ("[{\"name\":\"s\",\"display_name\":\"s\",\"description\":\"\",\"start_type\":3,"
               "\"start_name\":\"LocalSystem\",\"start_type_known\":true,"
               "\"delayed_auto_start\":false,\"dependencies\":[],\"status\":-1,"
               "\"status_string\":\"UNKNOWN\"}]",
               out.data());
  ASSERT_VEMO_OK(vemo_plat_config_json("s", out.data(), out.size()));
  EXPECT_EQ(std::string::npos, std::string(out.data()).find("WRONG")) << out.data();
  EXPECT_NE(std::string::npos, std::string(out.data()).find("\"delayed_auto_start\":false"));
}

// yyjson's view of a parsed string member, with its length: the bytes exactly.
std::string member(yyjson_val* obj, const char* key) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "<missing>";
}

// A service whose bytes are not UTF-8 is listed with them repaired, beside a service whose
// text (non-ASCII, with a four-byte character) is listed exactly as it was before.
TEST_F(Reports, ServiceWithBadBytesLeavesTheListWholeAndOthersUntouched) {
  const std::string good_display = "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80";
  const std::string good_description = "\xE6\x97\xA5\xE6\x9C\xAC \"quoted\" \xF0\x90\x8D\x88";
  install("good");
  ASSERT_VEMO_OK(vemo_plat_set_identity("good", good_display.c_str(), good_description.c_str()));
  std::vector<char> out(1 << 16);
  ASSERT_VEMO_OK(vemo_plat_list_json(out.data(), out.size()));
  const std::string alone = out.data();
  ASSERT_EQ('[', alone.front());
  const std::string good_entry = alone.substr(1, alone.size() - 2);

  install("bad");
  std::string ideographs; // 'x' and 100 three-byte characters: the read stops inside the 85th
  for (int i = 0; i < 100; ++i)
    ideographs += "\xE6\x97\xA5";
  write_text(at("bad/display_name"), "x" + ideographs);
  write_text(at("bad/description"), "bad \xFF\xFE bytes \xC3( \xED\xA0\x80");
  const std::string fffd = "\xEF\xBF\xBD";

  std::size_t needed = 0;
  ASSERT_VEMO_OK(vemo_plat_list_json_sized(out.data(), out.size(), &needed));
  const std::string list = out.data();
  EXPECT_EQ(list.size() + 1, needed);
  EXPECT_NE(std::string::npos, list.find(good_entry)) << list;

  yyjson_doc* doc = yyjson_read(list.data(), list.size(), 0);
  ASSERT_NE(nullptr, doc) << list;
  yyjson_val* root = yyjson_doc_get_root(doc);
  ASSERT_EQ(2U, yyjson_arr_size(root));
  std::vector<std::string> names;
  std::size_t idx = 0, max = 0;
  yyjson_val* entry = nullptr;
  yyjson_arr_foreach(root, idx, max, entry) {
    const std::string name = member(entry, "name");
    names.push_back(name);
    if (name == "good") {
      EXPECT_EQ(good_display, member(entry, "display_name"));
      EXPECT_EQ(good_description, member(entry, "description"));
    } else {
      EXPECT_EQ("x" + ideographs.substr(0, 84 * 3), member(entry, "display_name"));
      EXPECT_EQ("bad " + fffd + fffd + " bytes " + fffd + "( " + fffd + fffd + fffd,
                member(entry, "description"));
    }
  }
  yyjson_doc_free(doc);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"bad", "good"}), names);

  ASSERT_VEMO_OK(vemo_plat_config_json("bad", out.data(), out.size()));
  EXPECT_TRUE(is_json(out.data())) << out.data();
}

// Every pool size from nothing to plenty: the report either fails with one of its messages
// and leaves the buffer alone, or succeeds with a whole JSON document; and every call that
// got a document reconciles every service, listed or not.
TEST_F(Reports, RunningOutOfDocumentMemoryNeverBreaksTheReport) {
  install("a");
  install("b");
  ASSERT_VEMO_OK(vemo_service_set_dependencies("a", "x\ny\nz"));
  ASSERT_VEMO_OK(vemo_service_set_param("b", "Extra", "value"));
  const pid_t gone = ended_pid();
  std::vector<char> pool(1 << 16);
  std::vector<char> out(1 << 16);
  bool saw_doc_failure = false, saw_partial = false, saw_full = false;
  std::string full_list;
  ASSERT_VEMO_OK(vemo_plat_list_json(out.data(), out.size()));
  full_list = out.data();

  for (std::size_t size = 0; size <= pool.size(); size += size < 2048 ? 16 : 512) {
    for (int report = 0; report < 2; ++report) {
      SCOPED_TRACE("pool " + std::to_string(size) + (report == 0 ? " list" : " config"));
      for (const char* name : {"a", "b"}) {
        write_text(at(name) + "/status", "4\n");
        write_text(at(name) + "/pid", std::to_string(gone) + "\n");
      }
      yyjson_alc alc;
      yyjson_alc_pool_init(&alc, pool.data(), size);
      std::memset(out.data(), '#', 16);
      vemo_clear_error();
      const int rc = report == 0 ? list_json(&alc, out.data(), out.size())
                                 : config_json(&alc, "b", out.data(), out.size());
      const std::string message = vemo_last_error();
      if (rc != 0) {
        EXPECT_TRUE(message == "yyjson_mut_doc_new failed" || message == "yyjson_mut_write failed")
            << message;
        EXPECT_EQ(std::string(16, '#'), std::string(out.data(), 16));
      } else {
        const std::string doc = out.data();
        EXPECT_TRUE(is_json(doc)) << doc;
        if (report == 0 && doc == full_list) saw_full = true;
        if (report == 0 && doc != full_list) saw_partial = true;
      }
      if (message == "yyjson_mut_doc_new failed") {
        saw_doc_failure = true;
        continue;
      }
      EXPECT_EQ("1\n", read_text(at("b/status")));
      if (report == 0) {
        EXPECT_EQ("1\n", read_text(at("a/status")));
      }
    }
  }
  EXPECT_TRUE(saw_doc_failure);
  EXPECT_TRUE(saw_partial);
  EXPECT_TRUE(saw_full);
}

} // namespace
} // namespace vemo::test
