// Searches against a scripted peer: time-outs and late results, the time
// limit sent, and servers that fail in ways slapd will not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ber_canon.h"
#include "didizuvo/ldap.h"
#include "ldap_pdu.h"
#include "libldap/ldap_int.h"
#include "scripted_peer.h"
#include "search_support.h"
#include "test_net.h"

namespace {

using namespace dz::test;
using namespace std::chrono_literals;

// The time limit field of a SearchRequest PDU, -1 when unreadable.
int sent_time_limit(const PeerPdu& p) {
  // A message splits into its ID and the operation at index 1; with fewer than two parts there is
  // no request to read.
  auto msg = ber::children(p.bytes);
  if (!msg || msg->size() < 2) return -1;
  auto fields = ber::split((*msg)[1].content);
  // Base, scope, deref and size limit come first, so the time limit is the fifth field, index 4.
  if (!fields || fields->size() < 5) return -1;
  int v = 0;
  // BER integers are big-endian: the bytes 0x01 0x2c give 1 * 256 + 44 = 300. Reading them as
  // unsigned char keeps bytes above 127 from counting as negative.
  for (unsigned char c : (*fields)[4].content) v = v * 256 + c;
  return v;
}

// Rows of the session's default connection still in use (row 0 aside).
int rows_in_use(LDAP* ld) {
  LDAPMsgTable* t = ld->ld_defconn->lconn_table;
  // Both counters come from the table of the default connection, so rows of other connections
  // would not show up here.
  return static_cast<int>(t->mt_size) - t->mt_free;
}

TEST(SearchTimeout, PollingTimeoutGivesUpAtOnceAndTheLateResultIsDropped) {
  ScriptedPeer peer({step::read_pdu(), step::wait(300ms), step::search_done(0), step::read_pdu(),
                     step::search_done(0), step::expect_close()});
  Session ld = open_session(peer.host_port());
  struct timeval poll = {0, 0};
  // A non-null start value, never dereferenced, so that the null check below proves the call wrote
  // to raw.
  LDAPMessage* raw = reinterpret_cast<LDAPMessage*>(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldap_search_st(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &poll, &raw),
            LDAP_TIMEOUT);
  // The bound lies under the peer's 300 ms pause, so a call that waited for the answer would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);  // not waiting for the answer
  EXPECT_EQ(raw, nullptr);
  // The given-up search keeps its row, so that its late answer can still be matched to it.
  EXPECT_EQ(rows_in_use(ld.get()), 1);
  // The next search reads the late answer on its way and drops it.
  ASSERT_EQ(ldap_search_s(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &raw), LDAP_SUCCESS);
  ldap_msgfree(raw);
  // Both rows are free: the old one through the late answer, the new one through its own.
  EXPECT_EQ(rows_in_use(ld.get()), 0);
  // The script ends by expecting a close, so the session has to go before wait_done can succeed.
  ld.reset();
  EXPECT_TRUE(peer.wait_done(1, 5s));
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
}

// The counterpart of the polling test: the same {0, 0} that makes ldap_search_st give up at once
// lets ldap_search_ext_s wait out the peer's 300 ms.
TEST(SearchTimeout, ZeroTimeoutOfTheExtendedFormMeansNoLimit) {
  ScriptedPeer peer({step::read_pdu(), step::wait(300ms), step::search_done(0)});
  Session ld = open_session(peer.host_port());
  struct timeval zero = {0, 0};
  LDAPMessage* raw = nullptr;
  EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                              &zero, 0, &raw),
            LDAP_SUCCESS);
  ldap_msgfree(raw);
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto pdus = peer.pdus(0);
  ASSERT_FALSE(pdus.empty());
  // Zero in the request tells the server there is no time limit either.
  EXPECT_EQ(sent_time_limit(pdus[0]), 0);
}

TEST(SearchTimeout, ServerThatNeverAnswers) {
  ScriptedPeer peer({step::never_answer()});
  Session ld = open_session(peer.host_port());
  struct timeval short_wait = {0, 200000};
  LDAPMessage* raw = nullptr;
  EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                              &short_wait, 0, &raw),
            LDAP_TIMEOUT);
  EXPECT_EQ(raw, nullptr);
  // The time-out is both returned and stored in the session.
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_TIMEOUT);
  struct timeval one = {1, 0};
  EXPECT_EQ(ldap_search_st(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &one, &raw),
            LDAP_TIMEOUT);
  // Closing the session first and then stopping the peer makes sure that nothing more is added to
  // the bytes read next.
  ld.reset();
  peer.stop();
  std::string bytes = peer.received(0);
  auto sent = ber::split(bytes);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->size(), 2u);  // two searches; unbinding only closes
  // split takes the outer header off, so it is put back for sent_time_limit, which expects a whole
  // message. The two zeros fill fields it does not read.
  auto pdu_at = [&](size_t i) { return PeerPdu{0, 0, pdu::tlv((*sent)[i].tag, (*sent)[i].content)}; };
  EXPECT_EQ(sent_time_limit(pdu_at(0)), 1);  // 0.2 s is sent as one second
  EXPECT_EQ(sent_time_limit(pdu_at(1)), 0);  // ldap_search_st sends the session's limit
}

