// The engine against a scripted peer: servers that are not there, that
// never answer, answer in pieces, close in the middle, say goodbye, or send
// what is no PDU.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine_util.h"
#include "ldap_pdu.h"
#include "libdebug/debug.h"
#include "liblber/ber_int.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_message.h"
#include "raw_session.h"
#include "scripted_peer.h"
#include "test_net.h"
#include "test_tempdir.h"

namespace pdu = dz::test::pdu;
namespace step = dz::test::step;
using namespace dz::engine_test;
using namespace std::chrono_literals;
using dz::test::ScriptedPeer;

namespace {

constexpr const char *kDn = "cn=search,ou=services,dc=example,dc=com";

using Session = dz::test::RawSession;

// Trace lines at the API and error levels, in a file, for one test.
class ApiTrace {
 public:
  // The debug file and mask are global to the library, so one trace at a time makes sense. The
  // mask is set last, so that the lines it enables go to the file and not to the earlier output.
  ApiTrace() : dir_("engine-trace") {
    ldap_debug_init();
    path_ = dir_ / "trace.log";
    ldap_debug_set_file(path_.c_str());
    ldap_debug_set_mask(ldap_debug_level_bits(LDAP_DBG_API) | ldap_debug_level_bits(LDAP_DBG_ERROR));
  }
  // Tracing stops and the output moves back to stderr before dir_ is destroyed, because members
  // are destroyed after this body has run. The other order would leave the library writing to a
  // file in a removed directory.
  ~ApiTrace() {
    ldap_debug_set_mask(0);
    ldap_debug_set_file("stderr");
  }
  // Reads the file afresh on each call, so a count covers the trace up to that moment. The search
  // resumes one character after a match, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  int count(const std::string &what) const {
    std::string text = dz::test::read_file(path_);
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
  }

 private:
  // Declared before path_, which is built from it in the constructor.
  dz::test::TempDir dir_;
  std::filesystem::path path_;
};

// The op tags of every PDU in the bytes a peer received.
std::vector<uint8_t> op_tags(const std::string &received) {
  std::vector<uint8_t> tags;
  std::string_view rest(received);
  pdu::Header h;
  // Stops at the first header that does not parse or the first PDU that is cut short, so a
  // trailing fragment adds no tag. The length check must come before the substr and remove_prefix
  // below, which rely on the whole PDU being there.
  while (!rest.empty() && pdu::parse_header(rest, 1 << 24, h) == pdu::Parse::ok && h.total() <= rest.size()) {
    int id = -1;
    uint8_t tag = 0;
    if (!pdu::message_info(rest.substr(0, h.total()), id, tag)) break;
    tags.push_back(tag);
    rest.remove_prefix(h.total());
  }
  return tags;
}

// The first argument is the message ID, the second only makes the entry distinct: entry(1, 2)
// answers request 1 with uid=user2,dc=example,dc=com. Tests use the number to check the order of a
// chain.
std::string entry(int id, int n) {
  return pdu::search_entry(id, "uid=user" + std::to_string(n) + ",dc=example,dc=com", {{"cn", {"User " + std::to_string(n)}}});
}

// Every message read is one block, its header and element before the
// contents, decoding with the session's settings, however it arrived.
void expect_read_blocks(LDAPMessage *chain) {
  for (LDAPMessage *m = chain; m != nullptr; m = m->msg_next) {
    // ASSERT leaves only this helper, not the test that called it; it guards the dereferences that
    // follow.
    ASSERT_NE(m->msg_ber, nullptr);
    // The contents start at a fixed offset from the message itself, which shows that they share
    // its allocation. A separately allocated buffer would fail here.
    EXPECT_EQ(m->msg_ber->ber_buf, reinterpret_cast<char *>(m) + dz::read_message_front());
    EXPECT_EQ(m->msg_ber->ber_heap, nullptr);
    ASSERT_NE(m->msg_ber->ber_no_xlate, nullptr);
    ASSERT_NE(m->msg_ber->ber_version, nullptr);
    EXPECT_EQ(*m->msg_ber->ber_version, LDAP_VERSION3);
  }
}

