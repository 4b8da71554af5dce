// The length-keeping entry walk (ldap_get_dn_ber, ldap_get_attribute_ber):
// entries from slapd read the same as through the C-string calls, and
// entries a scripted peer sends (NUL bytes, empty lists, cut and hostile
// elements) read as sent or fail with a decoding error, never beyond the
// attribute or the entry.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "didizuvo/ldap.h"
#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "search_support.h"

namespace {

using namespace dz::test;
using namespace std::chrono_literals;

using Values = std::vector<std::string>;
using Attribute = std::pair<std::string, Values>;

// Walks search entries with the length-keeping calls and compares DN, attributes and final code
// with what was sent. For scripted cases, attribute and entry_pdu build the bytes, serve delivers
// them through a ScriptedPeer and a real search, and walk_entry reads them into a Walk. The slapd
// test compares the same walk with the C-string calls. The walk must start with ldap_get_dn_ber,
// which yields the BerElement that the attribute calls advance and the caller frees.
struct Walk {
  int dn_rc = -1;
  std::string dn;
  std::vector<Attribute> attributes;
  int end_rc = -1;  // the call that ended the walk: 0 at the end, else the fault
};

// Builds from the length, so embedded NUL bytes survive.
std::string bytes_of(const struct berval& bv) { return std::string(bv.bv_val, bv.bv_len); }

// Reads one entry with the two calls; stops at the end or the first fault
// (asked once more, a fault must stay the same fault).
Walk walk_entry(LDAP* ld, LDAPMessage* entry) {
  Walk w;
  BerElement* ber = nullptr;
  struct berval dn = {0, nullptr};
  w.dn_rc = ldap_get_dn_ber(ld, entry, &ber, &dn);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), w.dn_rc);
  if (w.dn_rc != LDAP_SUCCESS) {
    EXPECT_EQ(ber, nullptr);
    return w;
  }
  w.dn = bytes_of(dn);
  // The cap stops a walk whose end is never reported.
  for (int guard = 0; guard < 100; ++guard) {
    struct berval attr = {0, nullptr};
    struct berval* vals = nullptr;
    w.end_rc = ldap_get_attribute_ber(ld, entry, ber, &attr, &vals);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), w.end_rc);
    if (w.end_rc != LDAP_SUCCESS) {
      EXPECT_EQ(attr.bv_val, nullptr);
      EXPECT_EQ(vals, nullptr);
      EXPECT_EQ(ldap_get_attribute_ber(ld, entry, ber, &attr, &vals), w.end_rc) << "a fault stays a fault";
      EXPECT_EQ(vals, nullptr);
      break;
    }
    // Success with a null type marks the end. A type of length zero has a non-null pointer and is
    // still an attribute.
    if (attr.bv_val == nullptr) {
      EXPECT_EQ(vals, nullptr);
      break;
    }
    Attribute a{bytes_of(attr), {}};
    // A null bv_val ends the array, not a zero length, so empty values are kept; vals itself may
    // be null.
    for (int i = 0; vals != nullptr && vals[i].bv_val != nullptr; ++i) {
      EXPECT_EQ(vals[i].bv_val[vals[i].bv_len], '\0') << "values carry a NUL after their bytes";
      a.second.push_back(bytes_of(vals[i]));
    }
    ber_bvarray_free(vals);
    w.attributes.push_back(std::move(a));
  }
  // Needed after a fault as well as at the end, since the element is ours once the DN call has
  // succeeded.
  fber_free(ber);
  return w;
}

std::string attribute(const std::string& type, const Values& values) {
  // With no values the set stays empty but is still present, as in a types-only reply.
  std::string set;
  for (const std::string& v : values) set += pdu::octets(v);
  return pdu::sequence(pdu::octets(type) + pdu::tlv(0x31, set));
}

// An entry PDU from its DN element and the content of its attribute list.
std::string entry_pdu(int id, const std::string& dn_element, const std::string& list,
                      const std::string& controls = "") {
  return pdu::message(id, pdu::tlv(pdu::kSearchEntry, dn_element + pdu::sequence(list)), controls);
}

// Serves one entry and the search's end; hands out the entry read back.
struct ServedEntry {
  // Members are destroyed in reverse order: the result, then the session, then the peer, so the
  // peer is still there when the connection closes.
  std::unique_ptr<ScriptedPeer> peer;
  Session ld;
  Result res;
  LDAPMessage* entry = nullptr;
};

