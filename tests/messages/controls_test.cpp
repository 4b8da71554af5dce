// Control lists: the encoding at the end of a request, decoding from a
// response, copies, default controls and the kept bind-response controls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_options.h"
#include "liblber/ber_int.h"
#include "msg_fixture.h"

using msgtest::Session;

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes into a fresh element and returns the octets, while the library's code goes out through
// rc, so a test can check both from one call.
Bytes encoded(LDAPControl **ctrls, int *rc) {
  BerElement *ber = fber_alloc();
  *rc = put_ctrls_into_ber(ber, ctrls);
  // The octets written so far run from ber_buf up to ber_ptr. They are copied into the vector here
  // because the element is freed on the next line; if nothing was written the range is empty and
  // so is the vector.
  Bytes out(reinterpret_cast<unsigned char *>(ber->ber_buf), reinterpret_cast<unsigned char *>(ber->ber_ptr));
  fber_free(ber);
  return out;
}

// A decoding element over raw bytes.
BerElement *over(const Bytes &bytes) {
  // The berval only borrows the vector's storage, and the casts exist because bv_val is a
  // non-const char pointer. The caller has to free the element that comes back with fber_free.
  struct berval bv = {static_cast<ber_len_t>(bytes.size()),
                      const_cast<char *>(reinterpret_cast<const char *>(bytes.data()))};
  return fber_init2(&bv);
}

TEST(PutControls, NothingForNoControls) {
  int rc;
  EXPECT_TRUE(encoded(nullptr, &rc).empty());
  EXPECT_EQ(rc, LDAP_SUCCESS);
  // An array holding only its terminator has to behave like a null list: no octets at all, not an
  // empty 0xA0 element.
  LDAPControl *empty[] = {nullptr};
  EXPECT_TRUE(encoded(empty, &rc).empty());
}

TEST(PutControls, NonCriticalWithoutValue) {
  LDAPControl c = {const_cast<char *>("1.2"), {0, nullptr}, 0};
  LDAPControl *list[] = {&c, nullptr};
  int rc;
  Bytes b = encoded(list, &rc);
  ASSERT_EQ(rc, LDAP_SUCCESS);
  // Lengths use the long form, 0x84 followed by four octets. The inner 8 is 5 octets for the OID
  // string plus 3 for the boolean; the outer 14 is those 8 plus the 6-octet header of the inner
  // sequence. Criticality false is written out as 0x01 1 0x00, and a null bv_val produces no value
  // element.
  const Bytes want = {0xA0, 0x84, 0, 0, 0, 14, 0x30, 0x84, 0, 0, 0, 8, 0x04, 3, '1', '.', '2', 0x01, 1, 0x00};
  EXPECT_EQ(b, want);
}

TEST(Controls, RoundTripThroughTheDecoder) {
  // The three controls cover the three states of a value: bytes with a NUL inside, present but
  // empty, and absent. Only a null bv_val means absent; a length of 0 does not.
  LDAPControl a = {const_cast<char *>("1.1"), {3, const_cast<char *>("a\0b")}, 1};
  LDAPControl b = {const_cast<char *>("2.2"), {0, const_cast<char *>("")}, 0};
  LDAPControl c = {const_cast<char *>("3.3"), {0, nullptr}, 0};
  LDAPControl *list[] = {&a, &b, &c, nullptr};
  int rc;
  Bytes bytes = encoded(list, &rc);
  ASSERT_EQ(rc, LDAP_SUCCESS);
  BerElement *ber = over(bytes);
  LDAPControl **got = nullptr;
  ASSERT_EQ(get_ctrls_from_ber(ber, &got), LDAP_SUCCESS);
  // The element goes before the controls are looked at, so the decoded list must not depend on it.
  fber_free(ber);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got[2], nullptr);
  EXPECT_EQ(got[3], nullptr);
  EXPECT_STREQ(got[0]->ldctl_oid, "1.1");
  EXPECT_TRUE(got[0]->ldctl_iscritical);
  ASSERT_EQ(got[0]->ldctl_value.bv_len, 3u);
  // memcmp over 3 bytes is needed because a string comparison would stop at the NUL after "a".
  EXPECT_EQ(std::memcmp(got[0]->ldctl_value.bv_val, "a\0b", 3), 0);
  EXPECT_NE(got[1]->ldctl_value.bv_val, nullptr) << "an empty value is still a value";
  EXPECT_EQ(got[2]->ldctl_value.bv_val, nullptr);
  ldap_control_free(got);
}

