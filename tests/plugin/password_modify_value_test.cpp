// The Password Modify request value, read back with the library's own BER
// decoder: every field round-trips, at lengths that need each length form.
#include <string>

#include <gtest/gtest.h>

#include "didizuvo/lber.h"
#include "plugin/password_change.h"

namespace {

std::string field(BerElement *ber, ber_tag_t want) {
  ber_len_t len = 0;
  EXPECT_EQ(fber_peek_tag(ber, &len), want);
  struct berval *value = nullptr;
  if (fber_scanf(ber, "O", &value) == LBER_ERROR || value == nullptr) return "(undecodable)";
  std::string text(value->bv_val, value->bv_len);
  ber_free_berval(value);
  return text;
}

TEST(PasswordModifyValue, FieldsRoundTripAtEveryLengthForm) {
  for (size_t dn_len : {0u, 1u, 127u, 128u, 255u, 256u, 1024u, 70000u}) {
    SCOPED_TRACE(dn_len);
    std::string dn(dn_len, 'd'), old_pw = "old-pw", new_pw(dn_len / 2 + 1, 'n');
    KvoldapSecretBytes value;
    kvoldapPasswordModifyValue(dn, old_pw, new_pw, value);
    struct berval bv{static_cast<ber_len_t>(value.bytes().size()), value.bytes().data()};
    BerElement *ber = fber_init2(&bv);
    ASSERT_NE(ber, nullptr);
    ber_len_t total = 0;
    ASSERT_EQ(fber_skip_tag(ber, &total), 0x30u);
    // DER: the fewest length octets for the sequence's length.
    size_t header = value.bytes().size() - total;
    EXPECT_EQ(header, total < 0x80 ? 2u : total < 0x100 ? 3u : total < 0x10000 ? 4u : 5u);
    EXPECT_EQ(field(ber, 0x80), dn);
    EXPECT_EQ(field(ber, 0x81), old_pw);
    EXPECT_EQ(field(ber, 0x82), new_pw);
    ber_len_t rest = 0;
    EXPECT_EQ(fber_peek_tag(ber, &rest), LBER_DEFAULT);
    fber_free(ber);
  }
}

}  // namespace
