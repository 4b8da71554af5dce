// Referral chasing against two and three slapd instances on loopback, and a
// scripted peer for a referred server that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_util.h"
#include "fixture_users.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_request.h"
#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"

namespace {

using namespace dz::engine_test;
using namespace std::chrono_literals;
using dz::test::ScriptedPeer;
using dz::test::SlapdOptions;
using dz::test::SlapdServer;
namespace step = dz::test::step;

// Runs searches and raw requests through a client session and checks which entries, result code
// and text come back once the library has dealt with the referrals. Each fixture test opens its
// own session to the first of three shared slapd servers, or builds scripted peers where a server
// must stay silent, drop the connection or have its input inspected. A chase that succeeds shows
// as entries under the caller's message ID with empty text; one that fails shows as code 0 with
// the URL in the text. The slapd servers outlive the tests, and entries added by a test stay, so
// tests that add referrals come after those whose expected results they would change.
constexpr const char *kBranch = "ou=branch,dc=example,dc=com";
constexpr const char *kRemote = "ou=remote,ou=branch,dc=example,dc=com";
constexpr const char *kSecret = "ou=secret,dc=example,dc=com";
constexpr const char *kLoop = "ou=loop,dc=example,dc=com";
constexpr const char *kDead = "ou=dead,dc=example,dc=com";

// Builds one LDIF record that ends after its last ref line without a blank line. Callers put a
// "\n" between records, since a blank line is what separates them.
std::string referral_ldif(const std::string &dn, const std::string &ou, const std::vector<std::string> &urls) {
  std::string out = "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: " + ou + "\n";
  for (const std::string &u : urls) out += "ref: " + u + "\n";
  return out;
}

// The uid doubles as cn and sn because inetOrgPerson requires both. The DN is built from the same
// uid, so a test can derive the expected DN from uid and parent alone.
std::string person_ldif(const std::string &uid, const std::string &parent) {
  return "dn: uid=" + uid + "," + parent + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
         "\nsn: " + uid + "\n";
}

// A: ou=branch with one local person and a referral to B's ou=remote, a
// referral to a secret branch on B, one looping to B, dead ones.
// B: ou=remote with two persons, ou=secret readable only by the search
// identity, and the loop back to A. C: only a person under ou=remote
// (for a reference that leads on to a third server).
struct Servers {
  // All three servers are members, so they are up before the constructor body runs. That is what
  // lets A's entries name B's URI while B's loop entry names A's.
  SlapdServer b{b_options()};
  SlapdServer a{SlapdOptions{}};
  SlapdServer c{SlapdOptions{}};

  // Closes ou=secret to everyone but the search identity, which makes a successful rebind visible:
  // an anonymous search there finds nothing, a bound one finds hidden1.
  static SlapdOptions b_options() {
    SlapdOptions o;
    o.access_first = {"access to dn.subtree=\"ou=secret,dc=example,dc=com\"\n"
                      "\tby dn.exact=\"cn=search,ou=services,dc=example,dc=com\" read\n"
                      "\tby * none"};
    return o;
  }
  Servers() {
    // A parent has to come before its children in the LDIF, so ou=branch leads. The dead entry
    // carries two URLs so that a test can tell which of them is reported when both fail.
    a.add_ldif("dn: " + std::string(kBranch) + "\nobjectClass: organizationalUnit\nou: branch\n\n" +
               person_ldif("local1", kBranch) + "\n" +
               referral_ldif(kRemote, "remote", {b.uri() + "/" + kRemote}) + "\n" +
               referral_ldif(kSecret, "secret", {b.uri() + "/" + kSecret}) + "\n" +
               referral_ldif(kLoop, "loop", {b.uri() + "/" + kLoop}) + "\n" +
               referral_ldif(kDead, "dead", {"ldap://127.0.0.1:1/" + std::string(kDead),
                                             "ldap://127.0.0.1:2/" + std::string(kDead)}));
    // The same DNs that are referral objects on A are real entries here, so a chased search finds
    // its base. Only ou=loop is a referral on both servers.
    b.add_ldif("dn: " + std::string(kBranch) + "\nobjectClass: organizationalUnit\nou: branch\n\n" +
               "dn: " + kRemote + "\nobjectClass: organizationalUnit\nou: remote\n\n" +
               person_ldif("remote1", kRemote) + "\n" + person_ldif("remote2", kRemote) + "\n" +
               "dn: " + kSecret + "\nobjectClass: organizationalUnit\nou: secret\n\n" +
               person_ldif("hidden1", kSecret) + "\n" + referral_ldif(kLoop, "loop", {a.uri() + "/" + kLoop}));
    // C repeats the DN of ou=remote but holds only third1, so finding third1 proves that the
    // search got as far as C.
    c.add_ldif("dn: " + std::string(kBranch) + "\nobjectClass: organizationalUnit\nou: branch\n\n" +
               "dn: " + kRemote + "\nobjectClass: organizationalUnit\nou: remote\n\n" +
               person_ldif("third1", kRemote));
  }
};

// Built on first use and shared by every test in the process. A test that adds entries must
// therefore do so only once, even when the tests are repeated in one process.
Servers &servers() {
  static Servers *s = new Servers();  // stopped by the process's end
  return *s;
}

class Referrals : public ::testing::Test {
 protected:
  void SetUp() override { ld_ = open(servers().a.host_port()); }
  void TearDown() override {
    if (ld_ != nullptr) {
      EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
    }
  }
  // Returns null when ldap_init fails, which callers must check. The port argument is 0 because
  // the host string brings its own port. Version 3 is set here, so a test that needs version 2 has
  // to call ldap_init itself.
  static LDAP *open(const std::string &host) {
    LDAP *ld = ldap_init(host.c_str(), 0);
    int v3 = LDAP_VERSION3;
    if (ld != nullptr) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    return ld;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void hop_limit(int n) { ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFHOPLIMIT, &n), LDAP_SUCCESS); }

