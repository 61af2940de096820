// Many threads through the library at once: each sees its own messages and result buffers,
// and the store stays consistent.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/vemo_test.hpp"

namespace vemo::test {
namespace {

class LibraryThreads : public StoreTest {};

TEST_F(LibraryThreads, MessagesAndBuffersStayPerThreadUnderLoad) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  for (int t = 0; t < kThreads; ++t)
    install(("svc" + std::to_string(t)).c_str());
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "svc" + std::to_string(t);
      const std::string missing = "ghost" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string(t * 100000 + i);
        if (vemo_service_set_param(own.c_str(), "Counter", value.c_str()) != 0) ++faults;
        if (value != vemo_service_get_param(own.c_str(), "Counter")) ++faults;
        if (vemo_service_status(missing.c_str()) != -1 ||
            vemo_last_error() != "service not found: " + missing)
          ++faults;
        const char* list = vemo_service_list_json();
        if (list[0] != '[' || std::strstr(list, ("\"name\":\"" + own + "\"").c_str()) == nullptr)
          ++faults;
        const char* config = vemo_service_get_config_json(own.c_str());
        if (std::strstr(config, ("\"Counter\":\"" + value + "\"").c_str()) == nullptr) ++faults;
        if (std::strcmp(vemo_service_get_config_json(missing.c_str()), "{}") != 0) ++faults;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(0, faults.load());
  // No temporary of the concurrent writes is left behind.
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& name : list_dir(at("svc" + std::to_string(t) + "/params")))
      EXPECT_NE('.', name[0]) << name;
  }
}

} // namespace
} // namespace vemo::test
