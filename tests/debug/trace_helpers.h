// Small helpers for the trace tests: a private directory, whole-file reads,
// and the trace stream pointed at a file for the length of a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libdebug/debug.h"

namespace dz::trace_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dz-trace-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends the trace to a fresh file with the given mask; puts it back on
// standard error with tracing off afterwards.
class TraceToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ldap_debug_init();
    path_ = dir_ / "trace.log";
    ASSERT_EQ(ldap_debug_set_file(path_.c_str()), 0);
  }
  void TearDown() override {
    ldap_debug_set_mask(0);
    ldap_debug_set_file("stderr");
  }
  std::string output() const { return read_file(path_); }
  std::vector<std::string> lines() const { return split_lines(output()); }

  ScratchDir dir_;
  std::filesystem::path path_;
};

}  // namespace dz::trace_test