TEST(GetControls, MalformedLists) {
  // These use short one-octet lengths that add up, so each case fails for the reason in its name:
  // in the first, three items of 3 octets make 9, plus a 2-octet header makes 11. In the last case
  // the list's 4 octets leave 2 after the control's header, yet the control claims 9.
  const struct {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"criticality after the value", {0xA0, 11, 0x30, 9, 0x04, 1, 'x', 0x04, 1, 'v', 0x01, 1, 0xFF}},
      {"two values", {0xA0, 11, 0x30, 9, 0x04, 1, 'x', 0x04, 1, 'v', 0x04, 1, 'w'}},
      {"two criticalities", {0xA0, 11, 0x30, 9, 0x04, 1, 'x', 0x01, 1, 0, 0x01, 1, 0}},
      {"unknown item", {0xA0, 8, 0x30, 6, 0x04, 1, 'x', 0x02, 1, 5}},
      {"OID missing", {0xA0, 2, 0x30, 0}},
      {"control longer than the list", {0xA0, 4, 0x30, 9, 0x04, 1, 'x'}},
  };
  for (const auto &c : cases) {
    BerElement *ber = over(c.bytes);
    // A bogus non-null start value shows that the decoder itself sets the list to null on failure.
    LDAPControl **got = reinterpret_cast<LDAPControl **>(1);
    EXPECT_EQ(get_ctrls_from_ber(ber, &got), LDAP_DECODING_ERROR) << c.name;
    EXPECT_EQ(got, nullptr) << c.name;
    fber_free(ber);
  }
}

