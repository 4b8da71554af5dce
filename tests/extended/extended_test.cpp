// Extended operations and Who am I? against slapd, and against a scripted
// peer for the responses slapd never sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ber_canon.h"
#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"

namespace {

using namespace dz::test;
using namespace std::chrono_literals;

struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, LdapCloser>;

Session open_session(const std::string& host_port) {
  Session ld(ldap_init(host_port.c_str(), 0));
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_NE(ld, nullptr) << host_port;
  return ld;
}

// Builds the string from the stored length, so zero bytes inside a value survive the comparison.
std::string text_of(const struct berval* bv) { return bv == nullptr ? "<none>" : std::string(bv->bv_val, bv->bv_len); }

std::string session_text(LDAP* ld) {
  char* text = nullptr;
  // The text comes back as an allocated copy that the caller must release, so it is moved into a
  // string before ldap_memfree.
  ldap_get_lderrno(ld, nullptr, &text);
  std::string out = text != nullptr ? text : "";
  ldap_memfree(text);
  return out;
}

// What one synchronous call handed back.
struct Answer {
  int rc = -1;
  std::string oid = "<none>";
  std::string value = "<none>";
};

Answer extended_s(LDAP* ld, const char* oid, const struct berval* data = nullptr, LDAPControl** sctrls = nullptr,
                  LDAPControl** cctrls = nullptr) {
  Answer a;
  char* retoid = nullptr;
  struct berval* retdata = nullptr;
  a.rc = ldap_extended_operation_s(ld, oid, data, sctrls, cctrls, &retoid, &retdata);
  if (retoid != nullptr) a.oid = retoid;
  a.value = text_of(retdata);
  ldap_memfree(retoid);
  ber_free_berval(retdata);
  return a;
}

std::string whoami(LDAP* ld, int* rc) {
  struct berval* id = nullptr;
  *rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
  std::string out = text_of(id);
  ber_free_berval(id);
  return out;
}

// ---- against slapd ----

TEST(WhoAmI, GivesTheBoundIdentityAndTheAnonymousOne) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  int rc = -1;
  EXPECT_EQ(whoami(ld.get(), &rc), "");
  EXPECT_EQ(rc, LDAP_SUCCESS);
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
  // The identity has the authzId form, a "dn:" prefix followed by the DN.
  EXPECT_EQ(whoami(ld.get(), &rc), std::string("dn:") + users::alice.dn);
  EXPECT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
}

TEST(ExtendedOperation, AsynchronousFormAndTheResultParser) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), users::bob.dn, users::bob.password), LDAP_SUCCESS);
  int msgid = -1;
  ASSERT_EQ(ldap_extended_operation(ld.get(), LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  EXPECT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  struct timeval wait = {10, 0};
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, &wait, &res), LDAP_RES_EXTENDED);
  char* oid = nullptr;
  struct berval* value = nullptr;
  // A non-null start value lets the check below prove that the parser stores null when the
  // response has no controls.
  LDAPControl** ctrls = reinterpret_cast<LDAPControl**>(1);
  // The 1 asks the parser to free res as well, which is why there is no ldap_msgfree in this test.
  EXPECT_EQ(ldap_parse_extended_result_ext(ld.get(), res, &oid, &value, 1, &ctrls), LDAP_SUCCESS);
  EXPECT_EQ(oid, nullptr);  // RFC 4532: no responseName
  EXPECT_EQ(text_of(value), std::string("dn:") + users::bob.dn);
  EXPECT_EQ(ctrls, nullptr);
  ber_free_berval(value);
}

TEST(ExtendedOperation, UnknownOidIsRefusedByTheServerWithItsText) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  Answer a = extended_s(ld.get(), "1.3.6.1.4.1.99999.1");
  EXPECT_EQ(a.rc, LDAP_PROTOCOL_ERROR);
  EXPECT_EQ(a.oid, "<none>");
  EXPECT_EQ(a.value, "<none>");
  // The server's code is both returned and left in the session, along with its diagnostic text.
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_PROTOCOL_ERROR);
  EXPECT_FALSE(session_text(ld.get()).empty());
  // The session is still usable.
  int rc = -1;
  EXPECT_EQ(whoami(ld.get(), &rc), "");
  EXPECT_EQ(rc, LDAP_SUCCESS);
}

