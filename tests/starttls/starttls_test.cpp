// StartTLS with the client environment made from the test key database:
// against slapd with TLS on its plain port and without TLS, and against a
// scripted peer for servers that misbehave after agreeing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ber_canon.h"
#include "fixture_users.h"
#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "starttls_support.h"

namespace {

using namespace dz::test;
using namespace dz::test::starttls;
using namespace std::chrono_literals;

// Runs client_init before the first test. The object is registered during static initialisation
// because this program has no main of its own here, and GoogleTest takes ownership of it and
// deletes it.
class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { client_init(test_certs().keydb()); }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

std::string option_text(LDAP* ld, int option) {
  char* v = nullptr;
  if (ldap_get_option(ld, option, &v) != LDAP_SUCCESS || v == nullptr) return "<none>";
  std::string out = v;
  ldap_memfree(v);
  return out;
}

// A StartTLS agreement for the request just read: result code 0 under the same message id.
std::string start_tls_answer(const PeerContext& c) {
  return pdu::extended_response(c.last_message_id, 0, LDAP_EXOP_START_TLS);
}

TEST(StartTls, UpgradesThePlainConnectionAndCarriesTheSession) {
  auto& ds = SlapdServer::shared_tls();
  Session ld = open_session(ds.host_port());
  EXPECT_FALSE(secure(ld.get()));
  ASSERT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_TRUE(secure(ld.get()));
  std::string protocol = option_text(ld.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL);
  // Either version will do, since the choice depends on what both sides support.
  EXPECT_TRUE(protocol == "TLSV12" || protocol == "TLSV13") << protocol;
  EXPECT_NE(option_text(ld.get(), LDAP_OPT_SSL_NEGOTIATED_CIPHER), "<none>");
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
  int rc = -1;
  // The server names the bound user, which shows that the bind took effect on the upgraded
  // connection.
  EXPECT_EQ(whoami(ld.get(), &rc), std::string("dn:") + users::alice.dn);
  EXPECT_EQ(rc, LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_s(ld.get(), users::bob.dn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld.get(), res), 1);
  ldap_msgfree(res);
}

TEST(StartTls, SslV3InTheSessionsListIsNeverEnabled) {
  auto& ds = SlapdServer::shared_tls();
  Session ld = open_session(ds.host_port());
  // The option is accepted with SSLV3 in it and the handshake still succeeds; what the test can
  // observe is the version that was negotiated.
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SSL_PROTOCOL, "SSLV3,TLS12"), LDAP_SUCCESS);
  ASSERT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_SUCCESS);
  std::string protocol = option_text(ld.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL);
  EXPECT_TRUE(protocol == "TLSV12" || protocol == "TLSV13") << protocol;
}

TEST(StartTls, SecondStartOnASecureConnectionSendsNothing) {
  auto& ds = SlapdServer::shared_tls();
  Session ld = open_session(ds.host_port());
  ASSERT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_SSL_ALREADY_INITIALIZED);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SSL_ALREADY_INITIALIZED);
  // Had a request gone out, the server would have refused it and the
  // session would still answer; it answers as before.
  int rc = -1;
  // An empty identity means anonymous, as expected here because this session never bound.
  EXPECT_EQ(whoami(ld.get(), &rc), "");
  EXPECT_EQ(rc, LDAP_SUCCESS);
  EXPECT_TRUE(secure(ld.get()));

  // A session that is secure from its first byte: nothing is sent at all.
  ScriptedPeer peer({step::read_pdu(1s)});
  // Making the session opens no connection yet. The peer therefore counts 0 at the end unless the
  // refused StartTLS call had tried to reach it.
  Session ssl(ldap_ssl_init(peer.host_port().c_str(), 0, nullptr));
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ldap_start_tls_s_np(ssl.get(), nullptr), LDAP_SSL_ALREADY_INITIALIZED);
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(StartTls, RefusedByAServerWithoutTlsTheSessionGoesOnInTheClear) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  int rc = ldap_start_tls_s_np(ld.get(), nullptr);
  EXPECT_NE(rc, LDAP_SUCCESS);
  // LDAP_SERVER_DOWN (81) is where the client library's own codes begin, so a smaller value such
  // as 2, protocol error, came from the server.
  EXPECT_LT(rc, LDAP_SERVER_DOWN);  // the server's own code
  // Compared before the whoami below, which overwrites rc.
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), rc);
  EXPECT_FALSE(secure(ld.get()));
  EXPECT_EQ(whoami(ld.get(), &rc), "");
  EXPECT_EQ(rc, LDAP_SUCCESS);
}

