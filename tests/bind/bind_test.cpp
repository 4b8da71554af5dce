// Binds against a real slapd, and against a scripted peer where what was
// sent, or that nothing was sent, is the point.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ber_canon.h"
#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "ldap_pdu.h"
#include "libdebug/debug.h"
#include "libldap/ldap_int.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"
#include "test_net.h"
#include "test_tempdir.h"

namespace {

using namespace dz::test;
using namespace std::chrono_literals;

// Drives simple and SASL binds, synchronous and asynchronous, and checks result codes, session
// state and the bytes sent. Tests about a server's verdict use the shared slapd. Where the request
// itself matters, a ScriptedPeer plays a fixed list of steps and records what it read, and
// sent_bind() takes the recorded request apart. Each Session unbinds when it goes out of scope;
// sessions are declared after their peer, so the unbind happens while the peer still exists.
struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, LdapCloser>;

Session open_session(const std::string& host_port) {
  // The port argument is 0 because the host string carries the port. No connection is made yet:
  // tests below open sessions to ports where nothing answers, and the session only fails at the
  // bind.
  Session ld(ldap_init(host_port.c_str(), 0));
  EXPECT_NE(ld, nullptr);
  return ld;
}

// Views the bytes; the text must outlive the berval.
struct berval bv(const std::string& s) { return {static_cast<ber_len_t>(s.size()), const_cast<char*>(s.data())}; }
// A temporary string would be gone after the statement and leave the berval pointing at freed
// bytes, so such a call does not compile. String literals are not affected, as they pick the
// overload below.
struct berval bv(std::string&&) = delete;
// Counts up to the first NUL; data with NULs inside needs the string overload or an explicit
// length.
struct berval bv(const char* s) { return {static_cast<ber_len_t>(std::strlen(s)), const_cast<char*>(s)}; }

// The fields of the BindRequest the peer read on connection 0.
struct SentBind {
  // Starts at a value no request carries, so a field that was not filled in cannot pass for a real
  // one.
  int version = -1;
  std::string dn;
  uint8_t auth_tag = 0;
  std::string auth;  // password, or the SASL sequence's contents
};
// Returns the first bind request on the connection and skips other operations before it. A bind
// that cannot be parsed gives nullopt at once instead of a search for a later one, so callers
// check has_value() before using the result.
std::optional<SentBind> sent_bind(const ScriptedPeer& peer) {
  for (const PeerPdu& p : peer.pdus(0)) {
    if (p.op_tag != pdu::kBindRequest) continue;
    auto msg = ber::children(p.bytes);
    // A message holds its ID, then the operation, then perhaps controls, so two children are the
    // least and the operation is at index 1.
    if (!msg || msg->size() < 2) return std::nullopt;
    auto f = ber::split((*msg)[1].content);
    // Version, name and authentication: a bind request has exactly these three fields.
    if (!f || f->size() != 3) return std::nullopt;
    SentBind b;
    // Version 3 is encoded as 02 01 03, so the last content byte is the whole number. The cast
    // keeps it from being read as negative.
    b.version = static_cast<unsigned char>((*f)[0].content.back());
    b.dn = std::string((*f)[1].content);
    b.auth_tag = (*f)[2].tag;
    b.auth = std::string((*f)[2].content);
    return b;
  }
  return std::nullopt;
}

TEST(Bind, SimpleBindsAgainstSlapd) {
  auto& ds = SlapdServer::shared();
  struct Case {
    const char* dn;
    const char* pw;
    int expected;
  } cases[] = {
      {nullptr, nullptr, LDAP_SUCCESS},  // anonymous
      {"", "", LDAP_SUCCESS},
      {users::alice.dn, users::alice.password, LDAP_SUCCESS},  // {SSHA}
      {users::bob.dn, users::bob.password, LDAP_SUCCESS},      // clear text
      {users::alice.dn, "wrong", LDAP_INVALID_CREDENTIALS},
      {users::no_password.dn, "anything", LDAP_INVALID_CREDENTIALS},
      {"uid=nobody,ou=people,dc=example,dc=com", "x", LDAP_INVALID_CREDENTIALS},
      {users::alice.dn, "", LDAP_UNWILLING_TO_PERFORM},  // unauthenticated bind, refused by slapd
      {"not a dn", "x", LDAP_INVALID_DN_SYNTAX},
  };
  // Each case gets a new session, so neither the error nor the bind state of one case can affect
  // the next.
  for (const Case& c : cases) {
    Session ld = open_session(ds.host_port());
    // Streaming a null char pointer is undefined, and the first case has one, hence the substitute
    // text.
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), c.dn, c.pw), c.expected) << (c.dn ? c.dn : "(null)");
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), c.expected);
    // ldap_bind_s is the same with the simple method.
    Session again = open_session(ds.host_port());
    EXPECT_EQ(ldap_bind_s(again.get(), c.dn, c.pw, LDAP_AUTH_SIMPLE), c.expected);
  }
}

