// A process whose SSL toolkit was never loaded: setting up a secure socket
// gives 0x76, and an SSL session's operation fails without sending the
// server a single byte.
#include <gtest/gtest.h>

#include <string>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_int.h"
#include "ssl_peers.h"

namespace {

TEST(SecureConnectionWithoutToolkit, FailsWithoutSendingAByte) {
  EXPECT_EQ(ldap_ssl_init("localhost", 636, nullptr), nullptr);  // no client initialisation
  dz::test::SilentListener listener;
  LDAP *ld = ldap_init("127.0.0.1", listener.port());
  ASSERT_NE(ld, nullptr);
  ld->ld_ssl_enabled = 1;  // as ldap_ssl_init would have made it
  EXPECT_EQ(ldap_simple_bind_s(ld, dz::test::users::alice.dn, dz::test::users::alice.password), LDAP_SERVER_DOWN);
  char *tried = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_ATTEMPTS, &tried), 0);
  EXPECT_EQ(std::string(tried), "127.0.0.1:" + std::to_string(listener.port()) + " (SSL set-up failed)");
  ldap_memfree(tried);
  Sockbuf sb{};
  sb.sb_sd = -1;
  EXPECT_EQ(dz::open_ssl_connection(ld, &sb, "localhost", 636), 0x76);
  EXPECT_EQ(sb.sb_ssl_handle, nullptr);
  ldap_unbind_s(ld);
  EXPECT_EQ(listener.received(), "");
}

}  // namespace
