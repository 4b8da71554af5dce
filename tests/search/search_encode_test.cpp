// Search requests byte for byte, and the time-limit rule.
#include <gtest/gtest.h>

#include <string>

#include "ber_canon.h"
#include "didizuvo/ldap.h"
#include "ldap_pdu.h"
#include "libldap/ldap_search.h"

namespace {

using namespace dz::test;
using pdu::enumerated;
using pdu::integer;
using pdu::octets;
using pdu::tlv;

// A filled result means *rc is LDAP_SUCCESS. On failure the optional is empty and *rc holds the
// encoder's code, so callers check rc before they dereference.
std::optional<std::string> encoded(int msgid, const LDAPSearchArgs& args, int* rc) {
  BerElement* ber = fber_alloc();
  *rc = ldap_put_search_request(ber, msgid, &args);
  std::optional<std::string> out;
  if (*rc == LDAP_SUCCESS) {
    struct berval* bv = nullptr;
    EXPECT_EQ(fber_flatten(ber, &bv), 0);
    out = ber::canonical(std::string_view(bv->bv_val, bv->bv_len));
    ber_free_berval(bv);
  }
  // Freed on both paths; out holds its own bytes by now and does not depend on the element.
  fber_free(ber);
  return out;
}

std::string request(int id, const std::string& base, int scope, int deref, int size, int time, bool attrsonly,
                    const std::string& filter, const std::string& attrs, const std::string& controls = "") {
  // The fields follow the fixed order of a SearchRequest: base, scope, deref, size limit, time
  // limit, types only, filter, attributes. The false value needs std::string(1, '\0') because a
  // "\0" literal would turn into an empty string.
  std::string body = octets(base) + enumerated(scope) + enumerated(deref) + integer(size) + integer(time) +
                     tlv(0x01, attrsonly ? "\xff" : std::string(1, '\0')) + filter + pdu::sequence(attrs);
  return pdu::message(id, tlv(pdu::kSearchRequest, body), controls);
}

TEST(SearchEncode, WholeRequest) {
  char* attrs[] = {const_cast<char*>("cn"), const_cast<char*>("mail"), nullptr};
  LDAPSearchArgs args{"ou=people,dc=example,dc=com", 2, 3, 10, 30, 0, "(uid=alice)", attrs, nullptr};
  int rc = -1;
  auto got = encoded(12, args, &rc);
  ASSERT_EQ(rc, LDAP_SUCCESS);
  // 0xa3 is the constructed context tag 3, an equality match holding attribute and value.
  // Comparing hex keeps a mismatch readable.
  EXPECT_EQ(ber::hex(*got),
            ber::hex(request(12, "ou=people,dc=example,dc=com", 2, 3, 10, 30, false,
                             tlv(0xa3, octets("uid") + octets("alice")), octets("cn") + octets("mail"))));

  // No base, no attribute list, types only, a control.
  LDAPControl c{const_cast<char*>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 1};
  LDAPControl* ctrls[] = {&c, nullptr};
  // The null base must encode as an empty string and the null attribute list as an empty sequence.
  // The filter also lacks its outer parentheses, which the encoder accepts.
  LDAPSearchArgs bare{nullptr, 0, 0, 0, 0, 1, "objectClass=*", nullptr, ctrls};
  got = encoded(1, bare, &rc);
  ASSERT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(*got, request(1, "", 0, 0, 0, 0, true, tlv(0x87, "objectClass"), "",
                          pdu::sequence(octets("2.16.840.1.113730.3.4.2") + tlv(0x01, "\xff"))));
}

TEST(SearchEncode, BadFilterIsAFilterError) {
  // The closing parenthesis is missing.
  LDAPSearchArgs args{"", 0, 0, 0, 0, 0, "(cn=x", nullptr, nullptr};
  int rc = -1;
  EXPECT_FALSE(encoded(1, args, &rc).has_value());
  EXPECT_EQ(rc, LDAP_FILTER_ERROR);
}

TEST(SearchEncode, TimeLimitFromTheTimeout) {
  struct Case {
    bool given;
    struct timeval tv;
    int expected;
  } cases[] = {
      {false, {0, 0}, 42},     // no time-out: the session's limit
      {true, {0, 0}, 0},       // zero: no limit
      {true, {0, 1}, 1},       // under a second is raised to one
      {true, {0, 999999}, 1},
      {true, {5, 999999}, 5},  // whole seconds only
      {true, {120, 0}, 120},
      {true, {-3, 0}, 0},
  };
  // A null pointer, not a zero timeval, is what selects the session's limit of 42.
  for (const Case& c : cases)
    EXPECT_EQ(ldap_search_timelimit(c.given ? &c.tv : nullptr, 42), c.expected)
        << c.tv.tv_sec << "." << c.tv.tv_usec;
}

}  // namespace