  // The whole result of a search, the DNs of its entries, its result code and text.
  struct Outcome {
    // The value -1 in code means that no search result message was seen. If the chain holds
    // several, code and text are those of the last one, and done_count tells how many there were.
    int type = 0;
    std::vector<std::string> dns;
    std::vector<int> msgids;
    int done_count = 0;
    int code = -1;
    std::string text;
  };
  // Sends one search, waits for the whole chain (ten seconds unless the caller gives a limit) and
  // sorts its messages into an Outcome. Send failures and foreign message IDs are reported here,
  // so tests only look at the contents.
  Outcome search(const std::string &base, const std::string &filter, const struct timeval *wait = nullptr) {
    Outcome o;
    int msgid = -1;
    EXPECT_EQ(ldap_search_ext(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &msgid),
              LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    struct timeval ten = tv(10);
    o.type = ldap_result(ld_, msgid, LDAP_MSG_ALL, wait != nullptr ? const_cast<struct timeval *>(wait) : &ten, &res);
    for (LDAPMessage *m = res; m != nullptr; m = m->msg_next) {
      o.msgids.push_back(m->msg_id);
      if (m->msg_type == LDAP_RES_SEARCH_ENTRY) o.dns.push_back(entry_dn(m));
      if (m->msg_type == LDAP_RES_SEARCH_RESULT) {
        o.done_count++;
        int code = 0;
        char *text = nullptr;
        // The last argument is 0 so that the message stays in the chain: the loop still needs its
        // msg_next, and the chain is freed as a whole at the end.
        ldap_parse_result(ld_, m, &code, nullptr, &text, nullptr, nullptr, 0);
        o.code = code;
        o.text = text != nullptr ? text : "";
        ldap_memfree(text);
      }
    }
    // Entries fetched from a referred server must carry the ID of the caller's own request,
    // whatever ID was used on the other connection.
    for (int id : o.msgids) EXPECT_EQ(id, msgid);
    if (res != nullptr) ldap_msgfree(res);
    return o;
  }
  // Counts the first connection too, so 1 means that no referral connection is open. It walks the
  // session's list directly, so call it only when no other call is running on the session.
  int connections() const {
    int n = 0;
    for (LDAPConn *c = ld_->ld_servers; c != nullptr; c = c->lconn_next) n++;
    return n;
  }
  LDAP *ld_ = nullptr;
};

// An exact string comparison: the DN must be spelled just as the server returns it.
bool has(const std::vector<std::string> &v, const std::string &s) {
  for (const auto &x : v)
    if (x == s) return true;
  return false;
}

TEST_F(Referrals, HopLimitOneFollowsASearchReferenceToTheSecondServer) {
  hop_limit(1);
  // The filter matches local1 on A and remote1 on B but not remote2, so both servers must
  // contribute for the two checks to pass.
  Outcome o = search(kBranch, "(uid=*1)");
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_TRUE(has(o.dns, "uid=local1," + std::string(kBranch)));
  EXPECT_TRUE(has(o.dns, "uid=remote1," + std::string(kRemote)));
  // Only the first server's search-done ends the chain.
  EXPECT_EQ(o.done_count, 1) << o.text;
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "");
}

