/*
 * Registers the test plug-in through the library and checks both sides of the exchange. A
 * description goes in, the library loads the file and runs its init function on a parameter block,
 * and what that function left there comes back from ldap_find_plugin. TestPlugin opens the same
 * shared library, so its counters and symbol addresses show what really ran. Its constructor
 * resets those counters, which is why tests that count create it before they register anything.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_pblock.h"
#include "libldap/ldap_plugin.h"
#include "plugin_fixture.h"

using namespace dztest;

namespace {

class Registration : public PluginConfig {
 protected:
  // Registration fails while no configuration file can be opened, so the file is written before
  // any test body runs.
  Registration() { use_conf("# plug-ins of the tests\nsasl DZTEST " + kPluginFile + " ldap_plugin_init\n"); }

  // The description points at path: it must outlive the description.
  static LDAPPluginInfo info(const std::string &path, const char *init = nullptr, const char *name = "DZTEST") {
    return LDAPPluginInfo{"sasl", name, path.c_str(), init, nullptr};
  }
  // Deleted so that a temporary path does not compile: the description keeps only path.c_str(),
  // which would dangle after the statement.
  static LDAPPluginInfo info(std::string &&, const char * = nullptr, const char * = nullptr) = delete;
  // For string literals, which live as long as the program. Without this overload a literal would
  // become a temporary string and pick the deleted one.
  static LDAPPluginInfo info(const char *path) {
    return LDAPPluginInfo{"sasl", "DZTEST", path, nullptr, nullptr};
  }
  LDAPPluginRef find(const char *name = "DZTEST") {
    LDAPPluginRef ref{};
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ldap_find_plugin("sasl", name, &ref), 0) << name;
    return ref;
  }
  bool registered(const char *name = "DZTEST") {
    LDAPPluginRef ref{};
    return ldap_find_plugin("sasl", name, &ref) == 0;
  }
};

}  // namespace

TEST_F(Registration, LoadsCallsInitAndKeepsWhatItLeft) {
  TestPlugin plugin;
  ASSERT_TRUE(plugin.loaded());
  LDAPPluginInfo pi = info(kPluginFile);
  ASSERT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS);

  EXPECT_EQ(plugin.init_calls(), 1);
  EXPECT_EQ(plugin.seen_type(), "sasl");  // parameter 101 at init

  LDAPPluginRef ref = find();
  EXPECT_EQ(ref.pr_private, plugin.symbol("dz_test_functions"));  // parameter 301
  EXPECT_EQ(reinterpret_cast<void *>(ref.pr_init), plugin.symbol("ldap_plugin_init"));
  // Type and name compare without regard to case.
  EXPECT_EQ(ldap_find_plugin("SASL", "dztest", &ref), 0);
  EXPECT_EQ(ldap_find_plugin("sasl", "OTHER", &ref), 1);

  // The close function the init function leaves (302) is what a session's
  // free calls with its block.
  LDAPPBlock *pb = ldap_pblock_new();
  ASSERT_NE(pb, nullptr);
  // The plug-in's init function reads its type from this id and returns -1 when it is absent or
  // null.
  ASSERT_EQ(ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARG, const_cast<char *>("sasl")), 0);
  ASSERT_EQ(ref.pr_init(pb), 0);
  LDAPPluginFn close = ldap_pblock_close_fn(pb);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close(pb), 0);
  // Exactly 1 also shows that registering did not call the close function by itself.
  EXPECT_EQ(plugin.close_calls(), 1);
  ldap_pblock_free(pb);
}

TEST_F(Registration, LibraryNameTakesThePlatformEnding) {
  TestPlugin plugin;
  // A copy of the plug-in under a directory whose name holds a dot: only the
  // file's own ending is replaced.
  std::string dotted = dir.mkdir("my.plugins");
  std::filesystem::copy_file(kPluginFile, dotted + "/libdzplugin.so");

  // The .xyz and .dll endings must give way to .so, and a name without an ending must gain it. In
  // my.plugins/libdzplugin the last dot belongs to the directory; cutting there would leave a path
  // ending in "my".
  const std::string names[] = {
      kPluginFile,
      kPluginDir + "/libdzplugin.xyz",
      kPluginDir + "/libdzplugin.dll",
      kPluginDir + "/libdzplugin",
      dotted + "/libdzplugin",
      dotted + "/libdzplugin.conf",
  };
  for (const std::string &name : names) {
    // Emptied on each pass, or registered() could succeed on the entry left by the previous name.
    ldap_plugin_config_free();
    LDAPPluginInfo pi = info(name);
    EXPECT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS) << name;
    EXPECT_TRUE(registered()) << name;
  }
}

TEST_F(Registration, BareNameIsFoundOnPath) {
  // The plug-in's directory comes second, so the search has to go on past an entry that does not
  // hold the file.
  ScopedEnv path("PATH", "/nonexistent:" + kPluginDir);
  LDAPPluginInfo pi = info("libdzplugin.so");
  EXPECT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS);
  pi = info("libdzplugin");
  EXPECT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS);
}

TEST_F(Registration, EachFailureHasItsCode) {
  TestPlugin plugin;
  std::string missing = dir.str() + "/libdz-missing.so";
  // This file exists but holds plain text, so here it is the loading that fails and not the search
  // for the file.
  std::string broken = dir.write("libbroken.so", "not a library");
  struct Case {
    const char *what;
    std::string path;
    const char *init;
    int rc;
    // A running total, not a count per case: the first three stop before an init function runs,
    // and the last raises it to 1 and returns 7, which is reported as LDAP_PLUGIN_NOT_INITIALIZED.
    int init_calls;
  } cases[] = {
      {"missing library", missing, nullptr, LDAP_PLUGIN_NOT_LOADED, 0},
      {"not a library", broken, nullptr, LDAP_PLUGIN_NOT_LOADED, 0},
      {"missing init function", kPluginFile, "dz_no_such_init", LDAP_PLUGIN_FUNCTION_NOT_RESOLVED, 0},
      {"init function fails", kPluginFile, "dz_test_failing_init", LDAP_PLUGIN_NOT_INITIALIZED, 1},
  };
  for (const Case &c : cases) {
    LDAPPluginInfo pi = info(c.path, c.init);
    EXPECT_EQ(ldap_register_plugin(&pi), c.rc) << c.what;
    EXPECT_FALSE(registered()) << c.what;
    EXPECT_EQ(plugin.init_calls(), c.init_calls) << c.what;
  }

  // A plug-in that failed can be registered once it is fixed.
  LDAPPluginInfo pi = info(kPluginFile);
  EXPECT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS);
}

TEST_F(Registration, BadDescriptions) {
  std::string path = kPluginFile;
  // Type, name and path are required. The init name is not among the spoiled fields, since null
  // there selects ldap_plugin_init.
  LDAPPluginInfo bad[] = {
      {nullptr, "DZTEST", path.c_str(), nullptr, nullptr},
      {"sasl", nullptr, path.c_str(), nullptr, nullptr},
      {"sasl", "DZTEST", nullptr, nullptr, nullptr},
      {"sasl", "DZTEST", "", nullptr, nullptr},
  };
  for (const LDAPPluginInfo &pi : bad) EXPECT_EQ(ldap_register_plugin(&pi), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_register_plugin(nullptr), LDAP_PARAM_ERROR);
}

TEST_F(Registration, SameTypeAndNameIsReplaced) {
  TestPlugin plugin;
  LDAPPluginInfo first = info(kPluginFile);
  // "dztest" differs from "DZTEST" only in case, so this takes the place of the first entry, while
  // "OTHER" keeps its own although it comes from the same file.
  LDAPPluginInfo second = info(kPluginFile, "dz_test_alt_init", "dztest");
  LDAPPluginInfo other = info(kPluginFile, nullptr, "OTHER");
  ASSERT_EQ(ldap_register_plugin(&first), LDAP_SUCCESS);
  ASSERT_EQ(ldap_register_plugin(&other), LDAP_SUCCESS);
  ASSERT_EQ(ldap_register_plugin(&second), LDAP_SUCCESS);
  EXPECT_EQ(find().pr_private, plugin.symbol("dz_test_alt_functions"));
  EXPECT_EQ(find("OTHER").pr_private, plugin.symbol("dz_test_functions"));
  EXPECT_EQ(plugin.init_calls(), 3);
}

TEST_F(Registration, WithoutLoadingAKnownPluginOnlyRunsItsInit) {
  TestPlugin plugin;
  // Not registered yet: it is loaded like any other.
  LDAPPluginInfo pi = info(kPluginFile);
  ASSERT_EQ(ldap_register_plugin_int(&pi, 0), LDAP_SUCCESS);
  ASSERT_TRUE(registered());
  EXPECT_EQ(plugin.init_calls(), 1);

  // Registered: the entry's own init function runs, whatever the
  // description names, and the entry stays as it was.
  std::string elsewhere = "/nonexistent/libdz.so";
  // The path cannot be loaded, so success here shows that a known entry is not loaded again.
  LDAPPluginInfo alt = info(elsewhere, "dz_test_alt_init");
  EXPECT_EQ(ldap_register_plugin_int(&alt, 0), LDAP_SUCCESS);
  EXPECT_EQ(plugin.init_calls(), 2);
  EXPECT_EQ(find().pr_private, plugin.symbol("dz_test_functions"));
}

// Built on PluginConfig itself, because Registration would already have written the file.
TEST_F(PluginConfig, RegistrationNeedsAConfigurationFile) {
  std::string path = kPluginFile;
  LDAPPluginInfo pi{"sasl", "DZTEST", path.c_str(), nullptr, nullptr};
  EXPECT_EQ(ldap_register_plugin(&pi), LDAP_CONF_FILE_NOT_OPENED);
  EXPECT_EQ(ldap_register_plugin_int(&pi, 0), LDAP_CONF_FILE_NOT_OPENED);
  LDAPPluginRef ref;
  EXPECT_EQ(ldap_find_plugin("sasl", "DZTEST", &ref), 1);

  // The file is looked for again on the next call.
  use_conf("");
  EXPECT_EQ(ldap_register_plugin(&pi), LDAP_SUCCESS);
}
