// Byte-exact encodings of fber_printf, its failures and buffer growth.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "ber_test_util.h"

using namespace bertest;

namespace {

// Runs fber_printf with many format strings and compares the octets and return codes it gives.
// Each table row pairs one call on a new element with its exact result, and EncodeTable runs one
// test per row. The tests after the table deal with what a single call can't show: tags and open
// sequences carried from call to call, the nesting limit, the move out of the inline buffer, and
// refused elements or arguments. The growth test also reads its output back with fber_scanf.
struct EncodeCase {
  const char *name;
  // A callable holds the whole call, because the arguments of a variadic function can't be kept as
  // plain data in a table.
  std::function<int(BerElement *)> encode;
  int rc;
  // Checked on failure too: items written before the failing one stay in the element, so "ix" with
  // 5 returns -1 and leaves 02 01 05.
  Bytes bytes;
};

// googletest finds this through the namespace of its argument; without it a failing row would be
// shown as raw object bytes.
void PrintTo(const EncodeCase &c, std::ostream *os) { *os << c.name; }

// The default octet is the letter text() uses, so filled(n) is the content expected from encoding
// text(n).
Bytes filled(size_t n, uint8_t v = 'a') { return Bytes(n, v); }
std::string text(size_t n) { return std::string(n, 'a'); }

// 127 is the last length that fits in one octet (7F); 128 is the first to need 84 and four length
// octets. The strings sit at namespace scope so that the captureless lambdas in the table can use
// them.
const std::string s127 = text(127), s128 = text(128), s200 = text(200);

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, WritesExactly) {
  const EncodeCase &c = GetParam();
  BerPtr ber(fber_alloc());
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(c.encode(ber.get()), c.rc);
  EXPECT_EQ(written(ber.get()), c.bytes);
  // Rows that fail make no claim about ber_len, only about the octets.
  if (c.rc == 0) {
    EXPECT_EQ(ber->ber_len, c.bytes.size());
  }
}

const char *vec_ab[] = {"a", "bc", nullptr};
const char *vec_empty[] = {nullptr};
// The explicit length carries the value past its embedded NUL, where a C string would end after
// one octet.
struct berval bv_bin = {3, const_cast<char *>("a\0b")};
struct berval bv_empty = {0, const_cast<char *>("")};
struct berval *bvec[] = {&bv_bin, &bv_empty, nullptr};
struct berval *bvec_empty[] = {nullptr};
// Taking 12 bits uses two octets and leaves 2 * 8 - 12 = 4 unused, the count written before the
// data. The unused low half of CD is expected to come out unchanged, not cleared.
const char bits[] = {char(0xAB), char(0xCD)};

