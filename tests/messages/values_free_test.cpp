// Values from ldap_get_values_len are one block each; ldap_value_free_len
// must also free the ones a caller changed or swapped in (AddressSanitizer
// reports a bad free or a leak otherwise).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "didizuvo/ldap.h"
#include "msg_fixture.h"

using msgtest::Session;

namespace {

TEST(ValuesFree, ChangedAndSwappedValuesAreFreed) {
  Session s;
  const char *cn[] = {"Alice", "Al", "A", nullptr};
  LDAPMessage *e = msgtest::response(s.conn(), "{it{s{{s[v]}}}}", 3, LDAP_RES_SEARCH_ENTRY, "uid=al", "cn", cn);
  ASSERT_NE(e, nullptr);
  struct berval **bv = ldap_get_values_len(s.ld(), e, "cn");
  ASSERT_EQ(ldap_count_values_len(bv), 3);
  EXPECT_STREQ(bv[0]->bv_val, "Alice");
  bv[0]->bv_val = strdup("replaced");  // the caller's own bytes
  bv[0]->bv_len = 8;
  ber_free_berval(bv[1]);
  struct berval copy = {3, const_cast<char *>("dup")};
  bv[1] = ber_dup_berval(&copy);
  ldap_value_free_len(bv);
  ldap_msgfree(e);
}

}  // namespace