TEST(Bind, WrongPasswordLeavesTheServersErrorInTheSession) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, "wrong"), LDAP_INVALID_CREDENTIALS);
  char* text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, &text), LDAP_INVALID_CREDENTIALS);
  // The text returned through the last argument belongs to the caller.
  ldap_memfree(text);
  // Binding again on the same session works.
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
  // A successful bind replaces the earlier error, so the session does not go on reporting the
  // wrong password.
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
}

TEST(Bind, AnonymousBindSendsEmptyFields) {
  // The peer reads one request and answers it with result code 0, whatever the request says.
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0)});
  Session ld = open_session(peer.host_port());
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
  // The peer has to have finished its script before its record is read; five seconds bound the
  // wait.
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto b = sent_bind(peer);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->version, 3);
  EXPECT_EQ(b->dn, "");
  // The simple choice with no content: an anonymous bind still sends the authentication field.
  EXPECT_EQ(b->auth_tag, 0x80);
  EXPECT_EQ(b->auth, "");
}

TEST(Bind, VersionTwoSessionsSayTheirVersion) {
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0)});
  Session ld = open_session(peer.host_port());
  int two = LDAP_VERSION2;
  // The version is part of the request, so it has to be set before the bind.
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &two), LDAP_SUCCESS);
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "y"), LDAP_SUCCESS);
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto b = sent_bind(peer);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->version, 2);
  EXPECT_EQ(b->auth, "y");
}

TEST(Bind, RefusedWithoutSendingAnything) {
  ScriptedPeer peer({step::close()});
  Session ld = open_session(peer.host_port());
  struct berval cred = bv("x");
  // The two call styles report the same refusal differently: the synchronous call returns the
  // code, the asynchronous one returns -1 and leaves the code in the session.
  EXPECT_EQ(ldap_bind_s(ld.get(), "cn=x", "y", LDAP_AUTH_SASL), LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(ldap_bind(ld.get(), "cn=x", "y", LDAP_AUTH_SASL), -1);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_AUTH_UNKNOWN);
  // With EXTERNAL the identity comes from outside the bind, so a DN or credentials are refused.
  // The lower-case spelling below shows that case does not get round the check.
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), "cn=x", "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "external", &cred, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  int msgid = 0;
  EXPECT_EQ(ldap_sasl_bind(ld.get(), "cn=x", "EXTERNAL", nullptr, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  // Without a place for the message ID the caller could never collect the answer, so the call is
  // refused.
  EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  // The trailing 1 marks the client control as critical: as it is not supported, the bind has to
  // fail rather than ignore it.
  LDAPControl critical{const_cast<char*>("1.2.3.4"), {0, nullptr}, 1};
  LDAPControl* cctrls[] = {&critical, nullptr};
  EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, cctrls, &msgid),
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  // Stronger than finding no request: the calls were refused before a connection was even opened.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(Bind, InvalidSessions) {
  int msgid = 0;
  struct berval* servercred = nullptr;
  // Calls that return a message ID signal a bad session with -1, those that return a result code
  // with LDAP_PARAM_ERROR. There is no usable session here to hold an error.
  EXPECT_EQ(ldap_simple_bind(nullptr, "cn=x", "y"), -1);
  EXPECT_EQ(ldap_bind(nullptr, "cn=x", "y", LDAP_AUTH_SIMPLE), -1);
  EXPECT_EQ(ldap_simple_bind_s(nullptr, "cn=x", "y"), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_bind_s(nullptr, "cn=x", "y", LDAP_AUTH_SIMPLE), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_sasl_bind(nullptr, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_sasl_bind_s(nullptr, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &servercred),
            LDAP_PARAM_ERROR);
  ldap_set_rebind_proc(nullptr, nullptr);  // nothing happens
  // A handle whose eyecatcher is gone.
  alignas(LDAP) char junk[sizeof(LDAP)] = "NOT A HANDLE";
  // The buffer has the size and alignment of a real handle, so the library can look at its marker
  // without reading out of bounds. The text in it is not the marker, and so the handle is refused.
  LDAP* fake = reinterpret_cast<LDAP*>(junk);
  EXPECT_EQ(ldap_simple_bind_s(fake, "cn=x", "y"), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_simple_bind(fake, "cn=x", "y"), -1);
}

TEST(Bind, SaslWithoutMechanismIsASimpleBindWithTheCredentials) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  struct berval pw = bv(users::bob.password);
  // A null mechanism and, below, an empty one both select the simple bind. One right and one wrong
  // password show that the credentials really are used.
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), users::bob.dn, nullptr, &pw, nullptr, nullptr, nullptr), LDAP_SUCCESS);
  struct berval wrong = bv("wrong");
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), users::bob.dn, "", &wrong, nullptr, nullptr, nullptr),
            LDAP_INVALID_CREDENTIALS);

  // The bytes go as they are, without a terminating NUL being needed.
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0)});
  Session to_peer = open_session(peer.host_port());
  char raw[] = {'p', 'w', '\0', 'x', 'y'};  // no terminator after it
  // The length is 5 with a NUL at the third byte; measuring the text as a C string would send only
  // "pw".
  struct berval counted = {sizeof raw, raw};
  EXPECT_EQ(ldap_sasl_bind_s(to_peer.get(), "cn=z", nullptr, &counted, nullptr, nullptr, nullptr), LDAP_SUCCESS);
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto b = sent_bind(peer);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->auth_tag, 0x80);
  EXPECT_EQ(b->auth, std::string(raw, sizeof raw));
}