TEST(GetControls, NoControlsElement) {
  // The element starts with an octet string tag instead of 0xA0. Absent controls are a normal
  // outcome, so the code is success and the list stays null.
  const Bytes bytes = {0x04, 1, 'x'};
  BerElement *ber = over(bytes);
  LDAPControl **got = nullptr;
  EXPECT_EQ(get_ctrls_from_ber(ber, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, nullptr);
  fber_free(ber);
}

TEST(CopyControls, CopiesAndRefusals) {
  LDAPControl **to = nullptr;
  EXPECT_EQ(ldap_copy_controls(nullptr, nullptr), LDAP_PARAM_ERROR);
  // A null source is a valid empty list, whereas a null destination is a caller's mistake.
  EXPECT_EQ(ldap_copy_controls(&to, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(to, nullptr);

  LDAPControl a = {const_cast<char *>("1.1"), {2, const_cast<char *>("ab")}, 1};
  LDAPControl *list[] = {&a, nullptr};
  ASSERT_EQ(ldap_copy_controls(&to, list), LDAP_SUCCESS);
  ASSERT_NE(to[0], &a);
  EXPECT_STREQ(to[0]->ldctl_oid, "1.1");
  // bv_len is 2 for "ab", so index 2 lies one past the counted bytes and can be read only because
  // the copy has room for the extra NUL.
  EXPECT_EQ(to[0]->ldctl_value.bv_val[2], '\0') << "copies carry a NUL after the bytes";
  EXPECT_EQ(to[0]->ldctl_iscritical, 1);
  ldap_control_free(to);

  LDAPControl no_oid = {nullptr, {0, nullptr}, 0};
  // The valid control comes first, so the missing OID is met only at the second entry. The result
  // must still be null, leaving the caller no half-made list to free.
  LDAPControl *bad[] = {&a, &no_oid, nullptr};
  to = reinterpret_cast<LDAPControl **>(1);
  EXPECT_EQ(ldap_copy_controls(&to, bad), LDAP_PARAM_ERROR);
  EXPECT_EQ(to, nullptr);
  // 0x80000000 is one more than the largest signed 32-bit value. Only "x" and its NUL lie behind
  // the pointer, so the length has to be refused before any copying starts.
  LDAPControl negative = {const_cast<char *>("1"), {0x80000000u, const_cast<char *>("x")}, 0};
  LDAPControl *bad2[] = {&negative, nullptr};
  EXPECT_EQ(ldap_copy_controls(&to, bad2), LDAP_PARAM_ERROR);
}

TEST(DefaultControls, ServerDefaultsAndCriticalClientControls) {
  Session s;
  LDAPControl def = {const_cast<char *>("9.9"), {0, nullptr}, 0};
  LDAPControl *defaults[] = {&def, nullptr};
  ASSERT_EQ(ldap_set_option(s.ld(), LDAP_OPT_SERVER_CONTROLS, defaults), LDAP_SUCCESS);

  LDAPControl **server = nullptr;
  int copied = -1;
  ASSERT_EQ(use_default_controls(s.ld(), &server, nullptr, &copied), LDAP_SUCCESS);
  // The flag tells the caller who owns the list: 1 means a copy that must be freed, as is done
  // below, and 0 means the caller's own array came back.
  EXPECT_EQ(copied, 1);
  ASSERT_NE(server, nullptr);
  EXPECT_STREQ(server[0]->ldctl_oid, "9.9");
  ldap_control_free(server);

  LDAPControl mine = {const_cast<char *>("1.0"), {0, nullptr}, 0};
  LDAPControl *given[] = {&mine, nullptr};
  // With a list of its own the caller gets the same pointer back and the session's default 9.9 is
  // not merged in. Freeing it here would be wrong, since the array is on the stack.
  server = given;
  ASSERT_EQ(use_default_controls(s.ld(), &server, nullptr, &copied), LDAP_SUCCESS);
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(server, given);

  // The last field makes this client control critical, and that is what gets the call refused; the
  // code is both returned and stored in the session.
  LDAPControl crit = {const_cast<char *>("1.0"), {0, nullptr}, 1};
  LDAPControl *client[] = {&crit, nullptr};
  EXPECT_EQ(use_default_controls(s.ld(), &server, client, &copied), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
}

TEST(BindControls, SavedAndHandedOutAsCopies) {
  Session s;
  // Before anything is saved the call succeeds and overwrites the bogus pointer with null, so
  // having no controls is not an error.
  LDAPControl **got = reinterpret_cast<LDAPControl **>(1);
  ASSERT_EQ(ldap_get_bind_controls(s.ld(), &got), LDAP_SUCCESS);
  EXPECT_EQ(got, nullptr);

  LDAPControl c = {const_cast<char *>("1.3.6.1.4.1.42.2.27.8.5.1"), {1, const_cast<char *>("z")}, 0};
  LDAPControl *list[] = {&c, nullptr};
  ASSERT_EQ(save_bind_controls(s.ld(), list), LDAP_SUCCESS);
  ASSERT_EQ(save_bind_controls(s.ld(), list), LDAP_SUCCESS) << "replacing frees the old copy";
  ASSERT_EQ(ldap_get_bind_controls(s.ld(), &got), LDAP_SUCCESS);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got[0]->ldctl_oid, c.ldctl_oid);
  ldap_control_free(got);
  EXPECT_EQ(ldap_get_bind_controls(s.ld(), nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_bind_controls(nullptr, &got), LDAP_PARAM_ERROR);
}

TEST(RemoveControl, NewArrayWithoutIt) {
  LDAPControl **list = nullptr;
  LDAPControl a = {const_cast<char *>("1"), {0, nullptr}, 0};
  LDAPControl b = {const_cast<char *>("2"), {0, nullptr}, 0};
  LDAPControl *src[] = {&a, &b, nullptr};
  // The list is a heap copy because remove_control changes it through its address; the stack array
  // src could not be replaced or released that way.
  ASSERT_EQ(ldap_copy_controls(&list, src), LDAP_SUCCESS);
  // Both addresses are noted before the list changes. The checks below compare pointers, so the
  // remaining control must be the same object moved over, not a copy.
  LDAPControl *first = list[0];
  LDAPControl *second = list[1];
  ASSERT_EQ(remove_control(first, &list, 1), LDAP_SUCCESS);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], second);
  EXPECT_EQ(list[1], nullptr);
  ASSERT_EQ(remove_control(second, &list, 1), LDAP_SUCCESS);
  // Removing the last control yields a null list rather than an array with only a terminator, so
  // nothing remains to be freed.
  EXPECT_EQ(list, nullptr);
}

}  // namespace