// The first bind tries to connect and is refused; the second must fail from the remembered closed
// state, without trying again. The trace starts after the session is built, so the single open it
// counts comes from the first send, and the single "closed earlier" line from the second.
TEST(EngineFaults, ServerNotListeningFailsOnceAndStaysClosed) {
  uint16_t port = dz::test::free_port();
  Session s("127.0.0.1:" + std::to_string(port));
  ApiTrace trace;
  int rc = 0;
  EXPECT_EQ(send_simple_bind(s.ld, kDn, "pw", &rc), -1);
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);
  EXPECT_EQ(lderrno(s.ld), LDAP_SERVER_DOWN);
  EXPECT_TRUE(ldap_conn_is_closed(s.conn()));
  EXPECT_EQ(s.conn()->lconn_peer_host, nullptr);
  EXPECT_EQ(send_simple_bind(s.ld, kDn, "pw", &rc), -1);
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);
  EXPECT_EQ(trace.count("open_ldap_connection: ld("), 1);  // no second attempt
  EXPECT_EQ(trace.count("ldap_write_msg: Socket connection was closed earlier"), 1);
  // The failed request left no row in use.
  EXPECT_EQ(s.conn()->lconn_table->mt_free, static_cast<int32_t>(s.conn()->lconn_table->mt_size));
  // Waiting fails in the same way as sending: with the connection closed, a wait without a time
  // limit must return -1 and not block.
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_result(s.ld, LDAP_RES_ANY, LDAP_MSG_ANY, nullptr, &res), -1);
  EXPECT_EQ(lderrno(s.ld), LDAP_SERVER_DOWN);
}

// The only host entry is a 600-character name, longer than DNS permits. With no entry left to try,
// the code is LDAP_CONNECT_ERROR, unlike a usable address that refuses the connection, which gives
// LDAP_SERVER_DOWN.
TEST(EngineFaults, OnlyUnusableHostEntriesIsAConnectError) {
  Session s(std::string(600, 'h'));
  int rc = 0;
  EXPECT_EQ(send_simple_bind(s.ld, kDn, "pw", &rc), -1);
  EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
  EXPECT_EQ(lderrno(s.ld), LDAP_CONNECT_ERROR);
}

