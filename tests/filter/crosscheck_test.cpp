// Our filter encoder against OpenLDAP's: ldapsearch sends each filter to a
// scripted peer, which records the request; the Filter elements must match.
#include <gtest/gtest.h>

#include <string>

#include "ber_canon.h"
#include "didizuvo/lber.h"
#include "ldap_pdu.h"
#include "libldap/ldap_filter.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"
#include "test_process.h"

namespace {

using namespace dz::test;

// Answers whatever ldapsearch sends first (a bind or the search) and the
// search; the unbind gets no answer.
ScriptedPeer::Script answer_search() {
  // The reply is chosen by the tag of the request just read, not by its position, so one lambda
  // serves every round. Any tag other than a bind or a search yields an empty string.
  auto answer = [](const PeerContext& c) -> std::string {
    if (c.last_op_tag == pdu::kBindRequest) return pdu::bind_response(c.last_message_id, 0);
    if (c.last_op_tag == pdu::kSearchRequest) return pdu::search_done(c.last_message_id, 0);
    return "";
  };
  // Three read and reply pairs cover bind, search and unbind in turn. If the search comes first,
  // the second pair meets the unbind.
  return {step::read_pdu(), step::reply(answer), step::read_pdu(), step::reply(answer),
          step::read_pdu(1000ms), step::reply(answer)};
}

// Gives nothing when put_filter or fber_flatten fails, or when canonical cannot split the bytes
// into whole elements.
std::optional<std::string> ours(const std::string& filter) {
  BerElement* ber = fber_alloc();
  std::optional<std::string> out;
  if (put_filter(ber, filter.c_str(), 1) == 0) {
    struct berval* bv = nullptr;
    // The view borrows bv's bytes, while canonical builds its own string, so the result outlives
    // ber_free_berval below.
    if (fber_flatten(ber, &bv) == 0) out = ber::canonical(std::string_view(bv->bv_val, bv->bv_len));
    ber_free_berval(bv);
  }
  fber_free(ber);
  return out;
}

TEST(FilterCrosscheck, SameEncodingAsOpenLdap) {
  const std::string filters[] = {
      "(cn=abc def)",
      "(objectClass=*)",
      "(cn=a*)",
      "(cn=*a)",
      "(cn=*a*b*)",
      "(cn=a*b*c)",
      "(cn=a\\2ab)",
      "(cn=\\28x\\29*)",
      "(uid=back\\5cslash)",
      "(cn=J\xc3\xbcrgen*)",
      "(uidNumber>=100)",
      "(uidNumber<=100)",
      "(cn~=alise)",
      "(&(objectClass=person)(uid=abc))",
      "(|(a=1)(b=2)(c=*))",
      "(&(a=1)(!(b=2)))",
      "(!(&(a=*)(b=x*y)))",
      "(&)",
      "(|)",
      "(cn:dn:2.5.13.5:=abc)",
      "(cn:dn:=abc)",
      "(:dn:caseIgnoreMatch:=a\\29b)",
      "(cn:=Betty)",
      "(cn;lang-de:=x)",
      "(cn:caseExactMatch:=abc)",
      "(sn:dn:2.4.6.8.10:=Barney Rubble)",
      "(:1.2.3:=Wilma Flintstone)",
      "(|(cn:=a\\2ab)(!(o:dn:=Ace)))",
  };
  ScriptedPeer peer([](size_t) { return answer_search(); });
  // Each ldapsearch run is expected to make one connection. For the first filter the test waits
  // for a count of 1 and then reads the PDUs at index 0.
  size_t connection = 0;
  for (const std::string& f : filters) {
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-H", peer.uri(), "-b", "dc=example,dc=com", f};
    SpawnOptions opts;
    opts.env = tool_environment(false);
    CommandResult r = run_command(argv, 20000ms, opts);
    // A fatal check, because a run without its connection would pair later filters with the wrong
    // recordings.
    ASSERT_FALSE(r.timed_out) << f;
    ASSERT_TRUE(peer.wait_done(connection + 1, 10s)) << f;
    std::optional<std::string> theirs;
    for (const PeerPdu& p : peer.pdus(connection))
      if (p.op_tag == pdu::kSearchRequest) theirs = ber::search_filter(p.bytes);
    ++connection;
    ASSERT_TRUE(theirs.has_value()) << f << ": no search request; ldapsearch said " << r.output;
    auto mine = ours(f);
    ASSERT_TRUE(mine.has_value()) << f;
    // Both sides went through canonical, so differing length forms do not count. A mismatch does
    // not stop the remaining filters.
    EXPECT_EQ(ber::hex(*mine), ber::hex(*theirs)) << f;
  }
}

}  // namespace
