// Test support: a temporary store per test, file and process helpers.
#include "support/vemo_test.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vemo::test {

const char* child_path() { return VEMO_TEST_CHILD; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void StoreTest::SetUp() {
  root_ = make_temp_dir();
  ::setenv("VALDORIN_VEMO_MOCK_DIR", root_.c_str(), 1);
  ASSERT_VEMO_OK(vemo_init());
}

void StoreTest::TearDown() {
  vemo_cleanup();
  ::unsetenv("VALDORIN_VEMO_MOCK_DIR");
  remove_tree(root_);
}

void StoreTest::install(const char* name) {
  ASSERT_VEMO_OK(vemo_service_install(name, "/bin/true", nullptr, nullptr, nullptr, 3));
}

} // namespace vemo::test
