// The rebind procedure hands referral chasing the search identity, and
// nothing to free.
#include <cstring>

#include <gtest/gtest.h>

#include "plugin/session.h"
#include "plugin/state.h"

namespace {

TEST(RebindProc, HandsOutTheSearchIdentity) {
  kvoldapConfig &config = kvoldapGlobalConfig();
  std::memset(&config, 0, sizeof config);
  std::strcpy(config.search_dn, "cn=search,dc=example,dc=com");
  std::strcpy(config.search_pw, "Search-Pw-1");
  config.search_identity = 1;
  char *dn = nullptr, *pw = nullptr;
  int method = 0;
  EXPECT_EQ(kvoldapRebindProc(nullptr, &dn, &pw, &method, 0), 0);
  EXPECT_EQ(method, LDAP_AUTH_SIMPLE);
  EXPECT_STREQ(dn, "cn=search,dc=example,dc=com");
  EXPECT_STREQ(pw, "Search-Pw-1");
  // The second call frees nothing and changes nothing.
  char *dn_again = dn;
  EXPECT_EQ(kvoldapRebindProc(nullptr, &dn, &pw, &method, 1), 0);
  EXPECT_EQ(dn, dn_again);

  config.search_identity = 0;
  config.search_dn[0] = config.search_pw[0] = '\0';
  EXPECT_EQ(kvoldapRebindProc(nullptr, &dn, &pw, &method, 0), 0);
  EXPECT_EQ(method, LDAP_AUTH_SIMPLE);
  EXPECT_EQ(dn, nullptr);
  EXPECT_EQ(pw, nullptr);
}

}  // namespace