// A wait that runs out returns 0, not -1, and sets LDAP_TIMEOUT without harming the connection.
// The second bind proves it: it is sent while the first is still unanswered and gets the next
// message ID, 2.
TEST(EngineFaults, PollOnSilentServerKeepsTheConnection) {
  ScriptedPeer peer({step::read_pdu(), step::never_answer()});
  {
    Session s(peer.host_port());
    int msgid = send_simple_bind(s.ld, kDn, "pw");
    ASSERT_EQ(msgid, 1);
    LDAPMessage *res = nullptr;
    struct timeval zero = tv(0);
    EXPECT_EQ(ldap_result(s.ld, msgid, LDAP_MSG_ALL, &zero, &res), 0);
    EXPECT_EQ(lderrno(s.ld), LDAP_TIMEOUT);
    struct timeval short_wait = tv(0, 100000);
    EXPECT_EQ(ldap_result(s.ld, msgid, LDAP_MSG_ANY, &short_wait, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_FALSE(ldap_conn_is_closed(s.conn()));
    EXPECT_EQ(send_simple_bind(s.ld, kDn, "pw"), 2);
  }
  ASSERT_TRUE(peer.wait_done(1, 5s));
  // Two binds; the session's end only closes the connection.
  EXPECT_EQ(op_tags(peer.received(0)), (std::vector<uint8_t>{pdu::kBindRequest, pdu::kBindRequest}));
  EXPECT_TRUE(peer.errors().empty());
}

// Bytes read before a time-out have to be kept for the next call. The 5 ms waits are shorter than
// the 15 ms given to send_pieces, so the response is picked up over many calls, and a dropped
// fragment would spoil the PDU.
TEST(EngineFaults, ResponseInPiecesSurvivesTimeouts) {
  std::string answer = entry(1, 1) + pdu::search_done(1, 0);
  ScriptedPeer peer({step::read_pdu(), step::send_pieces(answer, 7, 15ms), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, eq("uid", "user1")), 1);
  int timeouts = 0;
  int type = 0;
  LDAPMessage *res = nullptr;
  // Bounded at 2000 waits of 5 ms, about 10 seconds, so that a lost response fails the test
  // instead of hanging it.
  for (int i = 0; i < 2000 && type == 0; i++) {
    struct timeval brief = tv(0, 5000);
    type = ldap_result(s.ld, 1, LDAP_MSG_ALL, &brief, &res);
    timeouts += type == 0;
  }
  // More than one time-out is required, otherwise the response came in one go and the test showed
  // nothing about resuming.
  EXPECT_GT(timeouts, 1);
  ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
  ASSERT_EQ(chain_length(res), 2);
  EXPECT_EQ(entry_dn(res), "uid=user1,dc=example,dc=com");
  EXPECT_EQ(result_code(res->msg_next), 0);
  expect_read_blocks(res);
  ldap_msgfree(res);
}

// The first wait of 300 ms ends inside the peer's 700 ms pause, when two entries have been sent
// but no final result. Those entries must stay with the request: the second wait then returns
// three entries and the result, a chain of 4 in the order sent.
TEST(EngineFaults, WholeResultAfterATimeoutLosesNothing) {
  ScriptedPeer peer({step::read_pdu(), step::send(entry(1, 1) + entry(1, 2)), step::wait(700ms),
                     step::send(entry(1, 3) + pdu::search_done(1, 0)), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, present("uid")), 1);
  LDAPMessage *res = nullptr;
  struct timeval brief = tv(0, 300000);
  EXPECT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &brief, &res), 0);
  EXPECT_EQ(res, nullptr);
  struct timeval enough = tv(10);
  ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), LDAP_RES_SEARCH_RESULT);
  ASSERT_EQ(chain_length(res), 4);
  LDAPMessage *m = res;
  for (int n = 1; n <= 3; n++, m = m->msg_next) EXPECT_EQ(entry_dn(m), "uid=user" + std::to_string(n) + ",dc=example,dc=com");
  // The loop has moved m past the three entries, so it now stands on the final result.
  EXPECT_EQ(m->msg_type, static_cast<uint32_t>(LDAP_RES_SEARCH_RESULT));
  expect_read_blocks(res);
  ldap_msgfree(res);
}

// Zero time-outs with LDAP_MSG_ALL: each call hands out what is already
// there and reads what has arrived, so the result completes in the end.
TEST(EngineFaults, PollingForAWholeResultMakesProgress) {
  std::string entries;
  for (int n = 1; n <= 200; n++) entries += entry(1, n);
  // The pause before the final result makes sure that some polls find the entries but no end. The
  // loop sleeps 1 ms after each empty poll, so its 5000 rounds allow at least 5 seconds.
  ScriptedPeer peer({step::read_pdu(), step::send(entries), step::wait(200ms), step::send(pdu::search_done(1, 0)),
                     step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, present("uid")), 1);
  LDAPMessage *res = nullptr;
  int type = 0;
  for (int i = 0; i < 5000 && type == 0; i++) {
    struct timeval zero = tv(0);
    type = ldap_result(s.ld, 1, LDAP_MSG_ALL, &zero, &res);
    if (type == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(chain_entries(res), 200);
  ldap_msgfree(res);
}

// Odd time-outs are used as given: a second and a half written in
// microseconds, or one far in the future.
TEST(EngineFaults, UnusualTimeoutValues) {
  ScriptedPeer peer({step::read_pdu(), step::wait(100ms), step::bind_response(0), step::read_pdu(),
                     step::never_answer()});
  Session s(peer.host_port());
  ApiTrace trace;
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  // Adding this to the present time would overflow. If the deadline wrapped into the past, the
  // wait would return 0 before the answer, which the peer holds back for 100 ms.
  struct timeval far = tv(std::numeric_limits<time_t>::max(), 999999999);
  ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &far, &res), LDAP_RES_BIND);
  ldap_msgfree(res);
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 2);
  // One and a half seconds, though tv_usec normally stays below 1000000. The engine reports the
  // value once in the trace and still waits it out; the check asks for 1400 ms to leave some
  // slack.
  struct timeval in_micros = tv(0, 1500000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldap_result(s.ld, 2, LDAP_MSG_ALL, &in_micros, &res), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(trace.count("wait_for_message: BAD TIMEOUT value received. tv_sec=0  tv_usec=1500000"), 1);
  // A negative time-out counts as one that has already run out: 0 is returned, as for a poll, and
  // not -1.
  struct timeval negative = tv(-5, -5);
  EXPECT_EQ(ldap_result(s.ld, 2, LDAP_MSG_ALL, &negative, &res), 0);
}