TEST_F(Referrals, HopLimitZeroListsTheReferenceAsText) {
  hop_limit(0);
  // Adding the empty std::string only turns the constant into a string. The search starts at the
  // referral object itself, whereas the second search below meets it inside the subtree.
  Outcome o = search(kRemote + std::string(), "(uid=*)");
  // The base itself is the referral object: result code 10 on the first server.
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_TRUE(o.dns.empty());
  // The server answered 10, but the caller sees 0 with the URL in the text. With chasing switched
  // off the 10 is handed out instead, as ChasingOffHandsTheReferralOut checks.
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "Referral:\n" + servers().b.uri() + "/" + kRemote + "??sub\n");

  Outcome sub = search(kBranch, "(uid=*1)");
  EXPECT_EQ(sub.dns, std::vector<std::string>{"uid=local1," + std::string(kBranch)});
  // Unlike a followed reference, one left unfollowed adds a second search result message to the
  // chain, and the last one carries the text.
  ASSERT_EQ(sub.done_count, 2);
  EXPECT_EQ(sub.code, 0);
  EXPECT_NE(sub.text.find("\n" + servers().b.uri() + "/" + kRemote), std::string::npos) << sub.text;
  EXPECT_EQ(sub.text.back(), '\n');
}

TEST_F(Referrals, ResultCodeTenFollowedToTheBaseOnTheSecondServer) {
  Outcome o = search(kRemote, "(uid=*)");
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  // These are remote1 and remote2 on B; A holds no entry below this base. The empty text confirms
  // that the referral was followed, not just reported.
  EXPECT_EQ(o.dns.size(), 2u);
  EXPECT_EQ(o.done_count, 1);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "");
}

TEST_F(Referrals, AllUrlsFailingToConnectGiveTheTextWithTheFirstUrl) {
  Outcome o = search(kDead, "(uid=*)");
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_TRUE(o.dns.empty());
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "Referral:\nldap://127.0.0.1:1/" + std::string(kDead) + "??sub\n");
  // A second search on the same session shows that the failed connection attempts left it usable.
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_search_s(ld_, kDead, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res), LDAP_SUCCESS);
  ldap_msgfree(res);
}

TEST_F(Referrals, SessionWithoutSslSkipsAnLdapsUrl) {
  // A referral object added here alone: ldaps to the second server's plain port.
  static bool added = false;
  std::string dn = "ou=secure,dc=example,dc=com";
  std::string url = "ldaps://" + servers().b.host_port() + "/" + kRemote;
  // Adding the same DN twice would fail on the long-lived server, so a static flag outside the
  // fixture object guards it.
  if (!added) servers().a.add_ldif(referral_ldif(dn, "secure", {url}));
  added = true;
  Outcome o = search(dn, "(uid=*)");
  EXPECT_TRUE(o.dns.empty());
  EXPECT_EQ(o.text, "Referral:\n" + url + "??sub\n");
  EXPECT_EQ(connections(), 1);  // nothing was opened for it
}

TEST_F(Referrals, UnresolvableReferenceLeavesTheSearchWorking) {
  static bool added = false;
  std::string dn = "ou=unknown,ou=branch,dc=example,dc=com";
  // The top-level domain "invalid" is reserved and never resolves, so the failure does not depend
  // on the network.
  std::string url = "ldap://no-such-host.invalid/" + dn;
  if (!added) servers().a.add_ldif(referral_ldif(dn, "unknown", {url}));
  added = true;
  // The filter does not hold back references: the server returns those below the base in any case,
  // so the unresolvable one is met although only local1 matches.
  Outcome o = search(kBranch, "(uid=local1)");
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.dns, std::vector<std::string>{"uid=local1," + std::string(kBranch)});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.text.find(url + "??sub\n"), std::string::npos) << o.text;
}

TEST_F(Referrals, ChasingOffHandsTheReferralOut) {
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
  Outcome o = search(kRemote, "(uid=*)");
  EXPECT_EQ(o.code, LDAP_REFERRAL);
  EXPECT_TRUE(o.dns.empty());
}

