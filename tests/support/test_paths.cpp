/*
 * Resolves the test directories afresh on every call, the environment first and the configured
 * trees second, so a changed variable takes effect at the next call.
 */
#include "test_paths.h"

#include <cstdlib>

namespace dz::test {
namespace {

std::filesystem::path from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return (v != nullptr && *v != '\0') ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

}  // namespace

std::filesystem::path source_dir() { return from_env("DZ_SOURCE_DIR", DZ_TEST_SOURCE_DIR); }

std::filesystem::path binary_dir() { return from_env("DZ_BINARY_DIR", DZ_TEST_BINARY_DIR); }

std::filesystem::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }

std::filesystem::path cache_dir() {
  auto dir = binary_dir() / "tests" / "fixture-cache";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace dz::test