// Integers from 0 to 127 take one content octet and others four, so 128 gives 02 04 00 00 00 80.
// Sequences and sets use a four-octet length even when empty. In search_request_head the inner
// content is 3 + 5 + 3 = 11 octets (0B); the outer adds the integer's 3 and the inner header's 6,
// giving 20 (14). A tag serves one item, or each value of a vector. 0xBF is refused because its
// low five bits are all ones, which announces a tag of several octets.
const EncodeCase kEncodeCases[] = {
        EncodeCase{"search_request_head",
                   [](BerElement *b) { return fber_printf(b, "{it{ess}}", 2, 0x63, 1, "o=x", "y"); }, 0,
                   hex("30 84 00 00 00 14 02 01 02 63 84 00 00 00 0B 0A 01 01 04 03 6F 3D 78 04 01 79")},
        EncodeCase{"int_0", [](BerElement *b) { return fber_printf(b, "i", 0); }, 0, hex("02 01 00")},
        EncodeCase{"int_5", [](BerElement *b) { return fber_printf(b, "i", 5); }, 0, hex("02 01 05")},
        EncodeCase{"int_127", [](BerElement *b) { return fber_printf(b, "i", 127); }, 0, hex("02 01 7F")},
        EncodeCase{"int_128", [](BerElement *b) { return fber_printf(b, "i", 128); }, 0, hex("02 04 00 00 00 80")},
        EncodeCase{"int_200", [](BerElement *b) { return fber_printf(b, "i", 200); }, 0, hex("02 04 00 00 00 C8")},
        EncodeCase{"int_minus_1", [](BerElement *b) { return fber_printf(b, "i", -1); }, 0, hex("02 04 FF FF FF FF")},
        EncodeCase{"int_minus_128", [](BerElement *b) { return fber_printf(b, "i", -128); }, 0, hex("02 04 FF FF FF 80")},
        EncodeCase{"int_min", [](BerElement *b) { return fber_printf(b, "i", INT_MIN); }, 0, hex("02 04 80 00 00 00")},
        EncodeCase{"int_max", [](BerElement *b) { return fber_printf(b, "i", INT_MAX); }, 0, hex("02 04 7F FF FF FF")},
        EncodeCase{"enum", [](BerElement *b) { return fber_printf(b, "e", 3); }, 0, hex("0A 01 03")},
        EncodeCase{"bool_true_any_nonzero", [](BerElement *b) { return fber_printf(b, "bb", 7, 0); }, 0,
                   hex("01 01 FF 01 01 00")},
        EncodeCase{"null", [](BerElement *b) { return fber_printf(b, "n"); }, 0, hex("05 00")},
        EncodeCase{"string_127", [](BerElement *b) { return fber_printf(b, "s", s127.c_str()); }, 0,
                   hex("04 7F") + filled(127)},
        EncodeCase{"string_128", [](BerElement *b) { return fber_printf(b, "s", s128.c_str()); }, 0,
                   hex("04 84 00 00 00 80") + filled(128)},
        EncodeCase{"string_200", [](BerElement *b) { return fber_printf(b, "s", s200.c_str()); }, 0,
                   hex("04 84 00 00 00 C8") + filled(200)},
        EncodeCase{"string_empty", [](BerElement *b) { return fber_printf(b, "s", ""); }, 0, hex("04 00")},
        EncodeCase{"string_null_fails", [](BerElement *b) { return fber_printf(b, "s", (char *)nullptr); }, -1,
                   hex("")},
        EncodeCase{"octets_with_nul", [](BerElement *b) { return fber_printf(b, "o", "a\0b", 3u); }, 0,
                   hex("04 03 61 00 62")},
        EncodeCase{"octets_empty", [](BerElement *b) { return fber_printf(b, "o", "", 0u); }, 0, hex("04 00")},
        EncodeCase{"empty_sequence", [](BerElement *b) { return fber_printf(b, "{}"); }, 0,
                   hex("30 84 00 00 00 00")},
        EncodeCase{"empty_set", [](BerElement *b) { return fber_printf(b, "[]"); }, 0, hex("31 84 00 00 00 00")},
        EncodeCase{"close_chars_interchangeable", [](BerElement *b) { return fber_printf(b, "{i][s}", 1, "a"); },
                   0, hex("30 84 00 00 00 03 02 01 01 31 84 00 00 00 03 04 01 61")},
        EncodeCase{"tagged_int", [](BerElement *b) { return fber_printf(b, "ti", 0x80u, 3); }, 0, hex("80 01 03")},
        EncodeCase{"tag_applies_to_one_item",
                   [](BerElement *b) { return fber_printf(b, "tsi", 0x80u, "ab", 3); }, 0,
                   hex("80 02 61 62 02 01 03")},
        EncodeCase{"tagged_sequence", [](BerElement *b) { return fber_printf(b, "t{}", 0xA0u); }, 0,
                   hex("A0 84 00 00 00 00")},
        EncodeCase{"tag_used_up_by_close",
                   [](BerElement *b) { return fber_printf(b, "{t}i", 0x80u, 1); }, 0,
                   hex("30 84 00 00 00 00 02 01 01")},
        EncodeCase{"later_tag_wins", [](BerElement *b) { return fber_printf(b, "tti", 0x80u, 0x81u, 1); }, 0,
                   hex("81 01 01")},
        EncodeCase{"tagged_vector_tags_each",
                   [](BerElement *b) { return fber_printf(b, "tv", 0x80u, vec_ab); }, 0,
                   hex("80 01 61 80 02 62 63")},
        EncodeCase{"vector", [](BerElement *b) { return fber_printf(b, "{v}", vec_ab); }, 0,
                   hex("30 84 00 00 00 07 04 01 61 04 02 62 63")},
        EncodeCase{"vector_null_and_empty",
                   [](BerElement *b) { return fber_printf(b, "vvVV", (char **)nullptr, vec_empty,
                                                          (struct berval **)nullptr, bvec_empty); },
                   0, hex("")},
        EncodeCase{"berval_vector", [](BerElement *b) { return fber_printf(b, "V", bvec); }, 0,
                   hex("04 03 61 00 62 04 00")},
        EncodeCase{"bits_12", [](BerElement *b) { return fber_printf(b, "B", bits, 12u); }, 0,
                   hex("03 03 04 AB CD")},
        EncodeCase{"bits_0", [](BerElement *b) { return fber_printf(b, "B", bits, 0u); }, 0, hex("03 01 00")},
        EncodeCase{"bits_126_bytes_short_length",
                   [](BerElement *b) {
                     // The unused-bits octet counts towards the length: 126 + 1 = 127 is the last
                     // that fits the short form, 7F.
                     static const Bytes v(126, 0x11);
                     return fber_printf(b, "B", v.data(), 126u * 8);
                   },
                   0, hex("03 7F 00") + Bytes(126, 0x11)},
        EncodeCase{"bits_127_bytes_long_length",
                   [](BerElement *b) {
                     // One data octet more makes 127 + 1 = 128, which needs the long form.
                     // Dropping one bit, 127 * 8 - 1 = 1015, still takes 127 octets and sets the
                     // unused count to 1.
                     static const Bytes v(127, 0x11);
                     return fber_printf(b, "B", v.data(), 127u * 8 - 1);
                   },
                   0, hex("03 84 00 00 00 80 01") + Bytes(127, 0x11)},
        EncodeCase{"unknown_x_after_items", [](BerElement *b) { return fber_printf(b, "ix", 5); }, -1,
                   hex("02 01 05")},
        EncodeCase{"unknown_outside_range", [](BerElement *b) { return fber_printf(b, "i~", 5); }, -1,
                   hex("02 01 05")},
        EncodeCase{"close_without_open", [](BerElement *b) { return fber_printf(b, "i}", 1); }, -1,
                   hex("02 01 01")},
        EncodeCase{"tag_above_one_octet", [](BerElement *b) { return fber_printf(b, "ti", 0x1F80u, 1); }, -1,
                   hex("")},
        EncodeCase{"multi_octet_tag_refused", [](BerElement *b) { return fber_printf(b, "ti", 0xBFu, 1); }, -1,
                   hex("")},
        EncodeCase{"empty_format", [](BerElement *b) { return fber_printf(b, ""); }, 0, hex("")},
};