// The rebind procedure is asked for the identity and then told to free it.
std::vector<int> g_rebind_calls;
// With freeit 0 it hands out heap copies; with freeit 1 it gets them back and frees them. The
// strings must come from strdup to match the free here. Each call is logged so that a test can
// check the pairing.
int rebind_as_search(LDAP *, char **dn, char **pw, int *method, int freeit) {
  g_rebind_calls.push_back(freeit);
  if (freeit) {
    free(*dn);
    free(*pw);
    return LDAP_SUCCESS;
  }
  *dn = strdup(dz::test::users::search.dn);
  *pw = strdup(dz::test::users::search.password);
  *method = LDAP_AUTH_SIMPLE;
  return LDAP_SUCCESS;
}

TEST_F(Referrals, RebindIdentityReachesTheSecondServer) {
  Outcome anon = search(kSecret, "(uid=hidden1)");
  EXPECT_TRUE(anon.dns.empty());  // no rebind procedure: sent without a bind

  // The log is global and other tests also install this procedure, so it is emptied before the
  // calls that count.
  g_rebind_calls.clear();
  ldap_set_rebind_proc(ld_, rebind_as_search);
  Outcome o = search(kSecret, "(uid=hidden1)");
  EXPECT_EQ(o.dns, std::vector<std::string>{"uid=hidden1," + std::string(kSecret)});
  EXPECT_EQ(o.code, 0);
  // One request for the identity followed by one release, in that order: a missing 1 would mean
  // that the copies were never given back.
  EXPECT_EQ(g_rebind_calls, (std::vector<int>{0, 1}));
}

// Fails without setting dn or pw, so there is no identity to bind with and the chase has to stop.
int rebind_refused(LDAP *, char **, char **, int *, int) { return LDAP_INVALID_CREDENTIALS; }

TEST_F(Referrals, RebindFailureIsRecordedAsText) {
  ldap_set_rebind_proc(ld_, rebind_refused);
  Outcome o = search(kRemote, "(uid=*)");
  EXPECT_TRUE(o.dns.empty());
  EXPECT_EQ(o.text, "Referral:\n" + servers().b.uri() + "/" + kRemote + "??sub\n");
}

TEST_F(Referrals, LoopBetweenTwoServersEndsAtTheHopLimit) {
  // Limit 4 allows A to B, B to A, A to B and B to A. The referral A then gives would be the fifth
  // hop, so its URL ends up in the text.
  hop_limit(4);
  Outcome o = search(kLoop, "(uid=*)");
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_TRUE(o.dns.empty());
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text.rfind("Referral:\n", 0), 0u) << o.text;
  // One connection to each server beyond the first, reused at every hop.
  EXPECT_LE(connections(), 3);
  // Running the search again must give the same text, so hops counted for the first search do not
  // carry over to the second.
  Outcome again = search(kLoop, "(uid=*)");
  EXPECT_EQ(again.text, o.text);
  EXPECT_LE(connections(), 3);
}