TEST(Bind, ExternalAndUnknownMechanismsReachTheServer) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  // slapd offers EXTERNAL only over ldapi:// or with a client certificate.
  int rc = ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(rc, LDAP_SUCCESS);
  // Several refusals are possible, so only the range is checked. It rules out errors made on the
  // client side, such as LDAP_SERVER_DOWN.
  EXPECT_LT(rc, LDAP_OTHER) << "a server's result code: " << rc;
  EXPECT_EQ(ld->ld_bind_method, 2);
  // The mechanism is recorded although the bind failed, and the next attempt replaces it.
  EXPECT_STREQ(ld->ld_sasl_mech, "EXTERNAL");
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "NO-SUCH-MECH", nullptr, nullptr, nullptr, nullptr),
            LDAP_STRONG_AUTH_NOT_SUPPORTED);
  EXPECT_STREQ(ld->ld_sasl_mech, "NO-SUCH-MECH");

  ScriptedPeer peer({step::read_pdu(), step::bind_response(0)});
  Session to_peer = open_session(peer.host_port());
  EXPECT_EQ(ldap_sasl_bind_s(to_peer.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto b = sent_bind(peer);
  ASSERT_TRUE(b.has_value());
  // 0xa3 is the SASL choice, a constructed field, so its content is a list of elements: the
  // mechanism, then any credentials.
  EXPECT_EQ(b->auth_tag, 0xa3);
  EXPECT_EQ(b->auth, pdu::octets("EXTERNAL"));  // no credentials
}

TEST(Bind, ServerSaslCredentialsAndResponseControlsAreHandedOut) {
  auto challenge = [](const PeerContext& c) {
    // The body is the result code, an empty matched DN, an empty message and, under tag 0x87, the
    // server's SASL credentials. They contain a NUL, hence the explicit length of 5.
    std::string body = pdu::enumerated(LDAP_SASL_BIND_IN_PROGRESS) + pdu::octets("") + pdu::octets("") +
                       pdu::tlv(0x87, std::string("ch\0al", 5));
    std::string ctrl = pdu::sequence(pdu::octets("1.2.3.9") + pdu::octets("v"));
    // The reply has to repeat the request's message ID, or the client could not match it to the
    // waiting bind.
    return pdu::message(c.last_message_id, pdu::tlv(pdu::kBindResponse, body), ctrl);
  };
  ScriptedPeer peer({step::read_pdu(), step::reply(challenge)});
  Session ld = open_session(peer.host_port());
  struct berval cred = bv("first");
  struct berval* servercred = nullptr;
  // In progress is not a failure: the caller is expected to take the server's credentials and
  // continue with another bind, so they must be handed out along with this code.
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "X-TEST", &cred, nullptr, nullptr, &servercred),
            LDAP_SASL_BIND_IN_PROGRESS);
  ASSERT_NE(servercred, nullptr);
  EXPECT_EQ(std::string(servercred->bv_val, servercred->bv_len), std::string("ch\0al", 5));
  // The caller owns the credentials it was handed, and likewise the control list below.
  ber_free_berval(servercred);
  LDAPControl** ctrls = nullptr;
  // The bind call has no output for response controls; they are kept in the session and asked for
  // afterwards. The list ends with a null pointer.
  ASSERT_EQ(ldap_get_bind_controls(ld.get(), &ctrls), LDAP_SUCCESS);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.3.9");
  EXPECT_EQ(ctrls[1], nullptr);
  ldap_control_free(ctrls);
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto b = sent_bind(peer);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->auth, pdu::octets("X-TEST") + pdu::octets("first"));
  // The bind is recorded for referral rebinds, credentials included.
  ASSERT_NE(ld->ld_sasl_cred, nullptr);
  EXPECT_EQ(std::string(ld->ld_sasl_cred->bv_val, ld->ld_sasl_cred->bv_len), "first");
}