INSTANTIATE_TEST_SUITE_P(Formats, EncodeTable, ::testing::ValuesIn(kEncodeCases),
                         [](const ::testing::TestParamInfo<EncodeCase> &p) {
                           // googletest requires these names to be unique and made of letters,
                           // digits and underscores, so row names must keep to that.
                           return std::string(p.param.name);
                         });

// A sequence may stay open between calls, and its length is settled by the close: 3 + 3 = 6 octets
// of content. ber_len covers both calls, 6 for the header and 6 for the content.
TEST(Encode, CallsAppendAndCountEverything) {
  BerPtr ber(fber_alloc());
  ASSERT_EQ(fber_printf(ber.get(), "{i", 1), 0);
  ASSERT_EQ(fber_printf(ber.get(), "s}", "x"), 0);
  EXPECT_EQ(written(ber.get()), hex("30 84 00 00 00 06 02 01 01 04 01 78"));
  EXPECT_EQ(ber->ber_len, 12u);
}

// A "t" with no item after it is kept in the element. The next call's first integer takes it (80
// 01 03) and the second falls back to the normal tag (02 01 04).
TEST(Encode, TagWaitsAcrossCalls) {
  BerPtr ber(fber_alloc());
  ASSERT_EQ(fber_printf(ber.get(), "t", 0x80u), 0);
  ASSERT_EQ(fber_printf(ber.get(), "ii", 3, 4), 0);
  EXPECT_EQ(written(ber.get()), hex("80 01 03 02 01 04"));
}

// If the tag outlived the failed call, the next integer would come out as 80 01 03 instead of 02
// 01 03.
TEST(Encode, FailureClearsWaitingTag) {
  BerPtr ber(fber_alloc());
  ASSERT_EQ(fber_printf(ber.get(), "tq", 0x80u), -1);
  ASSERT_EQ(fber_printf(ber.get(), "i", 3), 0);
  EXPECT_EQ(written(ber.get()), hex("02 01 03"));
}