TEST_F(Referrals, BindResponseIsNotChased) {
  // The message ID can be fixed at 1 because the bind is the first request on a new session.
  std::string answer = dz::test::pdu::ldap_result(1, 0x61, LDAP_REFERRAL, "", "", {"ldap://127.0.0.1:1/"});
  ScriptedPeer peer({step::read_pdu(), step::send(answer), step::never_answer()});
  LDAP *ld = open(peer.host_port());
  ASSERT_NE(ld, nullptr);
  // The referral code comes back as it is. For a search, an unreachable URL like this one would
  // have been turned into code 0 with text.
  EXPECT_EQ(ldap_simple_bind_s(ld, "cn=x", "pw"), LDAP_REFERRAL);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

// The first server refers to a second that takes the request and never
// answers: the caller's wait ends the whole read.
TEST_F(Referrals, SilentReferredServerEndsWithinTheCallersWait) {
  ScriptedPeer silent({step::read_pdu(), step::never_answer()});
  std::string ref = dz::test::pdu::search_reference(1, {silent.uri() + "/dc=example,dc=com??sub"});
  ScriptedPeer first({step::read_pdu(), step::send(ref), step::never_answer()});
  LDAP *ld = open(first.host_port());
  ASSERT_NE(ld, nullptr);
  int msgid = -1;
  ASSERT_EQ(ldap_search_ext(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=*)", nullptr, 0, nullptr, nullptr,
                            nullptr, 0, &msgid),
            LDAP_SUCCESS);
  LDAPMessage *res = nullptr;
  struct timeval wait = tv(1, 500000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, &wait, &res), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // Allows 100 ms of slack below the 1.5 s wait; a return well before that would mean that the
  // wait was cut short.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  // The first server never sends a search result either, so the time-out alone proves nothing.
  // This check shows that the referral was really followed.
  EXPECT_TRUE(silent.wait_for_connections(1, 1s));
  if (res != nullptr) ldap_msgfree(res);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

// A referred server that drops the connection during the rebind is tried
// once more on a new connection; then the URL is reported.
TEST_F(Referrals, RebindThatLosesTheServerIsTriedTwice) {
  ScriptedPeer dropping({step::read_pdu(), step::close()});
  // Declared before the first peer because that peer's handler refers to it and must not outlive
  // it.
  std::string url = dropping.uri() + "/dc=example,dc=com";
  ScriptedPeer first({step::read_pdu(),
                      step::reply([&](const dz::test::PeerContext &ctx) {
                        return dz::test::pdu::search_done(ctx.last_message_id, LDAP_REFERRAL, "", "", {url});
                      }),
                      step::never_answer()});
  LDAP *ld = open(first.host_port());
  ASSERT_NE(ld, nullptr);
  ldap_set_rebind_proc(ld, rebind_as_search);
  LDAPMessage *res = nullptr;
  struct timeval wait = tv(10);
  ASSERT_EQ(ldap_search_st(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=*)", nullptr, 0, &wait, &res),
            LDAP_SUCCESS);
  char *text = nullptr;
  int code = -1;
  // The last argument is 1, so this call also frees res; it must not be used or freed afterwards.
  ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, &text, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::string(text != nullptr ? text : ""), "Referral:\n" + url + "\n");
  ldap_memfree(text);
  // The peer works on its own time, so the test waits for both connections to be finished before
  // it counts them.
  EXPECT_TRUE(dropping.wait_done(2, 5s));
  EXPECT_EQ(dropping.connections(), 2u);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

// Sends a request whose PDU is `op` (and `controls`, the content of the
// [0] element) as given; its message ID, or -1.
int send_raw(LDAP *ld, uint8_t type, const std::string &op, const std::string &controls) {
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return -1;
  LDAPMessage *req = nullptr;
  int msgid = -1;
  if (ldap_request_start(ld, "referral_test", &req) == LDAP_SUCCESS) {
    // The message ID is part of the encoded bytes, so the message can be built only after
    // ldap_request_start has assigned it.
    std::string bytes = dz::test::pdu::message(req->msg_id, op, controls);
    BerElement *ber = ldap_alloc_ber(ld, 0);
    fber_write(ber, bytes.data(), static_cast<ber_len_t>(bytes.size()));
    // Copied before sending, so that req need not be touched after it has been handed over.
    msgid = req->msg_id;
    if (ldap_request_send(ld, req, type, ber, nullptr) != LDAP_SUCCESS) msgid = -1;
  }
  ldap_end_operation(ld);
  return msgid;
}

// Works on raw PDUs as well, since std::string::find does not stop at zero bytes.
bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Every request type that can be chased reaches the referred server with
// the URL's DN, the rest of its body byte for byte, its other controls and
// without a paged-results control; the answer comes back under the
// caller's message ID.
TEST_F(Referrals, EveryRequestTypeIsReencodedForTheReferredServer) {
  namespace pdu = dz::test::pdu;
  // Neither DN occurs inside the other, nor in the request bodies below, so finding the new one
  // and not the old one proves the replacement.
  const std::string old_dn = "cn=old,dc=example,dc=com";
  const std::string new_dn = "cn=new,dc=example,dc=com";
  const std::string changes = pdu::sequence(pdu::sequence(pdu::enumerated(2) +
                                                          pdu::sequence(pdu::octets("sn") +
                                                                        pdu::sequence(pdu::octets("x"), 0x31))));
  const std::string attrs = pdu::sequence(pdu::sequence(pdu::octets("cn") + pdu::sequence(pdu::octets("new"), 0x31)));
  const std::string ava = pdu::sequence(pdu::octets("cn") + pdu::octets("new"));
  const std::string moddn_rest = pdu::octets("cn=newer") + pdu::tlv(0x01, std::string(1, '\xff')) +
                                 pdu::octets("ou=else,dc=example,dc=com", 0x80);
  // The paged-results control, which must be dropped on the way, is sent ahead of another that
  // must survive, so the test also shows that removing one leaves its neighbour in place.
  const std::string paged = pdu::sequence(pdu::octets("1.2.840.113556.1.4.319") +
                                          pdu::octets(pdu::sequence(pdu::integer(10) + pdu::octets(""))));
  const std::string other = pdu::sequence(pdu::octets("1.3.6.1.4.1.4203.1.10.2"));
  // op_for_old is the full operation sent to the first server, and body is the part that must turn
  // up unchanged at the second. Delete has only a DN, so its body is empty and that check passes
  // trivially. The response tag is listed because it is not always the request tag plus one:
  // delete goes from 0x4A to 0x6B.
  struct Case {
    const char *name;
    uint8_t type;
    std::string op_for_old;
    std::string body;
    uint8_t response;
  } cases[] = {
      {"modify", 0x66, pdu::tlv(0x66, pdu::octets(old_dn) + changes), changes, 0x67},
      {"add", 0x68, pdu::tlv(0x68, pdu::octets(old_dn) + attrs), attrs, 0x69},
      {"delete", 0x4A, pdu::octets(old_dn, 0x4A), "", 0x6B},
      {"modify DN", 0x6C, pdu::tlv(0x6C, pdu::octets(old_dn) + moddn_rest), pdu::octets("ou=else,dc=example,dc=com", 0x80),
       0x6D},
      {"compare", 0x6E, pdu::tlv(0x6E, pdu::octets(old_dn) + ava), ava, 0x6F},
  };
  for (const Case &c : cases) {
    // The second peer has to exist first because its port goes into the URL that the first one
    // sends. Both are new for each case, so recorded PDUs cannot mix.
    ScriptedPeer second({step::read_pdu(),
                         step::reply([&](const dz::test::PeerContext &ctx) {
                           return pdu::ldap_result(ctx.last_message_id, c.response, 0);
                         }),
                         step::never_answer()});
    std::string url = second.uri() + "/" + new_dn;
    ScriptedPeer first({step::read_pdu(),
                        step::reply([&](const dz::test::PeerContext &ctx) {
                          return pdu::ldap_result(ctx.last_message_id, c.response, LDAP_REFERRAL, "", "", {url});
                        }),
                        step::never_answer()});
    LDAP *ld = open(first.host_port());
    ASSERT_NE(ld, nullptr);
    int msgid = send_raw(ld, c.type, c.op_for_old, paged + other);
    ASSERT_GT(msgid, 0) << c.name;
    LDAPMessage *res = nullptr;
    struct timeval wait = tv(10);
    EXPECT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, &wait, &res), c.response) << c.name;
    if (res != nullptr) {
      EXPECT_EQ(res->msg_id, msgid) << c.name;
      // Code 0 alone would also fit a referral that was only reported as text; the PDU recorded by
      // the second peer shows that the request arrived there.
      EXPECT_EQ(result_code(res), 0) << c.name;
      ldap_msgfree(res);
    }
    std::vector<dz::test::PeerPdu> got = second.pdus(0);
    // Exactly one PDU: with version 3 and no rebind procedure, no bind goes ahead of the request.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].op_tag, c.type) << c.name;
    EXPECT_TRUE(contains(got[0].bytes, new_dn)) << c.name;
    EXPECT_FALSE(contains(got[0].bytes, old_dn)) << c.name;
    EXPECT_TRUE(contains(got[0].bytes, c.body)) << c.name;
    EXPECT_TRUE(contains(got[0].bytes, "1.3.6.1.4.1.4203.1.10.2")) << c.name;
    EXPECT_FALSE(contains(got[0].bytes, "1.2.840.113556.1.4.319")) << c.name;
    // For modify DN, body holds only the new superior, so the new RDN is checked separately.
    if (c.type == 0x6C) {
      EXPECT_TRUE(contains(got[0].bytes, "cn=newer")) << c.name;
    }
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  }
}