TEST(Bind, SaslBindControlsBecomeTheSessionDefaultsOnlyWhenGiven) {
  // One connection serves both binds, so the script has two rounds of reading and answering.
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0), step::read_pdu(), step::bind_response(0)});
  Session ld = open_session(peer.host_port());
  LDAPControl mine{const_cast<char*>("1.2.3.1"), {0, nullptr}, 0};
  LDAPControl* defaults[] = {&mine, nullptr};
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, defaults), LDAP_SUCCESS);
  // A bind with a null control list leaves the session's defaults as they were.
  ASSERT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_SUCCESS);
  LDAPControl** now = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &now), LDAP_SUCCESS);
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now[0]->ldctl_oid, "1.2.3.1");
  // The option hands out a list the caller frees, so it is released before now is filled again.
  ldap_control_free(now);
  LDAPControl bind_ctrl{const_cast<char*>("1.2.3.2"), {0, nullptr}, 0};
  LDAPControl* with[] = {&bind_ctrl, nullptr};
  ASSERT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, with, nullptr, nullptr), LDAP_SUCCESS);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &now), LDAP_SUCCESS);
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now[0]->ldctl_oid, "1.2.3.2");
  ldap_control_free(now);
}

TEST(Bind, AsynchronousBinds) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  int msgid = ldap_simple_bind(ld.get(), users::carol.dn, users::carol.password);
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  // The null time-out waits without a limit for the complete answer to this message ID.
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  // The final 1 frees res as well, so the variable can be used again below without ldap_msgfree.
  EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_SUCCESS);

  msgid = ldap_bind(ld.get(), users::carol.dn, "wrong", LDAP_AUTH_SIMPLE);
  // Sending succeeds even with a wrong password; the verdict only arrives with the result.
  ASSERT_GT(msgid, 0);
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_INVALID_CREDENTIALS);

  // Set to a value that is not a message ID, so the check below proves that the call filled it in.
  msgid = -1;
  ASSERT_EQ(ldap_sasl_bind(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  ASSERT_GT(msgid, 0);
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  EXPECT_NE(ldap_result2error(ld.get(), res, 1), LDAP_SUCCESS);

  struct berval pw = bv(users::carol.password);
  // Without a mechanism the asynchronous call also makes a simple bind from the credentials.
  ASSERT_EQ(ldap_sasl_bind(ld.get(), users::carol.dn, nullptr, &pw, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_SUCCESS);
}

TEST(Bind, UnreachableServer) {
  // Takes a port that was free a moment ago, so nothing should be listening on it.
  Session ld = open_session("127.0.0.1:" + std::to_string(free_port()));
  int rc = ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password);
  // Either code is accepted for the first failure; the binds after it must give LDAP_SERVER_DOWN.
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << rc;
  // The connection stays closed: the next bind fails at once.
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SERVER_DOWN);
  EXPECT_EQ(ldap_simple_bind(ld.get(), users::alice.dn, users::alice.password), -1);
  struct berval* cred = nullptr;
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &cred), LDAP_SERVER_DOWN);
  // A failed bind leaves the output pointer null, so there is nothing to free.
  EXPECT_EQ(cred, nullptr);
}

