// Where the tests find the source tree, the build tree and the fixture data.
#pragma once

#include <filesystem>

namespace dz::test {

// DZ_SOURCE_DIR / DZ_BINARY_DIR from the environment (ctest sets them), else
// the trees this support library was configured for.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// tests/fixtures in the source tree.
std::filesystem::path fixtures_dir();

// A directory in the build tree for data generated once and shared by all
// test processes of the build (bulk LDIF, certificates). Created on demand.
std::filesystem::path cache_dir();

}  // namespace dz::test