// A request that cannot be re-encoded (an extended one) is not followed:
// its URL is reported in a result of the extended response's type.
TEST_F(Referrals, ExtendedRequestIsNotFollowed) {
  namespace pdu = dz::test::pdu;
  std::string url = "ldap://127.0.0.1:1/dc=example,dc=com";
  ScriptedPeer first({step::read_pdu(),
                      step::reply([&](const dz::test::PeerContext &ctx) {
                        return pdu::ldap_result(ctx.last_message_id, 0x78, LDAP_REFERRAL, "", "", {url});
                      }),
                      step::never_answer()});
  LDAP *ld = open(first.host_port());
  ASSERT_NE(ld, nullptr);
  int msgid = send_raw(ld, 0x77, pdu::tlv(0x77, pdu::octets("1.3.6.1.4.1.4203.1.11.3", 0x80)), "");
  ASSERT_GT(msgid, 0);
  LDAPMessage *res = nullptr;
  struct timeval wait = tv(10);
  // The result has the extended response's type, not that of a search, so a caller waiting for
  // that type still recognises it.
  ASSERT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, &wait, &res), 0x78);
  char *text = nullptr;
  int code = -1;
  ASSERT_EQ(ldap_parse_result(ld, res, &code, nullptr, &text, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::string(text != nullptr ? text : ""), "Referral:\n" + url + "\n");
  ldap_memfree(text);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

// Version 2: the server's error text lists the URLs after "Referral:"; the
// referred server gets an anonymous bind first.
TEST_F(Referrals, VersionTwoReferralTextIsFollowed) {
  namespace pdu = dz::test::pdu;
  ScriptedPeer second({step::read_pdu(), step::bind_response(0), step::read_pdu(),
                       step::reply([](const dz::test::PeerContext &ctx) {
                         return pdu::search_entry(ctx.last_message_id, "uid=v2,dc=example,dc=com", {}) +
                                pdu::search_done(ctx.last_message_id, 0);
                       }),
                       step::never_answer()});
  std::string text = "Referral:\n" + second.uri() + "/dc=example,dc=com\n";
  // Version 2 has no referral result code, so the URLs travel in the error text of a
  // partial-results answer.
  ScriptedPeer v2({step::read_pdu(), step::search_done(LDAP_PARTIAL_RESULTS, text), step::never_answer()});
  // Calls ldap_init directly because open() would select version 3.
  LDAP *ld = ldap_init(v2.host_port().c_str(), 0);
  ASSERT_NE(ld, nullptr);
  int v = LDAP_VERSION2;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v), LDAP_SUCCESS);
  LDAPMessage *res = nullptr;
  struct timeval wait = tv(10);
  EXPECT_EQ(ldap_search_st(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=*)", nullptr, 0, &wait, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  std::vector<dz::test::PeerPdu> got = second.pdus(0);
  // Guards the two index accesses below. More than two PDUs are accepted, since the session has
  // already been closed and an unbind request may have been recorded as well.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].op_tag, 0x60);  // the bind came first
  EXPECT_EQ(got[1].op_tag, 0x63);
}