TEST(ExtendedOperation, CriticalControls) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  LDAPControl unknown{const_cast<char*>("1.3.6.1.4.1.99999.2"), {0, nullptr}, 1};
  // Control lists end with a null pointer. The list holds the address of unknown, so changing its
  // criticality later changes what the list sends.
  LDAPControl* list[] = {&unknown, nullptr};
  // Sent: the server refuses what it does not know.
  EXPECT_EQ(extended_s(ld.get(), LDAP_EXOP_WHO_AM_I, nullptr, list, nullptr).rc,
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  // A critical client control: refused before anything is sent.
  EXPECT_EQ(extended_s(ld.get(), LDAP_EXOP_WHO_AM_I, nullptr, nullptr, list).rc,
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  // With criticality off the server may ignore a control it does not know, so the same list now
  // succeeds.
  unknown.ldctl_iscritical = 0;
  int rc = -1;
  struct berval* id = nullptr;
  rc = ldap_whoami_s(ld.get(), &id, list, nullptr);
  EXPECT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(text_of(id), "");
  ber_free_berval(id);
}

TEST(ExtendedOperation, BadArgumentsSendNothing) {
  // Nothing may reach the peer: it would answer a request with a bind error.
  ScriptedPeer peer({step::read_pdu(2s), step::bind_response(1)});
  Session ld = open_session(peer.host_port());
  // Beyond null and empty, these break the dotted form: letters, a blank, an empty arc at the
  // start, middle or end, and a leading zero as in "01.2".
  for (const char* oid : {static_cast<const char*>(nullptr), "", "abc", "1..2", "1.2.", ".1", "01.2", "1.2a", "1 .2"}) {
    SCOPED_TRACE(oid != nullptr ? oid : "NULL");
    EXPECT_EQ(extended_s(ld.get(), oid).rc, LDAP_PARAM_ERROR);
  }
  // Starting at 7 shows that a refused call overwrites the ID with -1, so a caller cannot wait on
  // a stale one.
  int msgid = 7;
  EXPECT_EQ(ldap_extended_operation(ld.get(), "x", nullptr, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  EXPECT_EQ(msgid, -1);
  EXPECT_EQ(ldap_extended_operation(ld.get(), LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_extended_operation_s(nullptr, LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_whoami_s(nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  // The session is closed and the peer stopped before its record is read, so an empty list means
  // nothing was sent at any point.
  ld.reset();
  peer.stop();
  EXPECT_TRUE(peer.pdus(0).empty());
}

// ---- against a scripted peer ----

std::string result_fields(int code, std::string_view text = "") {
  // The three fields that open an LDAP result: code, matched DN, left empty here, and diagnostic
  // text. Response name and value are appended after them.
  return pdu::enumerated(code) + pdu::octets("") + pdu::octets(text);
}

// An ExtendedResponse to the request just read, built from its op content.
PeerStep answer_with(std::string op_content, std::string controls = "") {
  // Captures by value, since the step runs long after this function has returned. Repeating the ID
  // of the last request read is what lets the client match the answer to its call.
  return step::reply([op_content, controls](const PeerContext& c) {
    return pdu::message(c.last_message_id, pdu::tlv(pdu::kExtendedResponse, op_content), controls);
  });
}

TEST(ExtendedOperation, TheRequestAsSent) {
  ScriptedPeer peer({step::read_pdu(), answer_with(result_fields(0))});
  Session ld = open_session(peer.host_port());
  // The explicit length of 6 keeps the zero byte and what follows it; without it the string would
  // stop at "new".
  std::string secret("new\0pw", 6);
  struct berval value = {static_cast<ber_len_t>(secret.size()), secret.data()};
  EXPECT_EQ(extended_s(ld.get(), "1.3.6.1.4.1.4203.1.11.1", &value).rc, LDAP_SUCCESS);
  // The peer runs on its own, so the test waits for its script to finish before reading what it
  // recorded.
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto pdus = peer.pdus(0);
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(pdus[0].op_tag, pdu::kExtendedRequest);
  // Tags 0x80 and 0x81 are the context tags 0 and 1 that carry the request name and value.
  // Expecting the whole message also shows that no controls were added.
  EXPECT_EQ(ber::canonical(pdus[0].bytes), pdu::message(pdus[0].message_id,
                                        pdu::tlv(pdu::kExtendedRequest, pdu::octets("1.3.6.1.4.1.4203.1.11.1", 0x80) +
                                                                            pdu::octets(secret, 0x81))));
}

TEST(ExtendedOperation, ResponsesOfEveryShape) {
  struct Case {
    const char* name;
    std::string op;
    std::string controls;
    int rc;
    std::string oid;
    std::string value;
  };
  // 0x8a and 0x8b are context tags 10 and 11, the response name and response value.
  const std::string name = pdu::octets("1.2.3", 0x8a);
  const std::string value = pdu::octets(std::string("v\0w", 3), 0x8b);
  const std::string a_control = pdu::sequence(pdu::octets("1.2.9"));
  // In the overrun cases the length byte promises more than is there: 6 with two bytes left, so
  // four would come out of the controls, and 16 with the message ending after two. The literals
  // are split before "ab" because a and b are hex digits and would otherwise join the escape.
  const std::vector<Case> cases = {
      {"name and value", result_fields(0) + name + value, "", 0, "1.2.3", std::string("v\0w", 3)},
      {"neither", result_fields(0), "", 0, "<none>", "<none>"},
      {"value only", result_fields(0) + value, "", 0, "<none>", std::string("v\0w", 3)},
      {"empty value", result_fields(0) + pdu::octets("", 0x8b), "", 0, "<none>", ""},
      {"with controls after", result_fields(0) + name, a_control, 0, "1.2.3", "<none>"},
      {"referral field skipped", result_fields(0) + pdu::tlv(0xa3, pdu::octets("ldap://x/")) + name, "", 0, "1.2.3",
       "<none>"},
      {"server's error", result_fields(53, "not now") + name, "", 53, "<none>", "<none>"},
      {"name as universal string", result_fields(0) + pdu::octets("1.2.3"), "", LDAP_DECODING_ERROR, "<none>",
       "<none>"},
      {"value before name", result_fields(0) + value + name, "", LDAP_DECODING_ERROR, "<none>", "<none>"},
      {"name twice", result_fields(0) + name + name, "", LDAP_DECODING_ERROR, "<none>", "<none>"},
      {"value runs into the controls", result_fields(0) + "\x8b\x06" "ab", pdu::sequence(pdu::octets("1")),
       LDAP_DECODING_ERROR, "<none>", "<none>"},
      {"value runs past the message", result_fields(0) + "\x8b\x10" "ab", "", LDAP_DECODING_ERROR, "<none>",
       "<none>"},
      {"negative result code", pdu::enumerated(-1) + pdu::octets("") + pdu::octets(""), "", LDAP_DECODING_ERROR,
       "<none>", "<none>"},
      {"no result fields", name, "", LDAP_DECODING_ERROR, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own peer and session, so a response that fails to decode cannot affect
    // the next one. The wait keeps the connection open a little after the reply.
    ScriptedPeer peer({step::read_pdu(), answer_with(c.op, c.controls), step::wait(200ms)});
    Session ld = open_session(peer.host_port());
    Answer a = extended_s(ld.get(), "1.2.3.4");
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.oid, c.oid);
    EXPECT_EQ(a.value, c.value);
    // Decoding errors found on the client must reach the session just like codes sent by the
    // server.
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), c.rc);
    if (c.rc == 53) {
      EXPECT_EQ(session_text(ld.get()), "not now");
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
  }
}

TEST(ExtendedOperation, AnswerThatIsNoExtendedResponse) {
  // The peer replies to the request with a bind response; the wrong message type counts as a
  // decoding error, not as success.
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0)});
  Session ld = open_session(peer.host_port());
  EXPECT_EQ(extended_s(ld.get(), "1.2.3.4").rc, LDAP_DECODING_ERROR);
}

TEST(ExtendedOperation, ServerGoneBeforeAnswering) {
  ScriptedPeer peer({step::read_pdu(), step::close()});
  Session ld = open_session(peer.host_port());
  EXPECT_EQ(extended_s(ld.get(), "1.2.3.4").rc, LDAP_SERVER_DOWN);
}

TEST(ExtendedOperation, TheSessionTimeLimitBoundsTheWait) {
  // The first answer leaves after 1.5 seconds, half a second past the one-second limit. It carries
  // the first request's ID, because the peer reads the second request only afterwards.
  ScriptedPeer peer({step::read_pdu(), step::wait(1500ms), answer_with(result_fields(0)), step::read_pdu(),
                     answer_with(result_fields(0) + pdu::octets("dn:x", 0x8b))});
  Session ld = open_session(peer.host_port());
  int one = 1;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMELIMIT, &one), LDAP_SUCCESS);
  EXPECT_EQ(extended_s(ld.get(), "1.2.3.4").rc, LDAP_TIMEOUT);
  // The late answer is dropped; the next call gets its own.
  int rc = -1;
  // This call is under the same limit. It starts at about one second, and the peer turns to it
  // once the late answer is out, roughly half a second later. Matching by message ID keeps the
  // late answer from being taken for this one.
  EXPECT_EQ(whoami(ld.get(), &rc), "dn:x");
  EXPECT_EQ(rc, LDAP_SUCCESS);
}

}  // namespace
