// Bind requests byte for byte against hand-built RFC 4511 encodings.
#include <gtest/gtest.h>

#include <string>

#include "ber_canon.h"
#include "didizuvo/ldap.h"
#include "ldap_pdu.h"
#include "libldap/ldap_bind.h"

namespace {

using namespace dz::test;
using pdu::integer;
using pdu::octets;
using pdu::tlv;

// Compares the library's encoded bind requests with messages put together by hand, without a
// server or a session. encoded() lets a callback fill a new BerElement, flattens it and returns
// the canonical form of the bytes. simple_request() and sasl_request() build the expected side
// from the pdu helpers; that side is not canonicalised, so it has to be in canonical form already.
template <typename F>
std::string encoded(F put) {
  BerElement* ber = fber_alloc();
  EXPECT_EQ(put(ber), LDAP_SUCCESS);
  struct berval* bv = nullptr;
  EXPECT_EQ(fber_flatten(ber, &bv), 0);
  // The view only points into bv, so the canonical form is taken before bv is freed.
  auto out = ber::canonical(std::string_view(bv->bv_val, bv->bv_len));
  ber_free_berval(bv);
  fber_free(ber);
  EXPECT_TRUE(out.has_value());
  // Bytes that cannot be parsed fail the check above and come back as an empty string, so the
  // caller's comparison fails too instead of reading an empty optional.
  return out.value_or("");
}

std::string simple_request(int id, int version, const std::string& dn, const std::string& pw,
                           const std::string& controls = "") {
  // 0x80 is context tag 0, the simple choice of the authentication field. The controls belong to
  // the enclosing message, not to the bind operation, so they are passed on separately.
  return pdu::message(id, tlv(pdu::kBindRequest, integer(version) + octets(dn) + tlv(0x80, pw)), controls);
}

// cred is a pointer so that absent and empty stay different: null adds nothing, while an empty
// string adds a zero-length octet string. 0xa3 is the constructed context tag 3, the SASL choice.
std::string sasl_request(int id, const std::string& dn, const std::string& mech, const std::string* cred) {
  std::string sasl = octets(mech);
  if (cred != nullptr) sasl += octets(*cred);
  return pdu::message(id, tlv(pdu::kBindRequest, integer(3) + octets(dn) + tlv(0xa3, sasl)));
}

TEST(BindEncode, SimpleBind) {
  LDAPBindPassword pw{"s3cret", 6, 1};
  EXPECT_EQ(ber::hex(encoded([&](BerElement* b) {
              return ldap_put_simple_bind(b, 7, 3, "cn=x,dc=example", &pw, nullptr);
            })),
            ber::hex(simple_request(7, 3, "cn=x,dc=example", "s3cret")));
  // Anonymous: both fields empty.
  EXPECT_EQ(encoded([](BerElement* b) { return ldap_put_simple_bind(b, 1, 3, nullptr, nullptr, nullptr); }),
            simple_request(1, 3, "", ""));
  // Version 2 sessions say so.
  EXPECT_EQ(encoded([&](BerElement* b) { return ldap_put_simple_bind(b, 2, 2, "", &pw, nullptr); }),
            simple_request(2, 2, "", "s3cret"));
  // Counted credentials keep every byte, NULs included.
  const std::string bytes("a\0b\xff", 4);
  // The length is given as 4 because counting up to the first NUL would stop after the 'a'.
  LDAPBindPassword counted{bytes.data(), 4, 0};
  EXPECT_EQ(encoded([&](BerElement* b) { return ldap_put_simple_bind(b, 3, 3, "cn=y", &counted, nullptr); }),
            simple_request(3, 3, "cn=y", bytes));
}

TEST(BindEncode, ControlsFollowTheOperation) {
  LDAPControl plain{const_cast<char*>("1.2.3.4"), {0, nullptr}, 0};
  LDAPControl valued{const_cast<char*>("1.2.3.5"), {3, const_cast<char*>("abc")}, 1};
  LDAPControl* ctrls[] = {&plain, &valued, nullptr};
  // The uncritical control is expected with its FALSE written out and, having a null value, no
  // value field. The critical one carries TRUE as ff, followed by its value.
  const std::string controls = pdu::sequence(octets("1.2.3.4") + tlv(0x01, std::string(1, '\0'))) +
                               pdu::sequence(octets("1.2.3.5") + tlv(0x01, "\xff") + octets("abc"));
  EXPECT_EQ(encoded([&](BerElement* b) { return ldap_put_simple_bind(b, 9, 3, "cn=z", nullptr, ctrls); }),
            simple_request(9, 3, "cn=z", "", controls));
  // A list holding only the terminator must encode like a null list, with no controls field at
  // all.
  LDAPControl* none[] = {nullptr};
  EXPECT_EQ(encoded([&](BerElement* b) { return ldap_put_simple_bind(b, 9, 3, "cn=z", nullptr, none); }),
            simple_request(9, 3, "cn=z", ""));
}

TEST(BindEncode, SaslBind) {
  // A null DN is encoded as an empty one, since the name field of a bind request is not optional.
  EXPECT_EQ(encoded([](BerElement* b) { return ldap_put_sasl_bind(b, 4, 3, nullptr, "EXTERNAL", nullptr, nullptr); }),
            sasl_request(4, "", "EXTERNAL", nullptr));
  const std::string cred("\x00\x01challenge", 11);
  // Only borrows the bytes, so cred has to live until the encoding is done.
  struct berval bv = {static_cast<ber_len_t>(cred.size()), const_cast<char*>(cred.data())};
  EXPECT_EQ(encoded([&](BerElement* b) { return ldap_put_sasl_bind(b, 5, 3, "cn=u", "DIGEST-MD5", &bv, nullptr); }),
            sasl_request(5, "cn=u", "DIGEST-MD5", &cred));
  // Empty credentials are sent, unlike absent ones.
  const std::string empty;
  struct berval none = {0, nullptr};
  EXPECT_EQ(encoded([&](BerElement* b) { return ldap_put_sasl_bind(b, 6, 3, "", "PLAIN", &none, nullptr); }),
            sasl_request(6, "", "PLAIN", &empty));
}

}  // namespace