// With chasing off, references and results that refer elsewhere reach the
// caller as they came.
TEST(EngineFaults, ReferralsPassUnchangedWithChasingOff) {
  std::string answer = pdu::search_reference(1, {"ldap://elsewhere.example/dc=x"}) + entry(1, 1) +
                       pdu::search_done(1, 10, "", "", {"ldap://other.example/dc=x"});
  ScriptedPeer peer({step::read_pdu(), step::send(answer), step::never_answer()});
  Session s(peer.host_port());
  // Set before the search is sent, so that the request is never handled with chasing on.
  ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
  ASSERT_EQ(send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, present("uid")), 1);
  LDAPMessage *res = nullptr;
  struct timeval enough = tv(10);
  ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), LDAP_RES_SEARCH_RESULT);
  ASSERT_EQ(chain_length(res), 3);
  EXPECT_EQ(res->msg_type, static_cast<uint32_t>(LDAP_RES_SEARCH_REFERENCE));
  // The chain is reference, entry, result. Code 10 is the LDAP referral result, and it reaches the
  // caller as the result of the search, not as a failure of ldap_result.
  EXPECT_EQ(result_code(res->msg_next->msg_next), 10);
  ldap_msgfree(res);
}

// LDAP_MSG_ANY hands out one message per call, even when the peer sent all four together. The
// return value is the message's own type, so three entries give 0x64 and the final result gives
// 0x65, which ends the search.
TEST(EngineFaults, OneAtATimeMarksEachMessage) {
  ScriptedPeer peer({step::read_pdu(), step::send(entry(1, 1) + entry(1, 2) + entry(1, 3) + pdu::search_done(1, 0)),
                     step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, present("uid")), 1);
  std::vector<int> types;
  for (int i = 0; i < 4; i++) {
    LDAPMessage *msg = nullptr;
    types.push_back(ldap_result(s.ld, 1, LDAP_MSG_ANY, nullptr, &msg));
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(msg->msg_flags & LDAP_MSGF_SINGLE);
    ldap_msgfree(msg);
  }
  EXPECT_EQ(types, (std::vector<int>{0x64, 0x64, 0x64, 0x65}));
}

// Half an entry can never be completed once the stream ends, so the wait fails with
// LDAP_SERVER_DOWN long before its 10 seconds are over, and the fragment is dropped. The closed
// state then holds for later sends and for later waits on the same ID.
TEST(EngineFaults, CloseInTheMiddleOfAResponse) {
  std::string answer = entry(1, 1);
  ScriptedPeer peer({step::read_pdu(), step::send(answer.substr(0, answer.size() / 2)), step::close()});
  Session s(peer.host_port());
  ASSERT_EQ(send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, present("uid")), 1);
  LDAPMessage *res = nullptr;
  struct timeval enough = tv(10);
  EXPECT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), -1);
  EXPECT_EQ(lderrno(s.ld), LDAP_SERVER_DOWN);
  EXPECT_TRUE(ldap_conn_is_closed(s.conn()));
  EXPECT_EQ(s.conn()->lconn_table->mt_partial, nullptr);  // the half message is gone
  int rc = 0;
  EXPECT_EQ(send_simple_bind(s.ld, kDn, "pw", &rc), -1);
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);
  EXPECT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), -1);  // reads fail at once too
  EXPECT_EQ(lderrno(s.ld), LDAP_SERVER_DOWN);
}