TEST(StartTls, TheRequestAsSent) {
  // Refusing ends the exchange after one request, which leaves exactly the bytes to compare.
  ScriptedPeer peer({step::read_pdu(), step::reply([](const PeerContext& c) {
                       return pdu::extended_response(c.last_message_id, LDAP_PROTOCOL_ERROR, "", "", "no");
                     })});
  Session ld = open_session(peer.host_port());
  EXPECT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_PROTOCOL_ERROR);
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto pdus = peer.pdus(0);
  ASSERT_EQ(pdus.size(), 1u);
  // BER allows several encodings of the same length, so the captured bytes are brought to one form
  // first. The message id is copied from the capture because the test doesn't prescribe it. 0x80
  // is the context tag of the request name, and no request value may follow it.
  EXPECT_EQ(ber::canonical(pdus[0].bytes),
            pdu::message(pdus[0].message_id, pdu::tlv(pdu::kExtendedRequest, pdu::octets(LDAP_EXOP_START_TLS, 0x80))));
}

TEST(StartTls, NotWhileRequestsAreOutstanding) {
  ScriptedPeer peer({step::read_pdu(), step::never_answer()});
  Session ld = open_session(peer.host_port());
  // The asynchronous search returns its message id, above 0, without waiting. The peer never
  // answers, so the search is still outstanding when StartTLS is tried.
  ASSERT_GT(ldap_search(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0), 0);
  EXPECT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_OPERATIONS_ERROR);
  // Closes the connection so that the peer can finish its script before its records are read.
  ld.reset();
  EXPECT_TRUE(peer.wait_done(1, 5s));
  auto pdus = peer.pdus(0);
  ASSERT_EQ(pdus.size(), 1u);
  // The search is the single request on the wire, so StartTLS was turned down before anything was
  // sent.
  EXPECT_EQ(pdus[0].op_tag, pdu::kSearchRequest);
}

// After agreeing, a server speaks TLS or nothing: whatever else it does
// fails the call, and the connection is closed so that no request leaves in
// the clear.
TEST(StartTls, ServerThatMisbehavesAfterAgreeing) {
  struct Case {
    const char* name;
    std::vector<PeerStep> after;
  };
  const std::vector<Case> cases = {
      // Bytes in the clear behind the answer, in the same segment.
      {"clear bytes after the answer", {step::reply([](const PeerContext& c) {
         // The extra response carries the id that the client's next request would use: if StartTLS
         // was 1, this is a successful answer to 2. A client that kept these bytes could take them
         // for the reply to its bind.
         return start_tls_answer(c) + pdu::bind_response(c.last_message_id + 1, 0);
       })}},
      {"closes", {step::reply(start_tls_answer), step::close()}},
      {"answers the hello with LDAP", {step::reply(start_tls_answer), step::read_bytes(1),
                                       step::send(pdu::bind_response(1, 0))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script reads the StartTLS request, plays the steps of the case and then stays silent,
    // so a later request would be recorded but get no answer.
    std::vector<PeerStep> script{step::read_pdu()};
    script.insert(script.end(), c.after.begin(), c.after.end());
    script.push_back(step::never_answer());
    ScriptedPeer peer(script);
    Session ld = open_session(peer.host_port());
    // The three cases share one result code, whether the peer sent clear bytes, hung up or broke
    // the handshake.
    EXPECT_EQ(ldap_start_tls_s_np(ld.get(), nullptr), LDAP_SSL_HANDSHAKE_FAILED);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SSL_HANDSHAKE_FAILED);
    EXPECT_FALSE(secure(ld.get()));
    // Tries a bind with a real password on the failed session. It has to fail locally, and the
    // checks on the peer's records below confirm that neither the request nor the password went
    // out.
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SERVER_DOWN);
    ld.reset();
    peer.stop();
    for (const PeerPdu& p : peer.pdus(0)) EXPECT_NE(p.op_tag, pdu::kBindRequest);
    EXPECT_EQ(peer.received(0).find(users::alice.password), std::string::npos);
  }
}

TEST(StartTls, StopEndsTheSecureSession) {
  auto& ds = SlapdServer::shared_tls();
  // A raw pointer and not a Session, because ldap_stop_tls_s_np ends the handle and the Session's
  // closer would unbind it a second time.
  LDAP* ld = ldap_init(ds.host_port().c_str(), 0);
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(ldap_start_tls_s_np(ld, nullptr), LDAP_SUCCESS);
  ASSERT_EQ(ldap_simple_bind_s(ld, users::bob.dn, users::bob.password), LDAP_SUCCESS);
  EXPECT_EQ(ldap_stop_tls_s_np(ld), LDAP_SUCCESS);  // ld is gone

  // On a plain session it is an unbind.
  LDAP* plain = ldap_init(ds.host_port().c_str(), 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(ldap_stop_tls_s_np(plain), LDAP_SUCCESS);
  // Both calls must turn down a null handle with a parameter error instead of using it.
  EXPECT_EQ(ldap_start_tls_s_np(nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_stop_tls_s_np(nullptr), LDAP_PARAM_ERROR);
}

}  // namespace
