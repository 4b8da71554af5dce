// The engine against a real slapd: binds and searches, synchronously and
// asynchronously, one response at a time or whole results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine_util.h"
#include "fixture_users.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_message.h"
#include "slapd_fixture.h"

namespace users = dz::test::users;
using namespace dz::engine_test;
using dz::test::SlapdServer;

namespace {

// The tests send binds and searches to a running slapd, collect the answers with ldap_result and
// check message type, ID, chain and error code. SetUp only makes the session handle; the socket
// opens with the first request. Each test gets its own handle from the shared server, so a bind or
// option set in one test does not reach the next, and TearDown unbinds it. EngineBulk keeps the
// same teardown and bind helper but points SetUp at the server holding the large directory.
class EngineSlapd : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init(SlapdServer::shared().host_port().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, so the handle can be
    // null here.
    if (ld_ != nullptr) {
      EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
    }
  }
  // Sends a simple bind and blocks until its response is in. Returns the server's result code, or
  // -1 when the send failed or something other than a bind response came back.
  int bind(const std::string &dn, const std::string &pw) {
    int msgid = send_simple_bind(ld_, dn, pw);
    if (msgid < 0) return -1;
    LDAPMessage *res = nullptr;
    int type = ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &res);
    int code = type == LDAP_RES_BIND ? result_code(res) : -1;
    ldap_msgfree(res);
    return code;
  }
  LDAP *ld_ = nullptr;
};

TEST_F(EngineSlapd, FirstRequestOpensTheConnection) {
  // ld_defconn already exists after ldap_init, but it is not connected until bind() sends the
  // first request.
  EXPECT_FALSE(ldap_conn_is_connected(ld_->ld_defconn));
  EXPECT_EQ(bind(users::search.dn, users::search.password), LDAP_SUCCESS);
  EXPECT_TRUE(ldap_conn_is_connected(ld_->ld_defconn));
  EXPECT_STREQ(ld_->ld_defconn->lconn_peer_host, "127.0.0.1");
}

TEST_F(EngineSlapd, BindOutcomes) {
  EXPECT_EQ(bind(users::alice.dn, users::alice.password), LDAP_SUCCESS);
  // 49 is invalidCredentials in LDAP. The binds that follow use the same session, so a refused
  // bind must leave the connection usable.
  EXPECT_EQ(bind(users::alice.dn, "wrong"), 49);
  EXPECT_EQ(bind(users::bob.dn, users::bob.password), LDAP_SUCCESS);
  EXPECT_EQ(bind("", ""), LDAP_SUCCESS);  // anonymous
}

TEST_F(EngineSlapd, SearchWholeResult) {
  LDAPMessage *res = search_all(ld_, dz::test::kPeopleBase, LDAP_SCOPE_SUBTREE, eq("uid", "alice"));
  ASSERT_NE(res, nullptr);
  // One matching entry plus the final search result make a chain of two, which is why msg_next can
  // be read below.
  EXPECT_EQ(chain_length(res), 2);
  EXPECT_EQ(res->msg_type, static_cast<uint32_t>(LDAP_RES_SEARCH_ENTRY));
  EXPECT_EQ(entry_dn(res), users::alice.dn);
  EXPECT_EQ(result_code(res->msg_next), LDAP_SUCCESS);
  // Everything was handed out: the same ID cannot be read again.
  LDAPMessage *again = nullptr;
  // This has to run before res is freed, since it reads msg_id from it. An ID whose result was
  // already collected gives LDAP_LOCAL_ERROR, while ResultForUnknownIds expects LDAP_PARAM_ERROR
  // for IDs with no request behind them.
  EXPECT_EQ(ldap_result(ld_, res->msg_id, LDAP_MSG_ALL, nullptr, &again), -1);
  EXPECT_EQ(lderrno(ld_), LDAP_LOCAL_ERROR);
  EXPECT_EQ(again, nullptr);
  // The chain starts with an entry, yet the return value is the type of its last message.
  EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
}

