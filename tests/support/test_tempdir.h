// A private temporary directory (mode 0700), removed with its contents on
// destruction unless DZ_KEEP_TEST_DIRS=1 asks to keep it for debugging.
#pragma once

#include <filesystem>
#include <string>

namespace dz::test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file with the given mode (0600 by default: fixtures write
// passwords this way), replacing what was there.
void write_file(const std::filesystem::path& path, const std::string& content,
                unsigned mode = 0600);
std::string read_file(const std::filesystem::path& path);

}  // namespace dz::test
