// Runs every file of some directories through a fuzz check.
#ifndef DZ_TESTS_DN_REPLAY_FILES_H
#define DZ_TESTS_DN_REPLAY_FILES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace dz::test {

using FuzzCheck = std::string (*)(const uint8_t *, size_t);

// Returns how many files it ran; a missing directory is skipped.
inline size_t replay_files(std::initializer_list<const char *> dirs, FuzzCheck check) {
  size_t seen = 0;
  for (const char *dir : dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string fault = check(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
      EXPECT_EQ(fault, "") << entry.path();
      ++seen;
    }
  }
  return seen;
}

}  // namespace dz::test

#endif