// The same limit whether the stack came with the element (inline buffer)
// or is made on the first sequence (no inline buffer, as for reading).
TEST(Encode, HundredNestedSequencesAndNoMore) {
  for (int inline_size : {LBER_DEFAULT_INLINE_SIZE, 0}) {
    SCOPED_TRACE(inline_size);
    BerPtr ber(fber_alloc_sized(inline_size));
    EXPECT_EQ(fber_printf(ber.get(), "}"), -1);  // nothing open, no stack yet
    std::string open(100, '{');
    ASSERT_EQ(fber_printf(ber.get(), open.c_str()), 0);
    // Started after the hundred opens, so that the message looked for can only come from the next
    // one.
    TraceCapture trace;
    EXPECT_EQ(fber_printf(ber.get(), "{"), -1);
    EXPECT_NE(trace.text().find("fber_printf: more than 100 nested sequences\n"), std::string::npos);
    // The refused open must not have added a level: exactly 100 closes succeed, and the one after
    // them fails.
    ASSERT_EQ(fber_printf(ber.get(), std::string(100, '}').c_str()), 0);
    EXPECT_EQ(fber_printf(ber.get(), "}"), -1);
    Bytes out = written(ber.get());
    ASSERT_EQ(out.size(), 600u);
    // Level k from the inside holds the k-1 levels below it, six octets each.
    for (uint32_t depth = 0; depth < 100; ++depth) {
      // The outermost header, depth 0, holds 99 * 6 = 594 octets, so its length reads 00 00 02 52;
      // the innermost holds 0. As the sequences contain nothing but each other, the header for a
      // depth starts at depth * 6.
      uint32_t inner = (99 - depth) * 6;
      Bytes head{0x30, 0x84, uint8_t(inner >> 24), uint8_t(inner >> 16), uint8_t(inner >> 8), uint8_t(inner)};
      ASSERT_EQ(Bytes(out.begin() + depth * 6, out.begin() + depth * 6 + 6), head) << "depth " << depth;
    }
  }
}

TEST(Encode, ElementWithoutInlineBufferGetsItsStackOnFirstSequence) {
  BerPtr ber(fber_alloc_sized(0));
  EXPECT_EQ(ber->ber_sos, nullptr);
  ASSERT_EQ(fber_printf(ber.get(), "i", 1), 0);
  // An item outside a sequence needs no stack, so writing the integer must not have made one.
  EXPECT_EQ(ber->ber_sos, nullptr);
  ASSERT_EQ(fber_printf(ber.get(), "{s", "x"), 0);
  ASSERT_NE(ber->ber_sos, nullptr);
  EXPECT_EQ(ber->ber_sos->depth, 1u);
  ASSERT_EQ(fber_printf(ber.get(), "}"), 0);
  EXPECT_EQ(written(ber.get()), hex("02 01 01 30 84 00 00 00 03 04 01 78"));
}  // freeing the element frees the stack (leak checks)

TEST(Encode, UnknownFormatIsTraced) {
  TraceCapture trace;
  BerPtr ber(fber_alloc());
  EXPECT_EQ(fber_printf(ber.get(), "ix", 1), -1);
  EXPECT_NE(trace.text().find("unknown fmt x\n"), std::string::npos);
}

