/*
 * Drives the library loading calls directly, without registering a plug-in: one test follows a
 * handle from load through symbol lookup to release, the other passes names and handles that must
 * be refused.
 */
#include <gtest/gtest.h>

#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_load.h"
#include "plugin_fixture.h"

using namespace dztest;

TEST(LoadLibrary, LoadResolveFree) {
  // The name asks for .dll although the file is libdzplugin.so; the reported name below equals
  // kPluginFile, so the ending was replaced.
  LDAPDll *dll = ldap_load_library((kPluginDir + "/libdzplugin.dll").c_str());
  ASSERT_NE(dll, nullptr);
  EXPECT_EQ(std::string(ldap_library_name(dll)), kPluginFile);
  auto calls = reinterpret_cast<int (*)()>(ldap_resolve_function(dll, "dz_test_init_calls"));
  ASSERT_NE(calls, nullptr);
  EXPECT_GE(calls(), 0);
  EXPECT_EQ(ldap_resolve_function(dll, "dz_no_such_function"), nullptr);
  EXPECT_EQ(ldap_resolve_function(dll, nullptr), nullptr);

  // Loading a loaded file again gives the same library.
  LDAPDll *again = ldap_load_library(kPluginFile.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(ldap_same_library(dll, again));
  // Every successful load gets its own free, even when two handles stand for one library.
  EXPECT_EQ(ldap_free_library(again), LDAP_SUCCESS);
  EXPECT_EQ(ldap_free_library(dll), LDAP_SUCCESS);
}

TEST(LoadLibrary, Failures) {
  EXPECT_EQ(ldap_load_library("/nonexistent/libdz.dll"), nullptr);
  EXPECT_EQ(ldap_load_library("libdz-no-such-library.dll"), nullptr);
  EXPECT_EQ(ldap_load_library(""), nullptr);
  EXPECT_EQ(ldap_load_library(nullptr), nullptr);
  EXPECT_EQ(ldap_free_library(nullptr), LDAP_OTHER);
  EXPECT_EQ(ldap_resolve_function(nullptr, "x"), nullptr);
  EXPECT_FALSE(ldap_same_library(nullptr, nullptr));
}
