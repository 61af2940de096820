// Many threads through the library at once: each sees its own messages and result buffers,
// and the store stays consistent.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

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

// Runs fn on a thread with a stack of stack_bytes; the error number of pthread_create.
int run_with_stack(std::size_t stack_bytes, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  const int rc = pthread_create(&th, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(th, nullptr);
  return rc;
}

// A host's threads carry none of the library's buffers until they call it: a thread with the
// smallest stack can be created, and a small one can use the library and keep its results.
TEST_F(LibraryThreads, ThreadsWithSmallStacksCanBeCreatedAndCallTheLibrary) {
  EXPECT_EQ(0, run_with_stack(16 * 1024, [](void*) -> void* { return nullptr; }, nullptr));
  install("svc");
  std::string seen;
  EXPECT_EQ(0, run_with_stack(
                   64 * 1024,
                   [](void* out) -> void* {
                     auto* text = static_cast<std::string*>(out);
                     if (vemo_service_status("nope") != -1) return nullptr;
                     *text = vemo_last_error();
                     const char* config = vemo_service_get_config_json("svc");
                     if (config != vemo_tls_json_buf(nullptr)) text->clear();
                     return nullptr;
                   },
                   &seen));
  EXPECT_EQ("service not found: nope", seen);
}

} // namespace
} // namespace vemo::test