TEST(SearchTimeout, TimeLimitSentComesFromTimeoutOrSession) {
  auto answer = [](const PeerContext& c) { return pdu::search_done(c.last_message_id, 0); };
  // Each answer takes the ID of the request just read, so one lambda serves all three searches.
  ScriptedPeer peer({step::read_pdu(), step::reply(answer), step::read_pdu(), step::reply(answer),
                     step::read_pdu(), step::reply(answer)});
  Session ld = open_session(peer.host_port());
  int seven = 7;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMELIMIT, &seven), LDAP_SUCCESS);
  LDAPMessage* raw = nullptr;
  // 3.5 seconds: the fraction is dropped, and 3 is what the first request must carry.
  struct timeval three = {3, 500000};
  ASSERT_EQ(ldap_search_ext_s(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, nullptr, nullptr, &three, 0, &raw), 0);
  ldap_msgfree(raw);
  ASSERT_EQ(ldap_search_ext_s(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, nullptr, nullptr, nullptr, 0, &raw), 0);
  ldap_msgfree(raw);
  ASSERT_EQ(ldap_search_s(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, &raw), 0);
  ldap_msgfree(raw);
  ASSERT_TRUE(peer.wait_done(1, 5s));
  auto pdus = peer.pdus(0);
  ASSERT_GE(pdus.size(), 3u);
  EXPECT_EQ(sent_time_limit(pdus[0]), 3);
  // Without a time-out, the extended form falls back on the session's 7, just as ldap_search_s
  // does.
  EXPECT_EQ(sent_time_limit(pdus[1]), 7);
  EXPECT_EQ(sent_time_limit(pdus[2]), 7);
}

TEST(SearchFaults, CriticalClientControlIsRefusedBeforeSending) {
  ScriptedPeer peer({step::close()});
  Session ld = open_session(peer.host_port());
  LDAPControl critical{const_cast<char*>("1.2.3.4"), {0, nullptr}, 1};
  LDAPControl* cctrls[] = {&critical, nullptr};
  LDAPMessage* raw = nullptr;
  // The last field of the control marks it critical, and a client control the library cannot
  // honour must then fail the call.
  EXPECT_EQ(ldap_search_ext_s(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, nullptr, cctrls, nullptr, 0, &raw),
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  int msgid = 0;
  EXPECT_EQ(ldap_search_ext(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, nullptr, cctrls, nullptr, 0, &msgid),
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  // msgid started at 0, so -1 shows that the failing call overwrote it.
  EXPECT_EQ(msgid, -1);
  // Opening a session does not connect by itself; a refused search must not do so either.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST(SearchFaults, ServerGoneMidSearch) {
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    int expected;
  } cases[] = {
      {"close", {step::read_pdu(), step::close()}, LDAP_SERVER_DOWN},
      {"reset", {step::read_pdu(), step::reset()}, LDAP_SERVER_DOWN},
      {"half a PDU", {step::read_pdu(), step::send(pdu::search_done(1, 0).substr(0, 5)), step::close()},
       LDAP_SERVER_DOWN},
      {"notice", {step::read_pdu(), step::notice_of_disconnection(52, "going away")}, LDAP_UNAVAILABLE},
  };
  // Each case gets its own peer and session, since the failure ends the connection for good.
  for (auto& c : cases) {
    ScriptedPeer peer(c.script);
    Session ld = open_session(peer.host_port());
    LDAPMessage* raw = nullptr;
    EXPECT_EQ(ldap_search_s(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, &raw), c.expected) << c.name;
    // No complete message of the search arrived in these cases, so there is no partial result to
    // hand out.
    EXPECT_EQ(raw, nullptr) << c.name;
    // The connection is gone for good: the next search fails at once.
    EXPECT_EQ(ldap_search_s(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, &raw), LDAP_SERVER_DOWN) << c.name;
  }
}

TEST(SearchFaults, NoServerListening) {
  // This succeeds without a server, because the connection is first tried when a request is sent.
  Session ld = open_session("127.0.0.1:" + std::to_string(free_port()));
  LDAPMessage* raw = nullptr;
  int rc = ldap_search_s(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0, &raw);
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << rc;
  // ldap_search returns a message ID or -1, so the reason has to be read from the session.
  EXPECT_EQ(ldap_search(ld.get(), "dc=x", 0, "(a=*)", nullptr, 0), -1);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_SERVER_DOWN);
  // Requests that could not be sent must give back any row they took.
  EXPECT_EQ(rows_in_use(ld.get()), 0);
}

}  // namespace
