// An installed harness finds its module wherever the installed tree is:
// installed with cmake --install into a scratch prefix, then moved and
// copied, it must still load the module it was installed with.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_test_util.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using plugin_test::RunResult;
using plugin_test::TempDir;

// Nothing listens on port 1: the module loads, the entry point reads the
// file, and the search identity's bind fails.
const std::string kDeadPortConfig =
    "LDAP_HOST=127.0.0.1:1\n"
    "USER_OBJECTCLASS=inetOrgPerson\n"
    "AUTHID_ATTRIBUTE=employeeNumber\n"
    "USERID_ATTRIBUTE=uid\n"
    "SEARCH_DN=cn=searcher,dc=example,dc=com\n"
    "SEARCH_PW=Install-Pw-3\n";

class InstalledHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = (dir_ / "DIDIZUVOSecurity.ini").string();
    plugin_test::write_file(config_, kDeadPortConfig);
  }

  // The installed kvo-auth under `prefix`, asked who the user is.
  RunResult whoami(const fs::path &prefix) {
    return plugin_test::run_program(
        {(prefix / "bin" / "kvo-auth").string(), "whoami"}, "",
        {{"KVOLDAPSecurityConfig", config_}, {"KVOPATH", std::nullopt}});
  }

  // The module was found and used: the failure is the directory's, not 69.
  void expect_module_used(const fs::path &prefix) {
    RunResult r = whoami(prefix);
    EXPECT_EQ(r.exit_code, 16) << prefix << "\n" << r.err;
    EXPECT_NE(r.err.find("level 2: InitLDAP: bind failed rc="), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    RunResult help = plugin_test::run_program(
        {(prefix / "bin" / "kvo-auth").string(), "whoami", "--help"}, "", {});
    EXPECT_NE(help.out.find("(default: " + fs::weakly_canonical(prefix).string() + "/"),
              std::string::npos)
        << help.out;
  }

  TempDir dir_;
  std::string config_;
};

TEST_F(InstalledHarnessTest, FindsItsModuleUnderAnyPrefixAndAfterAMove) {
  const fs::path prefix = dir_ / "prefix";
  RunResult install = plugin_test::run_program(
      {DZ_CMAKE_COMMAND, "--install", dz::test::binary_dir().string(), "--prefix", prefix.string()},
      "", {{"DESTDIR", std::nullopt}});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  expect_module_used(prefix);

  const fs::path moved = dir_ / "moved" / "elsewhere";
  fs::create_directories(moved.parent_path());
  fs::rename(prefix, moved);
  expect_module_used(moved);

  const fs::path copied = dir_ / "copied";
  fs::copy(moved, copied, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(moved);
  expect_module_used(copied);

  // Without its module the installed harness says how to name one.
  fs::remove_all(copied / DZ_INSTALL_LIBDIR / "didizuvo");
  RunResult r = whoami(copied);
  EXPECT_EQ(r.exit_code, 69);
  EXPECT_NE(r.err.find("name the plug-in module with --module PATH"), std::string::npos) << r.err;
}

}  // namespace