TEST_F(EngineSlapd, SearchOneAtATime) {
  int msgid = send_search(ld_, dz::test::kPeopleBase, LDAP_SCOPE_ONELEVEL, present("objectClass"), {"uid"});
  ASSERT_GT(msgid, 0);
  std::set<std::string> dns;
  int type = 0;
  // The cap turns a stream that never delivers its final result into a failure of the type check
  // after the loop instead of an endless test.
  for (int i = 0; i < 1000 && type != LDAP_RES_SEARCH_RESULT; i++) {
    LDAPMessage *msg = nullptr;
    type = ldap_result(ld_, msgid, LDAP_MSG_ANY, nullptr, &msg);
    ASSERT_GT(type, 0);
    EXPECT_TRUE(msg->msg_flags & LDAP_MSGF_SINGLE);
    EXPECT_EQ(msg->msg_id, msgid);
    if (type == LDAP_RES_SEARCH_ENTRY) dns.insert(entry_dn(msg));
    ldap_msgfree(msg);
  }
  EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
  // The expected count comes from a separate search of the same base and scope. Asking for
  // attribute 1.1 means no attributes, so the output is little more than the DN lines.
  auto ref = SlapdServer::shared().search(dz::test::kPeopleBase, "(objectClass=*)", {"1.1"}, "one");
  ASSERT_TRUE(ref.ok()) << ref.output;
  size_t expected = 0;
  // Steps from line start to line start and counts those beginning with "dn:". For "dn: a\n\ndn:
  // b" pos goes 0, 6, 7 and then to the end, giving 2; a last line without a newline still counts.
  for (size_t pos = 0; pos < ref.output.size();) {
    if (ref.output.compare(pos, 3, "dn:") == 0) expected++;
    size_t nl = ref.output.find('\n', pos);
    pos = nl == std::string::npos ? ref.output.size() : nl + 1;
  }
  // The floor of ten keeps the comparison with the reference from passing when both sides are
  // empty or nearly so.
  EXPECT_GE(dns.size(), 10u);
  EXPECT_EQ(dns.count(users::dana.dn), 1u);
  EXPECT_EQ(dns.size(), expected);
}

TEST_F(EngineSlapd, ManyOutstandingRequestsCollectedWithResAny) {
  // The suffix's referral back to ou=people would find each user twice.
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
  std::set<int> pending;
  const char *uids[] = {"alice", "bob", "carol", "dana", "nobody-such"};
  for (const char *uid : uids) {
    int msgid = send_search(ld_, dz::test::kSuffix, LDAP_SCOPE_SUBTREE, eq("uid", uid));
    ASSERT_GT(msgid, 0);
    pending.insert(msgid);
  }
  int found = 0;
  // Each pass either removes one ID from pending or aborts the test, so five requests need five
  // passes and the cap of 20 is only a backstop.
  for (int i = 0; i < 20 && !pending.empty(); i++) {
    LDAPMessage *res = nullptr;
    struct timeval limit = tv(10);
    int type = ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, &limit, &res);
    ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
    // An erase count of 1 shows that the result belongs to a request still waiting; an ID
    // delivered twice or never sent would give 0.
    ASSERT_EQ(pending.erase(res->msg_id), 1u) << res->msg_id;
    found += chain_entries(res);
    ldap_msgfree(res);
  }
  EXPECT_TRUE(pending.empty());
  // Four of the five uids exist. The search for nobody-such still delivers a final result, which
  // clears its ID but adds no entry: 1+1+1+1+0.
  EXPECT_EQ(found, 4);
}