// A large value crosses the inline buffer; the result must not depend on
// where the element started.
TEST(Encode, GrowthBeyondInlineBufferMatchesHeapOnly) {
  // This one value outgrows the inline buffer by itself. With the 400 short strings, the whole
  // encoding comes to 6 + 3 + 10006 + 6 + 11997 = 22018 octets, so the buffer also has to grow
  // with data already in it.
  std::string big(10000, 'q');
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back(std::string(25 + i % 7, char('a' + i % 26)));
  // Uses EXPECT throughout, since the ASSERT macros return without a value and this lambda returns
  // the octets.
  auto encode = [&](BerElement *b) {
    EXPECT_EQ(fber_printf(b, "{is[", 7, big.c_str()), 0);
    for (const auto &s : many) EXPECT_EQ(fber_printf(b, "s", s.c_str()), 0);
    EXPECT_EQ(fber_printf(b, "]}"), 0);
    return written(b);
  };
  // Four starting points: the default inline buffer, none, a single byte, and a negative size,
  // which must work like the others.
  BerPtr inline_ber(fber_alloc()), heap_ber(fber_alloc_sized(0)), tiny_ber(fber_alloc_sized(1)),
      negative_ber(fber_alloc_sized(-5));
  Bytes a = encode(inline_ber.get());
  EXPECT_GT(a.size(), 6144u * 2);
  // The data must have left the inline area, or the comparison with the other elements would prove
  // nothing about the move.
  EXPECT_NE(inline_ber->ber_buf, fber_inline_buf(inline_ber.get()));
  EXPECT_EQ(encode(heap_ber.get()), a);
  EXPECT_EQ(encode(tiny_ber.get()), a);
  EXPECT_EQ(encode(negative_ber.get()), a);

  BerPtr back(fber_init2(nullptr));
  EXPECT_EQ(back, nullptr);
  back = reader(a);
  ber_int_t n = 0;
  char *s = nullptr;
  // The scan stops inside the outer sequence, and the next call goes on from there. The "a" item
  // hands over a malloc'd string that the caller frees.
  ASSERT_EQ(fber_scanf(back.get(), "{ia", &n, &s), LBER_OCTETSTRING);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(std::string(s), big);
  free(s);
  char **values = nullptr;
  ASSERT_NE(fber_scanf(back.get(), "[v]}", &values), LBER_ERROR);
  size_t count = 0;
  for (; values[count]; ++count) EXPECT_EQ(values[count], many[count]);
  EXPECT_EQ(count, many.size());
  // The vector ends with a null pointer; its strings are freed one by one before the array that
  // holds them.
  for (char **p = values; *p; ++p) free(*p);
  free(values);
}

// The encoding takes 6 + 3 + 6 + 6000 = 6015 octets and must still fit the inline buffer with at
// least one byte to spare.
TEST(Encode, SmallRequestStaysInline) {
  BerPtr ber(fber_alloc());
  std::string value(6000, 'v');
  ASSERT_EQ(fber_printf(ber.get(), "{is}", 1, value.c_str()), 0);
  EXPECT_EQ(ber->ber_buf, fber_inline_buf(ber.get()));
  EXPECT_LT(ber->ber_ptr, ber->ber_end);
}

TEST(Encode, GrowthKeepsASpareByteAndAtLeastDoubles) {
  BerPtr ber(fber_alloc_sized(0));
  for (int i = 1; i <= 200; ++i) {
    // Growth is measured against the octets in use before the call, not the old capacity. The
    // first pass starts from 0, so its doubling check holds for any size.
    size_t used_before = ber->ber_ptr - ber->ber_buf;
    size_t cap_before = ber->ber_end - ber->ber_buf;
    ASSERT_EQ(fber_printf(ber.get(), "s", std::string(i, 'z').c_str()), 0);
    size_t cap = ber->ber_end - ber->ber_buf;
    // Strictly less: one byte after the data has to remain free after each call, whether or not
    // the buffer grew.
    EXPECT_LT(ber->ber_ptr, ber->ber_end);
    if (cap != cap_before) {
      EXPECT_GE(cap, 2 * used_before);
    }
  }
}

// The refusal shows only in the trace: the call returns 0, while ber_len stays at the 3 octets
// written before the options were cleared.
TEST(Encode, NotAFastElementWritesNothing) {
  TraceCapture trace;
  BerPtr ber(fber_alloc());
  ASSERT_EQ(fber_printf(ber.get(), "i", 1), 0);
  ber->ber_options = 0;
  EXPECT_EQ(fber_printf(ber.get(), "ss", "a", "b"), 0);
  EXPECT_EQ(ber->ber_len, 3u);
  EXPECT_EQ(written(ber.get()), hex("02 01 01"));
  EXPECT_NE(trace.text().find("is not an FBER!!!\n"), std::string::npos);
}

TEST(Encode, BadArguments) {
  EXPECT_EQ(fber_printf(nullptr, "i", 1), -1);
  BerPtr ber(fber_alloc());
  EXPECT_EQ(fber_printf(ber.get(), nullptr), -1);
  // A null pointer is refused here with a length above zero, for octets as for bits, and must
  // leave no tag or length behind, as the last check shows.
  EXPECT_EQ(fber_printf(ber.get(), "o", (char *)nullptr, 2u), -1);
  EXPECT_EQ(fber_printf(ber.get(), "B", (char *)nullptr, 9u), -1);
  EXPECT_EQ(written(ber.get()), hex(""));
}

}  // namespace
