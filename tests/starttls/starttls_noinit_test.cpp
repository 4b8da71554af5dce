// StartTLS in a process that never made its client environment: the server
// agrees, there is nothing to run the handshake with, and the connection is
// closed so that nothing follows in the clear.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixture_users.h"
#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "starttls_support.h"

namespace {

using namespace dz::test;
using namespace dz::test::starttls;
using namespace std::chrono_literals;

TEST(StartTlsWithoutClientInit, FailsAfterTheServerAgreedAndSendsNothingMore) {
  auto& ds = SlapdServer::shared_tls();
  Session ld = open_session(ds.host_port());
  EXPECT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_SSL_CLIENT_INIT_NOT_CALLED);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SSL_CLIENT_INIT_NOT_CALLED);
  EXPECT_FALSE(secure(ld.get()));
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SERVER_DOWN);

  ScriptedPeer peer({step::read_pdu(), step::reply([](const PeerContext& c) {
                       return pdu::extended_response(c.last_message_id, 0, LDAP_EXOP_START_TLS);
                     }),
                     step::never_answer()});
  Session other = open_session(peer.host_port());
  EXPECT_EQ(ldap_start_tls_s_np(other.get(), nullptr), LDAP_SSL_CLIENT_INIT_NOT_CALLED);
  EXPECT_EQ(ldap_simple_bind_s(other.get(), users::alice.dn, users::alice.password), LDAP_SERVER_DOWN);
  other.reset();
  peer.stop();
  EXPECT_EQ(peer.pdus(0).size(), 1u);
  EXPECT_EQ(peer.received(0).find(users::alice.password), std::string::npos);
}

}  // namespace
