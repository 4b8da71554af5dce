// When the codec converts strings: protocol version, UTF-8 switch, the
// UTF-8 encoder entry and the item kinds, with LDAP_LEGACY_UTF8_XLATE_MODE
// set but empty (which counts as not set).
#include <gtest/gtest.h>

#include "ber_test_util.h"
#include "liblber/ber_xlate.h"
#include "latin1_xlate.h"
#include "platform/env.h"

using namespace bertest;

namespace {

// none stands for an element on which fber_set_session_copies is not called at all.
enum class Session { none, v2, v3, v3_utf8 };

// No data gives an element to write to, otherwise a reader over data. release() yields a raw
// pointer so that both branches have one type, and ber takes ownership again.
BerPtr element(Session s, const Bytes &data = {}) {
  BerPtr ber(data.empty() ? fber_alloc() : reader(data).release());
  if (s == Session::v2) fber_set_session_copies(ber.get(), 0, 2);
  if (s == Session::v3) fber_set_session_copies(ber.get(), 0, 3);
  if (s == Session::v3_utf8) fber_set_session_copies(ber.get(), 1, 3);
  return ber;
}

TEST(XlateRule, EmptyVariableMeansNotLegacy) {
  size_t first = first_trace().find("LDAP_LEGACY_UTF8_XLATE_MODE = false\n");
  ASSERT_NE(first, std::string::npos) << first_trace();
  EXPECT_NE(first_trace().find("LDAP_LEGACY_UTF8_XLATE_MODE = false\n", first + 1), std::string::npos)
      << "encoder and decoder each read it once";
}

struct EncodeRule {
  // Becomes the test name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  Session session;
  bool utf8_entry;
  Bytes expect;
};

class EncodeRules : public ::testing::TestWithParam<EncodeRule> {};

TEST_P(EncodeRules, String) {
  const EncodeRule &c = GetParam();
  BerPtr ber = element(c.session);
  const char *s = "\xE9t\xE9";
  int rc = c.utf8_entry ? fber_printf_utf8(ber.get(), "s", s) : fber_printf(ber.get(), "s", s);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(written(ber.get()), c.expect);
}

// The input E9 74 E9 is three bytes. Each E9 becomes C3 A9 and 74 stays, giving five, so the
// length byte goes from 03 to 05.
const Bytes kConverted = hex("04 05 C3 A9 74 C3 A9"), kRaw = hex("04 03 E9 74 E9");

// Only the first row converts: version 3, switch off, ordinary entry. The other rows each take one
// of these conditions away.
INSTANTIATE_TEST_SUITE_P(Sessions, EncodeRules,
                         ::testing::Values(EncodeRule{"v3", Session::v3, false, kConverted},
                                           EncodeRule{"v3_utf8_entry", Session::v3, true, kRaw},
                                           EncodeRule{"v3_utf8_switch", Session::v3_utf8, false, kRaw},
                                           EncodeRule{"v2", Session::v2, false, kRaw},
                                           EncodeRule{"no_copies", Session::none, false, kRaw}),
                         [](const auto &p) { return std::string(p.param.name); });

// Text ('s', 'v') is converted; counted bytes and bervals ('o', 'V') are
// not, so a control value or a binary attribute value goes out as given.
TEST(XlateRule, TextIsConvertedOnTheWayOutBytesAreNot) {
  BerPtr ber = element(Session::v3);
  const char *vec[] = {"\xE9", nullptr};
  struct berval v = {1, const_cast<char *>("\xFC")};
  struct berval *vals[] = {&v, nullptr};
  // Item by item: 'o' gives 04 01 E0, 'v' 04 02 C3 A9, 'V' 04 01 FC and 's' 04 02 C3 A4.
  ASSERT_EQ(fber_printf(ber.get(), "ovVs", "\xE0", 1u, vec, vals, "\xE4"), 0);
  EXPECT_EQ(written(ber.get()), hex("04 01 E0 04 02 C3 A9 04 01 FC 04 02 C3 A4"));
}

TEST(XlateRule, ConverterIsTheOneRegistered) {
  fber_set_xlate_hooks(nullptr);  // the byte-copying default
  BerPtr plain = element(Session::v3);
  ASSERT_EQ(fber_printf(plain.get(), "s", "\xE9"), 0);
  EXPECT_EQ(written(plain.get()), hex("04 01 E9"));
  // The hooks are not tied to an element, so the converter must be put back for the tests that run
  // after this one.
  register_latin1_converter();
  BerPtr converted = element(Session::v3);
  ASSERT_EQ(fber_printf(converted.get(), "s", "\xE9"), 0);
  EXPECT_EQ(written(converted.get()), hex("04 02 C3 A9"));
}

TEST(XlateRule, LengthFollowsConvertedText) {
  BerPtr ber = element(Session::v3);
  std::string s(100, '\xE9');  // 100 bytes, 200 once converted
  ASSERT_EQ(fber_printf(ber.get(), "s", s.c_str()), 0);
  Bytes out = written(ber.get());
  // One tag byte, 84, four length bytes and 200 of text make 206; C8 is 200, the length after
  // conversion.
  ASSERT_EQ(out.size(), 206u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), hex("04 84 00 00 00 C8"));
}