// The result code and message text the peer puts into its notice; both are expected back as the
// session error.
struct NoticeCase {
  int code;
  const char *text;
};

class EngineNotice : public ::testing::TestWithParam<NoticeCase> {};

// The notice answers no request, yet it must end the wait for message 1. The session error is the
// code the server gave, such as 52, and not the general LDAP_SERVER_DOWN, and the connection
// counts as closed although the peer has not closed it.
TEST_P(EngineNotice, EndsTheWaitWithTheServersCodeAndText) {
  ScriptedPeer peer({step::read_pdu(), step::notice_of_disconnection(GetParam().code, GetParam().text),
                     step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  struct timeval enough = tv(10);
  EXPECT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), -1);
  EXPECT_EQ(lderrno(s.ld), GetParam().code);
  EXPECT_EQ(lderror_text(s.ld), GetParam().text);
  EXPECT_TRUE(ldap_conn_is_closed(s.conn()));
}

INSTANTIATE_TEST_SUITE_P(Codes, EngineNotice,
                         ::testing::Values(NoticeCase{2, "protocol error, bye"}, NoticeCase{52, "going down"}));

// Message ID 0 alone must not close the connection; that is for the notice of disconnection. This
// notification has another OID, so the wait goes on and returns the bind response that follows.
TEST(EngineFaults, OtherUnsolicitedNotificationsAreDropped) {
  ScriptedPeer peer({step::read_pdu(), step::send(pdu::extended_response(0, 0, "1.2.3.4.5", "", "hello")),
                     step::bind_response(0), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  struct timeval enough = tv(10);
  ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), LDAP_RES_BIND);
  EXPECT_EQ(result_code(res), 0);
  ldap_msgfree(res);
}

// Only request 1 is outstanding, so the responses for 77 and 300 have no owner. They must neither
// end the wait nor join the chain, which is why its length is checked as well as the ID.
TEST(EngineFaults, ResponsesForUnknownIdsAreDropped) {
  ScriptedPeer peer({step::read_pdu(), step::send(pdu::bind_response(77, 0) + pdu::bind_response(300, 0)),
                     step::bind_response(0), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  struct timeval enough = tv(10);
  ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), LDAP_RES_BIND);
  EXPECT_EQ(res->msg_id, 1);
  EXPECT_EQ(chain_length(res), 1);
  ldap_msgfree(res);
}

// One malformed answer and what it must lead to. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits and underscores.
struct BadBytes {
  const char *what;
  std::string bytes;
  int code;            // the session error of the failed wait
  const char *reason;  // in the trace; empty when none is written
};

class EngineBadPdu : public ::testing::TestWithParam<BadBytes> {};

// A header we refuse fails the read as a broken stream does (81); a whole
// PDU that is no response is a decoding error (84). Either way the wait
// ends at once and the connection is closed for good.
TEST_P(EngineBadPdu, EndsTheWaitAndClosesTheConnection) {
  ScriptedPeer peer({step::read_pdu(), step::send(GetParam().bytes), step::never_answer()});
  Session s(peer.host_port());
  ApiTrace trace;
  // This request gets ID 1, the ID that several of the cases answer with, so they are refused for
  // their contents and not for an unknown ID.
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  struct timeval enough = tv(10);
  EXPECT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &enough, &res), -1);  // not 0: no waiting out the time
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(lderrno(s.ld), GetParam().code);
  if (*GetParam().reason != '\0') {
    EXPECT_EQ(trace.count(GetParam().reason), 1);
  }
  EXPECT_TRUE(ldap_conn_is_closed(s.conn()));
  int rc = 0;
  EXPECT_EQ(send_simple_bind(s.ld, kDn, "pw", &rc), -1);
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);
}

