/*
 * Checks how shared libraries are located, opened, queried and closed. Two builds of one library
 * share a file name but sit in different directories and return different ids, so the number that
 * comes back tells which file was loaded. The tests steer the search through PATH and the working
 * directory, and check that failures leave a reason in the error string.
 */
#include "platform/dynload.h"

#include <gtest/gtest.h>

#include "test_files.h"

using namespace dz::platform;
using dztest::ScopedCwd;
using dztest::ScopedEnv;
using dztest::TempDir;

namespace {

const std::string kDirA = DZ_FIXTURE_DIR_A;
const std::string kDirB = DZ_FIXTURE_DIR_B;
const std::string kFile = "libdzfixture.so";

// Loads name, calls its identity function and unloads it; -1 when it does
// not load, with the reason in *why.
int fixture_id(const std::string &name, std::string *why = nullptr) {
  std::string error;
  void *h = dynload_open(name.c_str(), &error);
  if (h == nullptr) {
    if (why != nullptr) *why = error;
    return -1;
  }
  // A missing symbol gives -2, which keeps it apart from a library that did not load (-1). The
  // function must be called before the close, since its code may be unmapped afterwards.
  auto fn = reinterpret_cast<int (*)()>(dynload_symbol(h, "dz_fixture_id", &error));
  int id = fn != nullptr ? fn() : -2;
  EXPECT_EQ(dynload_close(h, &error), 0) << error;
  return id;
}

}  // namespace

// Only a final ".dll" is replaced, in upper or lower case; "dll" without the dot stays as it is,
// and ".dll" alone becomes ".so".
TEST(DynloadName, DllEndingBecomesSo) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"zek8ssl_64.dll", "zek8ssl_64.so"},
      {"/opt/x/libsasl.DLL", "/opt/x/libsasl.so"},
      {"libsasl.so", "libsasl.so"},
      {"libsasl", "libsasl"},
      {"dll", "dll"},
      {".dll", ".so"},
  };
  for (const Case &c : cases) EXPECT_EQ(dynload_file_name(c.in), c.out) << c.in;
}

TEST(Dynload, OpensPathsAsTheyAre) {
  EXPECT_EQ(fixture_id(kDirA + "/" + kFile), 1);
  // The ending is translated for full paths too, so this opens the .so file in the second
  // directory.
  EXPECT_EQ(fixture_id(kDirB + "/libdzfixture.dll"), 2);
  EXPECT_EQ(fixture_id(kDirB + "/libdzfixture.Dll"), 2);
}

TEST(Dynload, BareNamesFollowAbsolutePathDirectoriesInOrder) {
  TempDir empty;
  {
    // Directories that do not exist or lack the file are passed over. kDirB comes before kDirA,
    // hence id 2; the next block turns the order round and gets 1.
    ScopedEnv path("PATH", "/nonexistent:" + empty.str() + ":" + kDirB + ":" + kDirA);
    EXPECT_EQ(fixture_id(kFile), 2);
    EXPECT_EQ(fixture_id("libdzfixture.dll"), 2);
  }
  {
    ScopedEnv path("PATH", kDirA + "::" + kDirB);
    EXPECT_EQ(fixture_id(kFile), 1);
  }
}

TEST(Dynload, RelativePathEntriesAreNotSearched) {
  // The library lies in the working directory, so a search that honoured "." or an empty entry
  // would return 1 here instead of -1.
  ScopedCwd cwd(kDirA);
  for (const char *p : {".", "", "dyn_a:."}) {
    ScopedEnv path("PATH", p);
    ScopedEnv ld("LD_LIBRARY_PATH", nullptr);
    std::string why;
    EXPECT_EQ(fixture_id(kFile, &why), -1) << "PATH=" << p;
    EXPECT_FALSE(why.empty());
  }
  // With '/' in it the name is a path, relative ones included.
  EXPECT_EQ(fixture_id("./" + kFile), 1);
}

TEST(Dynload, FailuresCarryAReason) {
  TempDir dir;
  dir.write("libbroken.so", "not an ELF file");
  // The broken file's directory comes first on PATH; kDirA behind it serves the successful open
  // further down.
  ScopedEnv path("PATH", dir.str() + ":" + kDirA);

  std::string why;
  EXPECT_EQ(fixture_id("libdz-no-such-library.so", &why), -1);
  EXPECT_NE(why.find("libdz-no-such-library.so"), std::string::npos) << why;

  // A file found on PATH that does not load explains the failure better
  // than the final search's "not found".
  why.clear();
  EXPECT_EQ(fixture_id("libbroken.so", &why), -1);
  EXPECT_NE(why.find(dir.str()), std::string::npos) << why;

  why.clear();
  EXPECT_EQ(fixture_id("", &why), -1);
  EXPECT_FALSE(why.empty());
  // The error pointer is optional, so a null name together with a null error must simply give
  // null.
  EXPECT_EQ(dynload_open(nullptr, nullptr), nullptr);

  std::string error;
  void *h = dynload_open(kFile.c_str(), &error);
  ASSERT_NE(h, nullptr) << error;
  EXPECT_EQ(dynload_symbol(h, "dz_no_such_symbol", &error), nullptr);
  EXPECT_NE(error.find("dz_no_such_symbol"), std::string::npos) << error;
  EXPECT_EQ(dynload_symbol(h, nullptr, nullptr), nullptr);
  EXPECT_EQ(dynload_close(h, nullptr), 0);
  // Closing null reports -1, unlike the 0 of a real close.
  EXPECT_EQ(dynload_close(nullptr, &error), -1);
  EXPECT_EQ(dynload_symbol(nullptr, "dz_fixture_id", nullptr), nullptr);
}