ServedEntry serve(std::function<std::string(int id)> make) {
  ServedEntry s;
  s.peer = std::make_unique<ScriptedPeer>(ScriptedPeer::Script{
      step::read_pdu(), step::reply([make](const PeerContext& c) {
        // The reply must carry the ID of the request just read, or the client would not match it
        // to its search.
        return make(c.last_message_id) + pdu::search_done(c.last_message_id, 0);
      }),
      step::expect_close()});
  s.ld = open_session(s.peer->host_port());
  LDAPMessage* raw = nullptr;
  EXPECT_EQ(ldap_search_s(s.ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &raw), LDAP_SUCCESS);
  s.res.reset(raw);
  s.entry = ldap_first_entry(s.ld.get(), raw);
  // An ASSERT cannot be used in a function that returns a value, so callers must check entry for
  // null.
  EXPECT_NE(s.entry, nullptr);
  return s;
}

TEST(EntryBer, EntriesAsTheServerSentThem) {
  // The explicit 17 counts 8 bytes, the NUL and 8 more; without it the string would stop at
  // uid=jdoe.
  const std::string nul_dn("uid=jdoe\0,ou=evil", 17);
  const std::string nul_type("cn\0x", 4);
  const std::string control = pdu::sequence(pdu::octets("1.2.3.4") + pdu::octets("v"));
  struct Case {
    const char* name;
    std::function<std::string(int)> make;
    // Gives dn_rc, DN, attributes and end_rc in that order. Code 84 is LDAP_DECODING_ERROR; when
    // the DN itself fails, end_rc stays -1 because no attribute was asked for.
    Walk want;
  } cases[] = {
      {"normal entry, controls after it",
       [&](int id) {
         // The control follows the entry inside the message and must not be read as an attribute.
         return entry_pdu(id, pdu::octets("uid=al,dc=x"),
                          attribute("cn", {"Alice", "Al"}) + attribute("mail", {"a@x"}), control);
       },
       {0, "uid=al,dc=x", {{"cn", {"Alice", "Al"}}, {"mail", {"a@x"}}}, 0}},
      {"empty attribute list", [&](int id) { return entry_pdu(id, pdu::octets("uid=none"), ""); },
       {0, "uid=none", {}, 0}},
      {"empty DN, types only",
       [&](int id) { return entry_pdu(id, pdu::octets(""), attribute("cn", {}) + attribute("sn", {})); },
       {0, "", {{"cn", {}}, {"sn", {}}}, 0}},
      {"NUL in DN, type and value",
       [&](int id) {
         return entry_pdu(id, pdu::octets(nul_dn),
                          attribute(nul_type, {std::string("a\0b", 3)}) + attribute("", {"empty type"}));
       },
       {0, nul_dn, {{nul_type, {std::string("a\0b", 3)}}, {"", {"empty type"}}}, 0}},
      {"DN longer than the entry",
       [&](int id) { return entry_pdu(id, "\x04\x7f" "uid=cut", attribute("cn", {"x"})); }, {84, "", {}, -1}},
      {"value longer than its attribute",
       [&](int id) {
         // The value claims 0x20 = 32 bytes but 5 follow. The walk keeps cn and stops there, so
         // the sound mail attribute is never reported.
         std::string cut = pdu::sequence(pdu::octets("sn") + pdu::tlv(0x31, "\x04\x20" "short"));
         return entry_pdu(id, pdu::octets("uid=v"), attribute("cn", {"ok"}) + cut + attribute("mail", {"m"}));
       },
       {0, "uid=v", {{"cn", {"ok"}}}, 84}},
      {"type longer than its attribute",
       [&](int id) {
         // The type claims 0x30 = 48 bytes, while its attribute has just 7 left.
         std::string cut = pdu::sequence("\x04\x30" "sn" + pdu::tlv(0x31, pdu::octets("x")));
         return entry_pdu(id, pdu::octets("uid=t"), cut + attribute("mail", {"m"}));
       },
       {0, "uid=t", {}, 84}},
      {"attribute cut in its header",
       [&](int id) { return entry_pdu(id, pdu::octets("uid=h"), attribute("cn", {"x"}) + "\x30"); },
       {0, "uid=h", {{"cn", {"x"}}}, 84}},
      {"attribute that is no sequence",
       [&](int id) { return entry_pdu(id, pdu::octets("uid=i"), pdu::integer(5)); }, {0, "uid=i", {}, 84}},
      {"value set longer than the list: stops at the attribute",
       [&](int id) {
         // The set claims 127 bytes but 3 remain. Its end is taken from the enclosing attribute,
         // so x is read and the walk goes on to mail.
         std::string over = pdu::sequence(pdu::octets("cn") + "\x31\x7f" + pdu::octets("x"));
         return entry_pdu(id, pdu::octets("uid=o"), over + attribute("mail", {"m"}));
       },
       {0, "uid=o", {{"cn", {"x"}}, {"mail", {"m"}}}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedEntry s = serve(c.make);
    if (s.entry == nullptr) continue;
    Walk got = walk_entry(s.ld.get(), s.entry);
    EXPECT_EQ(got.dn_rc, c.want.dn_rc);
    EXPECT_EQ(got.dn, c.want.dn);
    EXPECT_EQ(got.attributes, c.want.attributes);
    EXPECT_EQ(got.end_rc, c.want.end_rc);
    // The message itself is not disturbed by the walk.
    EXPECT_EQ(walk_entry(s.ld.get(), s.entry).attributes, got.attributes);
    // The session must close first: the peer's last step waits for that, and wait_done would
    // otherwise run out its 5 seconds.
    s.ld.reset();
    EXPECT_TRUE(s.peer->wait_done(1, 5s));
  }
}

TEST(EntryBer, SlapdEntryReadsAsTheStringCallsReadIt) {
  auto& ds = SlapdServer::shared();
  Session ld = search_identity_session(ds);
  LDAPMessage* raw = nullptr;
  ASSERT_EQ(ldap_search_s(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, "(objectClass=person)", nullptr, 0, &raw),
            LDAP_SUCCESS);
  Result res(raw);
  ASSERT_GT(ldap_count_entries(ld.get(), raw), 1);
  for (LDAPMessage* e = ldap_first_entry(ld.get(), raw); e != nullptr; e = ldap_next_entry(ld.get(), e)) {
    Walk w = walk_entry(ld.get(), e);
    char* dn = ldap_get_dn(ld.get(), e);
    ASSERT_NE(dn, nullptr);
    EXPECT_EQ(w.dn, dn);
    ldap_memfree(dn);
    EXPECT_EQ(w.end_rc, LDAP_SUCCESS);
    std::vector<Attribute> by_name;
    BerElement* ber = nullptr;
    // The names are freed one by one, the element once after the loop.
    for (char* a = ldap_first_attribute(ld.get(), e, &ber); a != nullptr; a = ldap_next_attribute(ld.get(), e, ber)) {
      by_name.emplace_back(a, values_of(ld.get(), e, a));
      ldap_memfree(a);
    }
    fber_free(ber);
    // Keeps two empty lists from passing as a match; the comparison below also covers the order of
    // attributes and values.
    EXPECT_FALSE(by_name.empty());
    EXPECT_EQ(w.attributes, by_name) << w.dn;
  }
}

TEST(EntryBer, BadArgumentsAndMessagesThatAreNoEntry) {
  ServedEntry s = serve([](int id) { return entry_pdu(id, pdu::octets("uid=a"), attribute("cn", {"x"})); });
  ASSERT_NE(s.entry, nullptr);
  LDAP* ld = s.ld.get();
  // Both outputs start with non-null junk, so the null checks show that a refused call cleared
  // them.
  BerElement* ber = reinterpret_cast<BerElement*>(0x1);
  struct berval dn = {1, const_cast<char*>("x")};
  EXPECT_EQ(ldap_get_dn_ber(ld, nullptr, &ber, &dn), LDAP_PARAM_ERROR);
  EXPECT_EQ(ber, nullptr);
  EXPECT_EQ(dn.bv_val, nullptr);
  EXPECT_EQ(ldap_get_dn_ber(ld, s.entry, nullptr, &dn), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_dn_ber(ld, s.entry, &ber, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ber, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_NE(ldap_get_dn_ber(nullptr, s.entry, &ber, &dn), LDAP_SUCCESS);
  EXPECT_EQ(ber, nullptr);

  // The search's result message is no entry.
  LDAPMessage* done = ldap_next_message(ld, s.entry);
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(ldap_msgtype(done), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ldap_get_dn_ber(ld, done, &ber, &dn), LDAP_DECODING_ERROR);
  EXPECT_EQ(ber, nullptr);

  ASSERT_EQ(ldap_get_dn_ber(ld, s.entry, &ber, &dn), LDAP_SUCCESS);
  struct berval attr = {0, nullptr};
  // The element is valid but the message is not an entry. This and the next two refusals must not
  // advance the element, because cn is still read first afterwards.
  EXPECT_EQ(ldap_get_attribute_ber(ld, done, ber, &attr, nullptr), LDAP_DECODING_ERROR);
  EXPECT_EQ(ldap_get_attribute_ber(ld, s.entry, nullptr, &attr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_attribute_ber(ld, s.entry, ber, nullptr, nullptr), LDAP_PARAM_ERROR);
  // Without vals the values are skipped.
  ASSERT_EQ(ldap_get_attribute_ber(ld, s.entry, ber, &attr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(bytes_of(attr), "cn");
  ASSERT_EQ(ldap_get_attribute_ber(ld, s.entry, ber, &attr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(attr.bv_val, nullptr);
  EXPECT_EQ(ldap_get_attribute_ber(ld, s.entry, ber, &attr, nullptr), LDAP_SUCCESS) << "the end stays the end";
  EXPECT_EQ(attr.bv_val, nullptr);
  fber_free(ber);
  // Freeing a null array must be harmless, as walk_entry does so for attributes that come without
  // an array.
  ber_bvarray_free(nullptr);
}

}  // namespace