TEST_F(EngineSlapd, PollReturnsAtOnceAndLaterCallsDeliver) {
  int msgid = send_search(ld_, dz::test::kSuffix, LDAP_SCOPE_SUBTREE, eq("uid", "carol"));
  ASSERT_GT(msgid, 0);
  LDAPMessage *res = nullptr;
  int type = 0;
  // With a zero timeout ldap_result returns 0 while the result is incomplete. The one-millisecond
  // sleeps give slapd at least five seconds over 5000 rounds; a negative type ends the loop at
  // once and fails the assertion below.
  for (int i = 0; i < 5000 && type == 0; i++) {
    struct timeval zero = tv(0);
    type = ldap_result(ld_, msgid, LDAP_MSG_ALL, &zero, &res);
    if (type == 0) {
      EXPECT_EQ(lderrno(ld_), LDAP_TIMEOUT);
      usleep(1000);
    }
  }
  ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(entry_dn(res), users::carol.dn);
  ldap_msgfree(res);
}

TEST_F(EngineSlapd, BinaryValuesArriveIntact) {
  LDAPMessage *res = search_all(ld_, users::dana.dn, LDAP_SCOPE_BASE, present("objectClass"));
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(chain_entries(res), 1);
  // jpegPhoto holds each byte value once.
  BerElement view;
  ASSERT_TRUE(ldap_msg_view(res, &view));
  // Copied by pointer range rather than as a C string, because the encoded message contains zero
  // bytes.
  std::string bytes(view.ber_ptr, view.ber_end);
  std::string all(256, '\0');
  // Builds the run 0x00 to 0xff in order. Finding it unbroken in the message shows that no byte
  // value was dropped, changed or treated as a terminator.
  for (int i = 0; i < 256; i++) all[static_cast<size_t>(i)] = static_cast<char>(i);
  EXPECT_NE(bytes.find(all), std::string::npos);
  ldap_msgfree(res);
}

TEST_F(EngineSlapd, ResultForUnknownIds) {
  // A non-null start value makes the later null check prove that ldap_result clears the output on
  // failure.
  LDAPMessage *res = reinterpret_cast<LDAPMessage *>(0x1);
  // The null timeout means wait without limit, so these calls must be refused before any waiting
  // or the test would hang.
  EXPECT_EQ(ldap_result(ld_, 100000, LDAP_MSG_ALL, nullptr, &res), -1);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(lderrno(ld_), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_result(ld_, 5, LDAP_MSG_ALL, nullptr, &res), -1);  // no request in the row
  EXPECT_EQ(lderrno(ld_), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_result(ld_, -2, LDAP_MSG_ALL, nullptr, &res), -1);
  EXPECT_EQ(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &res), -1);  // nothing outstanding
  EXPECT_EQ(lderrno(ld_), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_result(ld_, 1, LDAP_MSG_ALL, nullptr, nullptr), -1);
  EXPECT_EQ(ldap_result(nullptr, 1, LDAP_MSG_ALL, nullptr, &res), -1);
}

class EngineBulk : public EngineSlapd {
 protected:
  void SetUp() override {
    ld_ = ldap_init(SlapdServer::shared_bulk().host_port().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
  }
};

TEST_F(EngineBulk, TwentyThousandEntriesInOneResult) {
  // The bind matters: SizeLimitForAnonymous shows the same search being cut short without it.
  ASSERT_EQ(bind(users::search.dn, users::search.password), LDAP_SUCCESS);
  LDAPMessage *res = search_all(ld_, dz::test::kBulkBase, LDAP_SCOPE_ONELEVEL, present("objectClass"));
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(chain_entries(res), dz::test::kBulkEntries);
  EXPECT_EQ(result_code(ldap_chain_last(res)), LDAP_SUCCESS);
  ldap_msgfree(res);
}

TEST_F(EngineBulk, SizeLimitForAnonymous) {
  LDAPMessage *res = search_all(ld_, dz::test::kBulkBase, LDAP_SCOPE_ONELEVEL, present("objectClass"));
  ASSERT_NE(res, nullptr);
  // 4 is sizeLimitExceeded. The search still hands back a chain, and the code sits in its last
  // message, after whatever entries were sent.
  EXPECT_EQ(result_code(ldap_chain_last(res)), 4);
  ldap_msgfree(res);
}

}  // namespace