// Lengths are passed to std::string because some of the literals contain a zero byte, where a
// plain C string would end. In the first case the length 0x7FFFFFFE is 2147483646, far above the
// limit of 134217728, so it must be refused from the header alone.
INSTANTIATE_TEST_SUITE_P(
    Bytes, EngineBadPdu,
    ::testing::Values(BadBytes{"huge", std::string("\x30\x84\x7F\xFF\xFF\xFE", 6), LDAP_SERVER_DOWN,
                               "PDU length 2147483646 is above the limit of 134217728 bytes"},
                      BadBytes{"empty", std::string("\x30\x00", 2), LDAP_SERVER_DOWN,
                               "WARNING fber_get_next_nb ber_len at line: 772 is ZERO"},
                      BadBytes{"indefinite", std::string("\x30\x80\x02\x01\x01", 5), LDAP_SERVER_DOWN,
                               "fber_get_next_nb: length with 0 octets refused"},
                      BadBytes{"not_a_sequence", std::string("\x04\x01\x41", 3), LDAP_SERVER_DOWN,
                               "fber_get_next_nb: PDU tag 0x4 is not a sequence"},
                      BadBytes{"no_message_id", std::string("\x30\x03\x04\x01\x41", 5), LDAP_DECODING_ERROR, ""},
                      BadBytes{"negative_message_id", std::string("\x30\x05\x02\x01\xFF\x61\x00", 7),
                               LDAP_DECODING_ERROR, ""},
                      // Protocol ops no server sends: they would never end the wait.
                      BadBytes{"unknown_op", pdu::message(1, pdu::tlv(0x5e, "")), LDAP_DECODING_ERROR,
                               "ldap_get_msg: protocol op 0x5e of message 1 is no response"},
                      BadBytes{"unknown_op_id_0", pdu::message(0, pdu::tlv(0x5e, "")), LDAP_DECODING_ERROR,
                               "protocol op 0x5e of message 0 is no response"},
                      BadBytes{"request_op", pdu::simple_bind_request(1, "cn=x", "pw"), LDAP_DECODING_ERROR,
                               "protocol op 0x60 of message 1 is no response"}),
    [](const auto &p) { return std::string(p.param.what); });