TEST(Bind, ServerClosingBeforeTheResponse) {
  // The peer takes the request before it closes, so the failure comes while waiting for the answer
  // and not while sending.
  ScriptedPeer peer({step::read_pdu(), step::close()});
  Session ld = open_session(peer.host_port());
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "y"), LDAP_SERVER_DOWN);
}

// Never called here; the test only compares its address.
int rebind(LDAP*, char**, char**, int*, int) { return 0; }

TEST(Bind, RebindProcedureIsKept) {
  // No server is needed, as setting and reading the option does not connect.
  Session ld = open_session("127.0.0.1:1");
  ldap_set_rebind_proc(ld.get(), rebind);
  LDAP_REBIND_PROC* got = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REBIND_FN, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, &rebind);
  // Null removes the procedure rather than being ignored.
  ldap_set_rebind_proc(ld.get(), nullptr);
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REBIND_FN, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, nullptr);
}

// Any 4-byte window of the repeated pattern, as the dump's ASCII or hex
// column would show it.
bool shows_pattern(const std::string& trace) {
  // The four rotations of the pattern, as text and then as upper-case hex: Z, q, 9 and # are 5A,
  // 71, 39 and 23. Because the password only repeats these four characters, a window that starts
  // at any offset is one of the rotations.
  static const char* forms[] = {"Zq9#", "q9#Z", "9#Zq", "#Zq9", "5A713923", "7139235A", "39235A71", "235A7139"};
  for (const char* f : forms)
    if (trace.find(f) != std::string::npos) return true;
  return false;
}

TEST(Bind, PasswordsNeverReachTheTrace) {
  auto& ds = SlapdServer::shared();
  TempDir dir;
  const std::string file = (dir.path() / "trace.log").string();
  ldap_debug_init();
  // Debug settings belong to the whole process, so the mask is saved here and put back at the end.
  uint32_t saved = ldap_debug_get_mask();
  ASSERT_EQ(ldap_debug_set_file(file.c_str()), 0);
  // Sets all of the low 16 bits, so that as many trace classes as possible get the chance to show
  // the password.
  ldap_debug_set_mask(0xFFFF);
  std::string secret;
  // Gives 32 characters, long enough that a dump broken into rows would still show a whole
  // four-character window.
  for (int i = 0; i < 8; ++i) secret += "Zq9#";
  {
    // The inner block ends the session while tracing is still on, so the unbind is part of the
    // examined trace too.
    Session ld = open_session(ds.host_port());
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, secret.c_str()), LDAP_INVALID_CREDENTIALS);
    // The password travels by three routes: the synchronous call, the asynchronous one, and SASL
    // without a mechanism. Each has to keep it out of the trace.
    int msgid = ldap_simple_bind(ld.get(), users::alice.dn, secret.c_str());
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    ldap_msgfree(res);
    struct berval cred = bv(secret);
    EXPECT_EQ(ldap_sasl_bind_s(ld.get(), users::alice.dn, nullptr, &cred, nullptr, nullptr, nullptr),
              LDAP_INVALID_CREDENTIALS);
  }
  ldap_debug_set_mask(saved);
  // Moves the trace off the file before it is read back and before the temporary directory goes
  // away.
  ldap_debug_set_file("stderr");
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  const std::string trace = all.str();
  // These three checks prove that the binds were traced and the request dumped. Without them the
  // last check would also pass on an empty file.
  EXPECT_NE(trace.find("ldap_simple_bind_direct: entering with"), std::string::npos);
  EXPECT_NE(trace.find("pw(***)"), std::string::npos);
  EXPECT_NE(trace.find("fber_flush"), std::string::npos) << "no BER dump of the request";
  EXPECT_FALSE(shows_pattern(trace)) << "the password shows in the trace";
}

}  // namespace
