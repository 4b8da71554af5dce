/*
 * Checks the library's helpers for reading, setting and extending environment variables, and for
 * finding the home directory through a variable or the registry file. Tables of cases pair each
 * starting state with the expected return code and result. ScopedEnv guards set that state for a
 * case and keep it from reaching the next. Strings the library returns belong to the caller, who
 * releases them with free.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_env.h"
#include "test_files.h"

using dztest::ScopedEnv;
using dztest::TempDir;

namespace {
// Turns null into a visible marker and frees the library's copy; free accepts null, so the unset
// case needs no branch.
std::string getenv_copy(const char *name) {
  char *v = ldap_getenv(name);
  std::string s = v != nullptr ? v : "<none>";
  std::free(v);
  return s;
}
// Reads through the C runtime and not through the library, so a setter is not checked with the
// library's own getter.
std::string current(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : "<unset>";
}
}  // namespace

TEST(LdapEnv, ChkenvAndGetenv) {
  ScopedEnv set("DZ_T_SET", "abc");
  ScopedEnv empty("DZ_T_EMPTY", "");
  ScopedEnv unset("DZ_T_UNSET", nullptr);
  // The result is the value's length plus one, so "abc" gives 4. An empty variable gives 1 and an
  // unset one 0, a difference that ldap_getenv does not show: it returns null for both.
  EXPECT_EQ(ldap_chkenv("DZ_T_SET"), 4u);
  EXPECT_EQ(ldap_chkenv("DZ_T_EMPTY"), 1u);
  EXPECT_EQ(ldap_chkenv("DZ_T_UNSET"), 0u);
  EXPECT_EQ(ldap_chkenv(""), 0u);
  EXPECT_EQ(ldap_chkenv(nullptr), 0u);

  EXPECT_EQ(getenv_copy("DZ_T_SET"), "abc");
  EXPECT_EQ(getenv_copy("DZ_T_EMPTY"), "<none>");
  EXPECT_EQ(getenv_copy("DZ_T_UNSET"), "<none>");
  EXPECT_EQ(getenv_copy(""), "<none>");
  EXPECT_EQ(getenv_copy(nullptr), "<none>");
}

TEST(LdapEnv, Putenv) {
  ScopedEnv guard("DZ_T_PUT", nullptr);
  // Only the first equals sign separates name from value.
  EXPECT_EQ(ldap_putenv("DZ_T_PUT=one=two"), 0);
  EXPECT_EQ(current("DZ_T_PUT"), "one=two");
  // An empty value removes the variable instead of setting it to an empty string.
  EXPECT_EQ(ldap_putenv("DZ_T_PUT="), 0);
  EXPECT_EQ(current("DZ_T_PUT"), "<unset>");
  // Text without an equals sign or without a name is an error, whereas empty or null input is
  // accepted and does nothing.
  EXPECT_EQ(ldap_putenv("DZ_T_PUT"), -1);
  EXPECT_EQ(ldap_putenv("=value"), -1);
  EXPECT_EQ(ldap_putenv(""), 0);
  EXPECT_EQ(ldap_putenv(nullptr), 0);
}

// A value already in the list leaves it unchanged, even when prepending would have put it first.
// Whole elements are compared: /opt/zek/lib64 does not count as /opt/zek/lib, and "a:b" split at
// ';' is a single element, so appending b gives "a:b;b". A mode that is neither constant, such as
// 7, prepends.
TEST(LdapEnv, ChangeEnvVar) {
  struct Case {
    const char *old;  // nullptr: unset
    int mode;
    char sep;
    const char *value;
    int rc;
    const char *want;  // "<unset>" when it stays unset
  } cases[] = {
      {nullptr, LDAP_ENV_PREPEND, ':', "/opt/zek/lib", 0, "/opt/zek/lib"},
      {"", LDAP_ENV_PREPEND, ':', "/opt/zek/lib", 0, "/opt/zek/lib"},
      {"/usr/bin:/bin", LDAP_ENV_PREPEND, ':', "/opt/zek/lib", 0, "/opt/zek/lib:/usr/bin:/bin"},
      {"/usr/bin:/bin", 7, ':', "/opt/zek/lib", 0, "/opt/zek/lib:/usr/bin:/bin"},
      {"/usr/bin:/bin", LDAP_ENV_APPEND, ':', "/opt/zek/lib", 0, "/usr/bin:/bin:/opt/zek/lib"},
      {"/usr/bin:/opt/zek/lib:/bin", LDAP_ENV_PREPEND, ':', "/opt/zek/lib", 0, "/usr/bin:/opt/zek/lib:/bin"},
      {"/opt/zek/lib", LDAP_ENV_APPEND, ':', "/opt/zek/lib", 0, "/opt/zek/lib"},
      {"/opt/zek/lib64", LDAP_ENV_APPEND, ':', "/opt/zek/lib", 0, "/opt/zek/lib64:/opt/zek/lib"},
      {"a;b", LDAP_ENV_APPEND, ';', "b", 0, "a;b"},
      {"a:b", LDAP_ENV_APPEND, ';', "b", 0, "a:b;b"},
      {"x", LDAP_ENV_APPEND, ':', "", LDAP_PARAM_ERROR, "x"},
      {nullptr, LDAP_ENV_APPEND, ':', nullptr, LDAP_PARAM_ERROR, "<unset>"},
  };
  for (const Case &c : cases) {
    // Puts the old value in place for this row; null leaves the variable unset.
    ScopedEnv guard("DZ_T_LIST", c.old);
    EXPECT_EQ(ldap_change_env_var(c.mode, "DZ_T_LIST", c.sep, c.value), c.rc) << (c.old ? c.old : "unset");
    EXPECT_EQ(current("DZ_T_LIST"), c.want) << (c.old ? c.old : "unset") << " + " << (c.value ? c.value : "");
  }
  // Prepending to an unset variable sets it; the same call again changes
  // nothing.
  ScopedEnv guard("DZ_T_LIST", nullptr);
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "DZ_T_LIST", ':', "/p"), 0);
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "DZ_T_LIST", ':', "/p"), 0);
  EXPECT_EQ(current("DZ_T_LIST"), "/p");

  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, nullptr, ':', "/p"), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "", ':', "/p"), LDAP_PARAM_ERROR);
  // The runtime refuses the name: reported, nothing set.
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "DZ=BAD", ':', "/p"), LDAP_PARAM_ERROR);
}

// The variable wins over the registry, but an empty one counts as unset.
TEST(LdapEnv, HomeDirectory) {
  TempDir dir;
  std::string reg_file = dir.write("r.reg",
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\6.4]\n"
                                   "\"LDAPHome\"=\"/opt/from-registry\"\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\Empty]\n");
  // A missing value and an empty one give the same code, LDAP_REG_ENTRY_NOT_FOUND.
  std::string no_value = dir.write("n.reg", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\6.4]\n\"Other\"=\"x\"\n");
  std::string empty_value = dir.write("e.reg", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\6.4]\n\"LDAPHome\"=\"\"\n");
  // The last two rows tell a registry file that does not exist from a path that exists but is a
  // directory.
  struct Case {
    const char *althome;
    std::string registry;
    int rc;
    const char *want;
  } cases[] = {
      {"/opt/alt", reg_file, 0, "/opt/alt"},
      {nullptr, reg_file, 0, "/opt/from-registry"},
      {"", reg_file, 0, "/opt/from-registry"},
      {nullptr, no_value, LDAP_REG_ENTRY_NOT_FOUND, nullptr},
      {nullptr, empty_value, LDAP_REG_ENTRY_NOT_FOUND, nullptr},
      {nullptr, dir.str() + "/missing.reg", LDAP_REG_FILE_NOT_FOUND, nullptr},
      {nullptr, dir.str(), LDAP_REG_CANNOT_OPEN, nullptr},
  };
  for (const Case &c : cases) {
    ScopedEnv a("DIDIZUVO_ALTHOME", c.althome);
    ScopedEnv r("DIDIZUVO_REGISTRY", c.registry);
    // Starts as a non-null dummy, so the null expected after a failure must have been written by
    // the call itself.
    char *home = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_get_home_dir(&home), c.rc) << c.registry;
    if (c.want != nullptr) {
      ASSERT_NE(home, nullptr);
      EXPECT_STREQ(home, c.want);
    } else {
      EXPECT_EQ(home, nullptr);
    }
    std::free(home);
  }
  EXPECT_EQ(ldap_get_home_dir(nullptr), LDAP_PARAM_ERROR);
}
