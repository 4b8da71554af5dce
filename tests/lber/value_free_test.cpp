// Decoded values are one block (berval, bytes, NUL); values made elsewhere
// and values whose bv_val a caller replaced are two. Every free function
// must take both: under AddressSanitizer a wrong guess is a bad free or a
// leak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "ber_test_util.h"
#include "liblber/ber_value.h"

using namespace bertest;

namespace {

// 30 .. holding three values: empty, short and one with a long-form length.
Bytes three_values() {
  std::string big(300, 'x');
  Bytes inner = hex("04 00 04 03 61 00 62 04 82 01 2C") + bytes_of(big);
  uint32_t len = static_cast<uint32_t>(inner.size());
  return Bytes{0x30, 0x82, uint8_t(len >> 8), uint8_t(len)} + inner;
}

struct berval **decoded_set() {
  ExactView in(three_values());
  struct berval **v = nullptr;
  EXPECT_EQ(fber_scanf(in.get(), "{V}", &v), LBER_OCTETSTRING);
  return v;
}

struct berval *decoded_value(const char *hex_item) {
  ExactView in(hex(hex_item));
  struct berval *bv = nullptr;
  EXPECT_EQ(fber_scanf(in.get(), "O", &bv), LBER_OCTETSTRING);
  return bv;
}

struct berval *separate_value(const char *text) {
  auto *bv = static_cast<struct berval *>(malloc(sizeof(struct berval)));
  bv->bv_len = static_cast<ber_len_t>(strlen(text));
  bv->bv_val = strdup(text);
  return bv;
}

// Gives a decoded value bytes of the caller's own.
struct berval *replaced(struct berval *bv) {
  bv->bv_val = strdup("the caller's own bytes");
  bv->bv_len = static_cast<ber_len_t>(strlen(bv->bv_val));
  return bv;
}

struct berval *flattened() {
  BerPtr out(fber_alloc());
  EXPECT_EQ(fber_printf(out.get(), "s", "flat"), 0);
  struct berval *bv = nullptr;
  EXPECT_EQ(fber_flatten(out.get(), &bv), 0);
  return bv;
}

struct ValueForm {
  const char *name;
  std::function<struct berval *()> make;
};

const ValueForm kForms[] = {
    {"decoded 'O'", [] { return decoded_value("04 03 61 62 63"); }},
    {"decoded empty 'O'", [] { return decoded_value("04 00"); }},
    {"decoded 'O', bv_val replaced", [] { return replaced(decoded_value("04 01 7A")); }},
    {"decoded 'O', bv_val set to NULL",
     [] {
       struct berval *bv = decoded_value("04 01 7A");
       bv->bv_val = nullptr;
       bv->bv_len = 0;
       return bv;
     }},
    {"ber_dup_berval",
     [] {
       struct berval src = {2, const_cast<char *>("hi")};
       return ber_dup_berval(&src);
     }},
    {"fber_flatten", flattened},
    {"caller's own two blocks", [] { return separate_value("mine"); }},
};

TEST(ValueFree, DecodedValuesAreOneNulTerminatedBlock) {
  struct berval **v = decoded_set();
  ASSERT_NE(v, nullptr);
  const size_t lens[] = {0, 3, 300};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NE(v[i], nullptr);
    EXPECT_EQ(v[i]->bv_len, lens[i]);
    EXPECT_TRUE(dz::ber::is_joined(v[i]));
    EXPECT_EQ(v[i]->bv_val[v[i]->bv_len], '\0');
  }
  EXPECT_EQ(std::memcmp(v[1]->bv_val, "a\0b", 3), 0);
  EXPECT_EQ(std::string(v[2]->bv_val), std::string(300, 'x'));
  EXPECT_EQ(v[3], nullptr);
  ber_free_berval_array(v);
}

TEST(ValueFree, EveryFormThroughBerFreeBerval) {
  for (const ValueForm &f : kForms) {
    SCOPED_TRACE(f.name);
    struct berval *bv = f.make();
    ASSERT_NE(bv, nullptr);
    ber_free_berval(bv);
  }
}

TEST(ValueFree, EveryFormMixedInOneArray) {
  // A decoded array whose slots a caller partly replaced, then extended
  // with every other form.
  struct berval **v = decoded_set();
  ASSERT_NE(v, nullptr);
  replaced(v[1]);
  ber_free_berval(v[2]);
  v[2] = separate_value("swapped in");
  constexpr size_t n = sizeof kForms / sizeof kForms[0];
  auto **all = static_cast<struct berval **>(malloc((3 + n + 1) * sizeof(struct berval *)));
  ASSERT_NE(all, nullptr);
  for (size_t i = 0; i < 3; ++i) all[i] = v[i];
  free(v);  // only the array: its values moved to `all`
  for (size_t i = 0; i < n; ++i) all[3 + i] = kForms[i].make();
  all[3 + n] = nullptr;
  ber_free_berval_array(all);
}

TEST(ValueFree, SeparateValueIsNotTakenForAJoinedOne) {
  // Bytes just past the berval are not enough: the mark must be there too.
  alignas(struct berval) unsigned char block[sizeof(struct berval) + 8] = {};
  auto *bv = reinterpret_cast<struct berval *>(block);
  bv->bv_len = 3;
  bv->bv_val = reinterpret_cast<char *>(bv + 1);
  EXPECT_FALSE(dz::ber::is_joined(bv));

  struct berval *joined = decoded_value("04 02 6F 6B");
  ASSERT_NE(joined, nullptr);
  EXPECT_TRUE(dz::ber::is_joined(joined));
  char *own = strdup("ok");
  char *was = joined->bv_val;
  joined->bv_val = own;
  EXPECT_FALSE(dz::ber::is_joined(joined));
  joined->bv_val = was;
  free(own);
  ber_free_berval(joined);
}

}  // namespace
