// StartTLS with a key database that trusts another CA: the server's
// certificate is refused, the handshake fails and the connection is closed.
#include <gtest/gtest.h>

#include "fixture_users.h"
#include "starttls_support.h"

namespace {

using namespace dz::test;
using namespace dz::test::starttls;

class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { client_init(test_certs().keydb_other_ca()); }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

TEST(StartTlsWrongCa, HandshakeFailsAndNothingFollowsInTheClear) {
  auto& ds = SlapdServer::shared_tls();
  Session ld = open_session(ds.host_port());
  EXPECT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_SSL_HANDSHAKE_FAILED);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SSL_HANDSHAKE_FAILED);
  EXPECT_NE(ldap_get_ext_error(ld.get()), 0);  // the toolkit's reason
  EXPECT_FALSE(secure(ld.get()));
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SERVER_DOWN);
}

}  // namespace