// A response read by the thread that waits for another one reaches its
// owner while the reader goes on waiting.
TEST(EngineFaults, ResponseReadByAnotherThreadReachesItsOwner) {
  // The peer reads both binds, answers the second, and holds the first answer back for 3 seconds.
  // That gap makes the order in which the two waits end clear.
  ScriptedPeer peer({step::read_pdu(), step::read_pdu(), step::send(pdu::bind_response(2, 0)), step::wait(3000ms),
                     step::send(pdu::bind_response(1, 0)), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 2);
  std::atomic<int> order{0};
  int done1 = 0, done2 = 0, type1 = 0, type2 = 0;
  // The order number is taken as soon as ldap_result returns: 1 for the wait that ends first, 2
  // for the other. The results are plain ints, which is fine because they are read only after both
  // threads have been joined.
  auto wait_for = [&](int msgid, int *type, int *done) {
    LDAPMessage *res = nullptr;
    struct timeval enough = tv(20);
    *type = ldap_result(s.ld, msgid, LDAP_MSG_ALL, &enough, &res);
    *done = ++order;
    if (res != nullptr) {
      EXPECT_EQ(res->msg_id, msgid);
    }
    ldap_msgfree(res);
  };
  std::thread first([&] { wait_for(1, &type1, &done1); });
  std::this_thread::sleep_for(100ms);  // let the first waiter become the reader
  std::thread second([&] { wait_for(2, &type2, &done2); });
  second.join();
  first.join();
  EXPECT_EQ(type1, LDAP_RES_BIND);
  EXPECT_EQ(type2, LDAP_RES_BIND);
  EXPECT_EQ(done2, 1);  // not held back until the first response came
  EXPECT_EQ(done1, 2);
}

// A request belongs to the thread that first waits for it, and a time-out does not give it up. A
// wait from a second thread is therefore refused with LDAP_LOCAL_ERROR instead of competing for
// the response.
TEST(EngineFaults, SecondReaderOfTheSameIdIsRefused) {
  ScriptedPeer peer({step::read_pdu(), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  struct timeval zero = tv(0);
  EXPECT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, &zero, &res), 0);  // this thread owns row 1 now
  int other_rc = 0, other_err = 0;
  std::thread other([&] {
    LDAPMessage *r = nullptr;
    struct timeval z = tv(0);
    other_rc = ldap_result(s.ld, 1, LDAP_MSG_ALL, &z, &r);
    // Read inside the thread, because the session error is kept per thread; the main thread would
    // see its own LDAP_TIMEOUT.
    other_err = lderrno(s.ld);
  });
  other.join();
  EXPECT_EQ(other_rc, -1);
  EXPECT_EQ(other_err, LDAP_LOCAL_ERROR);
}

TEST(EngineFaults, ResAnyWithNothingOutstandingReadsNotifications) {
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  ldap_msgfree(res);
  struct timeval brief = tv(0, 50000);
  // With no request left, a wait for any single message is still valid and simply times out.
  // Asking for LDAP_MSG_ALL in the same state is a parameter error, since there is no request
  // whose result could be complete.
  EXPECT_EQ(ldap_result(s.ld, LDAP_RES_ANY, LDAP_MSG_ANY, &brief, &res), 0);
  EXPECT_EQ(lderrno(s.ld), LDAP_TIMEOUT);
  EXPECT_EQ(ldap_result(s.ld, LDAP_RES_ANY, LDAP_MSG_ALL, &brief, &res), -1);
  EXPECT_EQ(lderrno(s.ld), LDAP_PARAM_ERROR);
}

// The bind comes first because the socket must exist before its send buffer can be made smaller.
// The request of over 700000 bytes then meets a small buffer and a peer that pauses 300 ms before
// reading, so the sender has to wait for room and carry on from where it stopped.
TEST(EngineFaults, LargeRequestIsWrittenInSeveralSteps) {
  std::string big(700000, 'v');
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0), step::wait(300ms), step::read_pdu(10s),
                     step::search_done(0), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
  LDAPMessage *res = nullptr;
  ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  ldap_msgfree(res);
  // A small send buffer, so that the request cannot leave in one go.
  int small = 16384;
  ASSERT_EQ(setsockopt(s.conn()->lconn_sb.sb_sd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Started only now, so that the waits counted below belong to the search and not to the bind.
  ApiTrace trace;
  ASSERT_EQ(send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, eq("description", big)), 2);
  EXPECT_GE(trace.count("waitOnSocket entered"), 2);
  struct timeval enough = tv(10);
  ASSERT_EQ(ldap_result(s.ld, 2, LDAP_MSG_ALL, &enough, &res), LDAP_RES_SEARCH_RESULT);
  ldap_msgfree(res);
  auto pdus = peer.pdus(0);
  ASSERT_EQ(pdus.size(), 2u);
  // The value must arrive in one unbroken run; a partial write resumed at the wrong place would
  // repeat or lose bytes.
  EXPECT_NE(pdus[1].bytes.find(big), std::string::npos);
}

// Ending the session closes the socket without sending an unbind request, so the peer sees the
// bind as the only PDU. The inner block ends the session before the peer is asked whether it has
// finished.
TEST(EngineFaults, UnbindClosesWithoutARequest) {
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0), step::expect_close()});
  {
    Session s(peer.host_port());
    ASSERT_EQ(send_simple_bind(s.ld, kDn, "pw"), 1);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.ld, 1, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
    ldap_msgfree(res);
  }
  ASSERT_TRUE(peer.wait_done(1, 5s));
  // The message after the check is evaluated only on failure, when the list has a first element.
  EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
  EXPECT_EQ(peer.pdus(0).size(), 1u);
}

}  // namespace