// A reference from the second server leads on to a third.
TEST_F(Referrals, ChainOverThreeServers) {
  static bool added = false;
  std::string dn = "ou=onward,ou=remote,ou=branch,dc=example,dc=com";
  // The reference sits below ou=remote on B but points to ou=remote on C, so the search continues
  // under the URL's DN, not the DN of the referral object.
  if (!added) servers().b.add_ldif(referral_ldif(dn, "onward", {servers().c.uri() + "/" + kRemote}));
  added = true;
  hop_limit(2);
  Outcome o = search(kRemote, "(uid=third1)");
  EXPECT_EQ(o.dns, std::vector<std::string>{"uid=third1," + std::string(kRemote)});
  EXPECT_EQ(o.code, 0);
  // Limit 2 covers A to B and B to C. With 1 the chase stops at B, and C's URL is reported in the
  // text instead of third1.
  hop_limit(1);
  Outcome short_of = search(kRemote, "(uid=third1)");
  EXPECT_TRUE(short_of.dns.empty());
  EXPECT_NE(short_of.text.find(servers().c.uri()), std::string::npos) << short_of.text;
}

// Eight threads search through referrals on one session at once.
TEST_F(Referrals, EightThreadsChaseOnOneSession) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        LDAPMessage *res = nullptr;
        struct timeval wait = tv(20);
        // The count stays 2 even when ou=onward leads the chase on to C, because its only person,
        // third1, does not match the filter.
        if (ldap_search_st(ld_, kRemote, LDAP_SCOPE_SUBTREE, "(uid=remote*)", nullptr, 0, &wait, &res) == LDAP_SUCCESS &&
            ldap_count_entries(ld_, res) == 2)
          good++;
        ldap_msgfree(res);
      }
    });
  for (auto &th : threads) th.join();
  // Eight threads with five searches each make 40; a single lost or misdelivered answer lowers the
  // count.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
