/*
 * Checks the parameter block as a store from numeric ids to untyped pointers: set adds or replaces
 * an entry, get answers 0 when the id is present and 1 when it is not, and the close function is
 * read back through an accessor that gives it its type.
 */
#include <gtest/gtest.h>

#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_pblock.h"

namespace {
int close_fn(LDAPPBlock *) { return 42; }
}  // namespace

TEST(PBlock, SetGetReplace) {
  LDAPPBlock *pb = ldap_pblock_new();
  ASSERT_NE(pb, nullptr);
  int a = 0, b = 0;
  // Starts non-null, so the null seen after the failed get shows that get itself cleared it.
  void *v = &a;
  EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_PLUGIN_ARG, &v), 1);
  EXPECT_EQ(v, nullptr);

  EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARG, &a), LDAP_SUCCESS);
  EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_PLUGIN_PRIVATE, nullptr), LDAP_SUCCESS);
  // The largest 32-bit id is stored like any named one.
  EXPECT_EQ(ldap_pblock_set(pb, 0xFFFFFFFFu, &b), LDAP_SUCCESS);
  EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_PLUGIN_ARG, &v), 0);
  EXPECT_EQ(v, &a);
  // A null value is a value: present, unlike an absent number.
  v = &a;
  EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_PLUGIN_PRIVATE, &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(ldap_pblock_get(pb, 0xFFFFFFFFu, &v), 0);
  EXPECT_EQ(v, &b);

  // Setting an id again overwrites it: the get below yields &b where it gave &a before.
  EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_PLUGIN_ARG, &b), LDAP_SUCCESS);
  EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_PLUGIN_ARG, &v), 0);
  EXPECT_EQ(v, &b);

  EXPECT_EQ(ldap_pblock_close_fn(pb), nullptr);
  EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_CLOSE_FN, reinterpret_cast<void *>(&close_fn)), LDAP_SUCCESS);
  LDAPPluginFn fn = ldap_pblock_close_fn(pb);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(pb), 42);
  ldap_pblock_free(pb);
}

TEST(PBlock, NullArguments) {
  void *v = nullptr;
  EXPECT_EQ(ldap_pblock_set(nullptr, 1, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_pblock_get(nullptr, 1, &v), 1);
  LDAPPBlock *pb = ldap_pblock_new();
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(ldap_pblock_get(pb, 1, nullptr), 1);
  EXPECT_EQ(ldap_pblock_close_fn(nullptr), nullptr);
  ldap_pblock_free(pb);
  ldap_pblock_free(nullptr);
}