TEST(XlateRule, FailedConversionFailsTheItemAfterItsTag) {
  BerPtr ber = element(Session::v3);
  EXPECT_EQ(fber_printf(ber.get(), "is", 1, "\x81"), -1);
  // The integer 02 01 01 stays and the string has only its tag: bytes already written are not
  // taken back, so the element holds an incomplete item after -1.
  EXPECT_EQ(written(ber.get()), hex("02 01 01 04"));
}

// 'a', 's' and 'v' are text; 'O', 'o' and 'V' hand out bytes as they came.
TEST(XlateRule, DecodeConvertsTextNotBytes) {
  // Four equal strings for 'a', 'O', 'o' and 's', then a set for 'v' and a sequence for 'V', each
  // holding C3 BC.
  Bytes data = hex("04 02 C3 A9 04 02 C3 A9 04 02 C3 A9 04 02 C3 A9 31 04 04 02 C3 BC 30 04 04 02 C3 BC");
  BerPtr ber = element(Session::v3, data);
  char *a = nullptr;
  struct berval *O = nullptr;
  struct berval o = {0, nullptr};
  char buf[3];
  // Carries the buffer size in and the converted length out: C3 A9 comes back as one byte.
  ber_len_t len = sizeof buf;
  char **v = nullptr;
  struct berval **V = nullptr;
  ASSERT_NE(fber_scanf(ber.get(), "aOos[v]{V}", &a, &O, &o, buf, &len, &v, &V), LBER_ERROR);
  EXPECT_STREQ(a, "\xE9");
  EXPECT_EQ(O->bv_len, 2u);
  EXPECT_STREQ(O->bv_val, "\xC3\xA9");
  EXPECT_EQ(o.bv_len, 2u);
  EXPECT_EQ(std::memcmp(o.bv_val, "\xC3\xA9", 2), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_STREQ(buf, "\xE9");
  EXPECT_STREQ(v[0], "\xFC");
  EXPECT_EQ(V[0]->bv_len, 2u);
  EXPECT_EQ(std::memcmp(V[0]->bv_val, "\xC3\xBC", 2), 0);
  free(a);
  ber_free_berval(O);
  free(o.bv_val);
  free(v[0]);
  free(v);
  ber_free_berval_array(V);
}

TEST(XlateRule, DecodeLeavesBytesAloneWithoutV3OrWithSwitch) {
  for (Session s : {Session::v2, Session::v3_utf8, Session::none}) {
    BerPtr ber = element(s, hex("04 02 C3 A9"));
    char *a = nullptr;
    ASSERT_EQ(fber_scanf(ber.get(), "a", &a), LBER_OCTETSTRING);
    EXPECT_STREQ(a, "\xC3\xA9");
    free(a);
  }
}

TEST(XlateRule, FailedDecodeConversion) {
  BerPtr ber = element(Session::v3, hex("04 03 E2 82 AC"));
  // Starts as a non-null value to show that the failed scan itself stores null.
  char *a = reinterpret_cast<char *>(1);
  EXPECT_EQ(fber_scanf(ber.get(), "a", &a), LBER_ERROR);
  EXPECT_EQ(a, nullptr);

  // Items of four and five bytes make the 09. The first string converts and the second fails, yet
  // the array comes back ended by null after v[0], and the caller has to free both string and
  // array.
  ber = element(Session::v3, hex("31 09 04 02 C3 A9 04 03 E2 82 AC"));
  char **v = nullptr;
  EXPECT_EQ(fber_scanf(ber.get(), "[v]", &v), LBER_ERROR);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "\xE9");
  EXPECT_EQ(v[1], nullptr);
  free(v[0]);
  free(v);

  // Bytes that are no text for this converter still come back whole.
  ber = element(Session::v3, hex("04 03 E2 82 AC"));
  struct berval *bv = nullptr;
  ASSERT_EQ(fber_scanf(ber.get(), "O", &bv), LBER_OCTETSTRING);
  ASSERT_EQ(bv->bv_len, 3u);
  EXPECT_EQ(std::memcmp(bv->bv_val, "\xE2\x82\xAC", 3), 0);
  ber_free_berval(bv);
  char buf[8];
  ber_len_t len = sizeof buf;
  ber = element(Session::v3, hex("04 03 E2 82 AC"));
  // Eight bytes would hold the three and a NUL, so the error comes from conversion, not from lack
  // of space.
  EXPECT_EQ(fber_scanf(ber.get(), "s", buf, &len), LBER_ERROR);
}

}  // namespace
