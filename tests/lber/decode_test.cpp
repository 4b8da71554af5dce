// fber_scanf and the lower readers on fixed inputs, including malformed ones.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ber_test_util.h"

using namespace bertest;

namespace {

// Feeds literal BER octets to fber_scanf and the readers beneath it, then checks the returned tag,
// the stored values, where reading stopped and what the outputs hold after a failure. Inputs sit
// in an ExactView, whose block ends with the data, so AddressSanitizer can see an overrun. Output
// pointers often start at the bogus address 1, which tells a stored null from an untouched
// variable. Arrays and strings that a call hands out belong to the test, even after some failures,
// and are freed here.
void free_strings(char **v) {
  if (v == nullptr) return;
  for (char **p = v; *p; ++p) free(*p);
  free(v);
}

// ---- integers ('i', 'e', 'b' and fber_get_long) ----

struct IntCase {
  const char *hex;
  ber_tag_t tag;  // LBER_ERROR: must fail
  // Not compared with the fber_scanf result when tag is LBER_ERROR.
  ber_int_t value;
};

class IntDecode : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntDecode, ReadsValueOrFails) {
  const IntCase &c = GetParam();
  for (char f : {'i', 'e', 'b'}) {
    ExactView in(hex(c.hex));
    // No row expects 12345, so a call that reports success without storing anything is caught.
    ber_int_t v = 12345;
    char fmt[2] = {f, 0};
    EXPECT_EQ(fber_scanf(in.get(), fmt, &v), c.tag) << c.hex << " with " << f;
    if (c.tag != LBER_ERROR) {
      EXPECT_EQ(v, c.value) << c.hex;
      EXPECT_EQ(in.left(), 0u);
    }
  }
  // fber_get_int is judged only by what it stores: a failure must replace 777 with 0, and a
  // negative value arrives as its two's-complement pattern, so 02 01 FF gives 0xFFFFFFFF.
  ExactView in(hex(c.hex));
  ber_uint_t u = 777;
  fber_get_int(in.get(), &u);
  EXPECT_EQ(u, c.tag == LBER_ERROR ? 0u : static_cast<ber_uint_t>(c.value));
}

// Contents are sign-extended from their first octet: FF 7F is 65407 - 65536 = -129, while 200
// needs the leading zero in 00 C8 because C8 alone would be -56. No contents at all read as 0.
// More than four content octets fail even if the value would fit, as in 00 00 00 00 01, and so
// does a length written in five octets. Tags whose low five bits are all set, such as 1F and BF,
// are refused.
INSTANTIATE_TEST_SUITE_P(
    Values, IntDecode,
    ::testing::Values(IntCase{"02 01 FF", 0x02, -1}, IntCase{"02 02 FF 7F", 0x02, -129},
                      IntCase{"02 02 00 C8", 0x02, 200}, IntCase{"02 00", 0x02, 0},
                      IntCase{"02 01 05", 0x02, 5}, IntCase{"02 01 80", 0x02, -128},
                      IntCase{"02 03 FF FF FF", 0x02, -1}, IntCase{"02 04 80 00 00 00", 0x02, INT_MIN},
                      IntCase{"02 04 7F FF FF FF", 0x02, INT_MAX}, IntCase{"01 01 FF", 0x01, -1},
                      IntCase{"0A 01 03", 0x0A, 3}, IntCase{"80 01 05", 0x80, 5},
                      IntCase{"02 84 00 00 00 01 05", 0x02, 5}, IntCase{"02 81 02 01 00", 0x02, 256},
                      IntCase{"02 05 00 00 00 00 01", LBER_ERROR, 0},
                      IntCase{"02 02 FF", LBER_ERROR, 0},          // length past the data
                      IntCase{"02 84 7F FF FF FF 00", LBER_ERROR, 0},
                      IntCase{"02", LBER_ERROR, 0}, IntCase{"", LBER_ERROR, 0},
                      IntCase{"1F 01 05", LBER_ERROR, 0}, IntCase{"BF 01 05", LBER_ERROR, 0},
                      IntCase{"02 85 00 00 00 00 01 05", LBER_ERROR, 0},
                      IntCase{"02 83 00 00", LBER_ERROR, 0}));  // length octets past the data

// ---- headers (fber_peek_tag / fber_skip_tag) ----

struct HeaderCase {
  const char *hex;
  ber_tag_t tag;
  // Compared only when the header is readable, as is the header size below.
  ber_len_t len;
  size_t header;  // octets skip_tag moves over
};

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, PeekAndSkip) {
  const HeaderCase &c = GetParam();
  ExactView in(hex(c.hex));
  ber_len_t len = 999;
  EXPECT_EQ(fber_peek_tag(in.get(), &len), c.tag) << c.hex;
  // Peeking reports the tag but must leave the position alone, so the skip that follows sees the
  // same header.
  EXPECT_EQ(in.consumed(), 0u);
  EXPECT_EQ(fber_skip_tag(in.get(), &len), c.tag) << c.hex;
  if (c.tag != LBER_ERROR) {
    EXPECT_EQ(len, c.len) << c.hex;
    EXPECT_EQ(in.consumed(), c.header) << c.hex;
  } else {
    // A header that cannot be read is not partly consumed.
    EXPECT_EQ(in.consumed(), 0u);
  }
  // Each row expects an error here: a good header is the last thing in its input, so nothing is
  // left after the skip, and a bad one is still at ber_ptr. The call also shows that the length
  // pointer may be null.
  EXPECT_EQ(fber_peek_tag(in.get(), nullptr) == LBER_ERROR, c.tag == LBER_ERROR || in.left() < 2);
}

// In 64 81 80 the 81 announces one length octet, 80, so the length is 128 and the header takes 3
// octets; with 84 it takes 1 + 1 + 4 = 6. A bare 80 counts as length 0. Length prefixes above 84
// are refused whatever the octets after them say.
INSTANTIATE_TEST_SUITE_P(
    Cases, Header,
    ::testing::Values(HeaderCase{"30 05", 0x30, 5, 2},  // length not checked against data
                      HeaderCase{"30 84 00 00 00 05", 0x30, 5, 6}, HeaderCase{"30 80", 0x30, 0, 2},
                      HeaderCase{"64 81 80", 0x64, 128, 3}, HeaderCase{"30 84 FF FF FF FF", 0x30, 0xFFFFFFFFu, 6},
                      HeaderCase{"1F 00", LBER_ERROR, 0, 0}, HeaderCase{"BF 00", LBER_ERROR, 0, 0},
                      HeaderCase{"30 85 00 00 00 00 05", LBER_ERROR, 0, 0},
                      HeaderCase{"30 FF", LBER_ERROR, 0, 0}, HeaderCase{"30 82 01", LBER_ERROR, 0, 0},
                      HeaderCase{"30", LBER_ERROR, 0, 0}));

// ---- strings ----

TEST(DecodeString, AllocatedForms) {
  {
    ExactView in(hex("04 00"));
    char *s = reinterpret_cast<char *>(1);
    EXPECT_EQ(fber_scanf(in.get(), "a", &s), LBER_OCTETSTRING);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
  }
  {
    ExactView in(hex("04 03 61 00 62 80 02 68 69"));
    struct berval *bv = nullptr;
    char *s = nullptr;
    // The result is the tag of the last item read, here 80, and a string is accepted under that
    // tag too.
    EXPECT_EQ(fber_scanf(in.get(), "Oa", &bv, &s), 0x80u);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->bv_len, 3u);
    // Comparing 4 octets for a length of 3 includes the NUL that is stored after the contents but
    // not counted in bv_len.
    EXPECT_EQ(std::memcmp(bv->bv_val, "a\0b\0", 4), 0);
    EXPECT_STREQ(s, "hi");
    ber_free_berval(bv);
    free(s);
  }
  {
    ExactView in(hex("04 05 61 62"));  // claims more than there is
    char *s = reinterpret_cast<char *>(1);
    struct berval *bv = reinterpret_cast<struct berval *>(1);
    EXPECT_EQ(fber_scanf(in.get(), "a", &s), LBER_ERROR);
    EXPECT_EQ(s, nullptr);
    // This fails wherever the first call stopped: the original header claims 5 octets with 2
    // present, and 61 62 taken as a header would claim 98.
    EXPECT_EQ(fber_scanf(in.get(), "O", &bv), LBER_ERROR);
    EXPECT_EQ(bv, nullptr);
  }
}

TEST(DecodeString, RawOctets) {
  ExactView in(hex("04 02 C3 A9 04 09 61"));
  // Both fields start out wrong, so the successful read has to overwrite the length as well as the
  // pointer.
  struct berval bv = {5, reinterpret_cast<char *>(1)};
  EXPECT_EQ(fber_scanf(in.get(), "o", &bv), LBER_OCTETSTRING);
  EXPECT_EQ(bv.bv_len, 2u);
  EXPECT_EQ(std::memcmp(bv.bv_val, "\xC3\xA9", 3), 0);
  // The next call overwrites bv_val without releasing it, so the first string must be freed before
  // that.
  free(bv.bv_val);
  EXPECT_EQ(fber_scanf(in.get(), "o", &bv), LBER_ERROR);
  EXPECT_EQ(bv.bv_val, nullptr);
  EXPECT_EQ(bv.bv_len, 0u);
}

struct BufCase {
  const char *hex;
  ber_len_t size;
  bool ok;
  // Meaningful only when ok is true; after a failure the length must still equal size.
  ber_len_t out_len;
};

class CallerBuffer : public ::testing::TestWithParam<BufCase> {};

TEST_P(CallerBuffer, NeedsRoomForTheNul) {
  const BufCase &c = GetParam();
  ExactView in(hex(c.hex));
  std::vector<char> buf(c.size + 1, '#');  // one guard byte past the stated size
  ber_len_t len = c.size;
  // len works both ways: it goes in as the room in the buffer, NUL included, and comes back as the
  // number of content octets.
  ber_tag_t tag = fber_scanf(in.get(), "s", buf.data(), &len);
  EXPECT_EQ(tag != LBER_ERROR, c.ok) << c.hex << " size " << c.size;
  EXPECT_EQ(buf[c.size], '#');
  if (c.ok) {
    EXPECT_EQ(len, c.out_len);
    EXPECT_EQ(buf[len], '\0');
  } else {
    EXPECT_EQ(len, c.size);
  }
}

// Room for 4 takes abc and its NUL but not abcd, and an empty string still needs 1. The row with
// size 10 fails for another reason: its header claims 3 octets and only 2 are there.
INSTANTIATE_TEST_SUITE_P(Sizes, CallerBuffer,
                         ::testing::Values(BufCase{"04 03 61 62 63", 4, true, 3},
                                           BufCase{"04 04 61 62 63 64", 4, false, 0},
                                           BufCase{"04 00", 1, true, 0}, BufCase{"04 00", 0, false, 0},
                                           BufCase{"04 03 61 62", 10, false, 0},
                                           BufCase{"04 01 61", 401, true, 1}));

// ---- bit strings, null, tags, lengths, skipping ----

TEST(DecodeOther, BitStrings) {
  // The first content octet counts the unused bits at the end, so 04 AB C0 holds 2 * 8 - 4 = 12
  // bits. Counts of 8 and 9 are refused, as is a string without that octet; the last row claims
  // more contents than there are.
  struct Case {
    const char *hex;
    bool ok;
    ber_len_t bits;
  } cases[] = {{"03 03 04 AB C0", true, 12}, {"03 01 00", true, 0},   {"03 00", false, 0},
               {"03 01 08", false, 0},       {"03 02 09 FF", false, 0}, {"03 04 00 FF", false, 0}};
  for (const Case &c : cases) {
    ExactView in(hex(c.hex));
    char *bytes = reinterpret_cast<char *>(1);
    ber_len_t bits = 0;
    EXPECT_EQ(fber_scanf(in.get(), "B", &bytes, &bits) != LBER_ERROR, c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(bits, c.bits);
      if (bits == 12) {
        EXPECT_EQ(std::memcmp(bytes, "\xAB\xC0", 2), 0);
      }
      // Zero bits come this way too, so the call must have replaced the address 1 with something
      // free accepts.
      free(bytes);
    } else {
      EXPECT_EQ(bytes, nullptr) << c.hex;
    }
  }
}

TEST(DecodeOther, NullTagLengthAndSkip) {
  ExactView in(hex("05 00 05 01 00"));
  EXPECT_EQ(fber_scanf(in.get(), "n"), LBER_NULL);
  // The second null element carries one content octet, which makes it invalid.
  EXPECT_EQ(fber_scanf(in.get(), "n"), LBER_ERROR);

  ExactView tagged(hex("80 01 05"));
  ber_tag_t tag = 0;
  ber_int_t v = 0;
  // The t item looks at the tag without consuming it, which is why i can still read the same
  // element.
  EXPECT_EQ(fber_scanf(tagged.get(), "ti", &tag, &v), 0x80u);
  EXPECT_EQ(tag, 0x80u);
  EXPECT_EQ(v, 5);
  // At the end of the data t fails, and it also stores LBER_ERROR in place of the old tag.
  EXPECT_EQ(fber_scanf(tagged.get(), "t", &tag), LBER_ERROR);
  EXPECT_EQ(tag, LBER_ERROR);

  ExactView seq(hex("A3 84 00 00 00 03 04 01 61"));
  ber_len_t len = 0;
  char *s = nullptr;
  // The l item only peeks at the length, T then moves over the whole header, and a reads the
  // string inside. Had l moved, T would not report A3.
  EXPECT_EQ(fber_scanf(seq.get(), "lTa", &len, &tag, &s), LBER_OCTETSTRING);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(tag, 0xA3u);
  EXPECT_STREQ(s, "a");
  free(s);
  EXPECT_EQ(fber_scanf(seq.get(), "T", &tag), LBER_ERROR);
  EXPECT_EQ(tag, LBER_ERROR);

  ExactView skip(hex("30 84 00 00 00 03 02 01 01 04 01 7A 04 40 61"));
  // The x item passes over the whole sequence, 6 header octets and 3 of contents, and lands on the
  // string z.
  EXPECT_EQ(fber_scanf(skip.get(), "xa", &s), LBER_OCTETSTRING);
  EXPECT_STREQ(s, "z");
  free(s);
  EXPECT_EQ(fber_skip_element(skip.get()), 0);  // claims 64 bytes: stops at the end
  EXPECT_EQ(skip.left(), 0u);
  // With no header left to read, skipping is an error rather than another stop at the end.
  EXPECT_EQ(fber_skip_element(skip.get()), -1);
}

TEST(DecodeOther, EmptyFormatTouchesNothing) {
  ExactView in(hex("30 03 02 01 05"));
  // The result for an empty format is 0, which differs from LBER_ERROR.
  EXPECT_EQ(fber_scanf(in.get(), ""), 0u);
  EXPECT_EQ(in.consumed(), 0u);
  ber_int_t v = 0;
  // The closing brace does not replace the integer's tag as the result.
  EXPECT_EQ(fber_scanf(in.get(), "{i}", &v), LBER_INTEGER);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(fber_scanf(nullptr, "i", &v), LBER_ERROR);
}

TEST(DecodeOther, UnknownFormatFailsAndIsTraced) {
  // Capture has to start before the calls whose messages are examined.
  TraceCapture trace;
  ExactView in(hex("02 01 05 02 01 06"));
  ber_int_t v = 0;
  // Items before the unknown letter take effect: the first i stores 5 and consumes 3 octets. The q
  // ends the call, so the second i never overwrites v with 6.
  EXPECT_EQ(fber_scanf(in.get(), "iqi", &v, &v), LBER_ERROR);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(in.consumed(), 3u);
  std::string out = trace.text();
  EXPECT_NE(out.find("unknown fmt q\n"), std::string::npos);
  EXPECT_NE(out.find("fber_scanf fmt (iqi) ber:\n"), std::string::npos);
  EXPECT_EQ(out.find("XX05258"), std::string::npos);  // one content octet: not traced
}

TEST(DecodeOther, TracesLongIntegersAndOffsets) {
  TraceCapture trace;
  ExactView in(hex("02 01 01 02 02 00 C8"));
  ber_int_t v = 0;
  EXPECT_EQ(fber_scanf(in.get(), "i", &v), LBER_INTEGER);
  EXPECT_EQ(fber_scanf(in.get(), "i", &v), LBER_INTEGER);
  std::string out = trace.text();
  // The second call starts after the 3 octets of the first integer, with all 7 octets of input as
  // the length.
  EXPECT_NE(out.find("fber_scanf fmt (i) offset=3 length=7\n"), std::string::npos);
  // The contents 00 C8 fill the low end of a four-octet network-order word, 00 00 00 C8. A
  // little-endian host reads that as C8000000 before conversion and C8 after it, so the expected
  // text assumes such a host.
  EXPECT_NE(out.find("XX05258: fber_get_long: netnum: 0X000000C8000000 LBER_NTOHL = 0X000000000000C8\n"),
            std::string::npos)
      << out;
}

TEST(DecodeOther, NullPlacesFailTheItem) {
  ExactView in(hex("04 01 61"));
  EXPECT_EQ(fber_scanf(in.get(), "a", (char **)nullptr), LBER_ERROR);
  EXPECT_EQ(fber_get_long(in.get(), nullptr), LBER_ERROR);
  fber_get_int(in.get(), nullptr);
  // None of the three calls may consume the header before noticing that there is nowhere to store
  // the value.
  EXPECT_EQ(in.consumed(), 0u);
}

TEST(DecodeOther, FirstElement) {
  ExactView in(hex("30 06 02 01 05 04 01 61 99"));
  ber_len_t len = 0;
  char *last = nullptr;
  // Tag and length describe the first inner element, which is peeked at and not consumed: only the
  // 2 octets of the outer header are passed. The end of the contents is 2 + 6 = 8, so the trailing
  // 99 lies outside.
  EXPECT_EQ(fber_first_element(in.get(), &len, &last), LBER_INTEGER);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(last, in.get()->ber_buf + 8);
  EXPECT_EQ(in.consumed(), 2u);

  ExactView empty(hex("30 00 02 01 05"));
  // The integer after the empty sequence is not part of it and must not be reported.
  EXPECT_EQ(fber_first_element(empty.get(), &len, &last), LBER_ERROR);
  ExactView overlong(hex("30 7F 02 01 05"));  // contents claimed past the data
  EXPECT_EQ(fber_first_element(overlong.get(), &len, &last), LBER_INTEGER);
  // The end is cut back to the data instead of pointing 127 octets on.
  EXPECT_EQ(last, overlong.get()->ber_end);
  ExactView bad(hex("1F 00"));
  EXPECT_EQ(fber_first_element(bad.get(), &len, &last), LBER_ERROR);
}

// ---- sets of values ----

Bytes string_set(size_t n, uint8_t tag = 0x31) {
  // Values are v0, v1 and so on, short enough for a one-octet length. The set's own length is
  // written in four octets whatever its size: three values make 3 * 4 = 12 octets, so 00 00 00 0C.
  Bytes inner;
  for (size_t i = 0; i < n; ++i) {
    std::string v = "v" + std::to_string(i);
    inner.push_back(0x04);
    inner.push_back(static_cast<uint8_t>(v.size()));
    inner.insert(inner.end(), v.begin(), v.end());
  }
  uint32_t len = static_cast<uint32_t>(inner.size());
  Bytes out{tag, 0x84, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  return out + inner;
}

TEST(DecodeSet, EmptySetIsNotAFailure) {
  ExactView in(hex("30 00"));
  char **v = reinterpret_cast<char **>(1);
  // Braces yield no tag of their own and an empty set yields none either, so the result stays at
  // its starting value of 0.
  EXPECT_EQ(fber_scanf(in.get(), "{v}", &v), 0u);
  EXPECT_EQ(v, nullptr);

  ExactView after_int(hex("02 01 07 31 80"));
  ber_int_t n = 0;
  struct berval **bv = reinterpret_cast<struct berval **>(1);
  EXPECT_EQ(fber_scanf(after_int.get(), "i[V]", &n, &bv), LBER_INTEGER);  // keeps the previous result
  EXPECT_EQ(bv, nullptr);

  // Input without even a set header is treated like an empty set, not as an error.
  ExactView nothing(hex(""));
  EXPECT_EQ(fber_scanf(nothing.get(), "v", &v), 0u);
  EXPECT_EQ(v, nullptr);
}

TEST(DecodeSet, ArraysOfEverySize) {
  // The sizes fall on both sides of 1024 and go past 2048, to catch arrays that are miscounted or
  // outgrow their first allocation.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 1023u, 1024u, 1025u, 2049u, 3100u}) {
    ExactView in(string_set(n));
    char **v = nullptr;
    EXPECT_EQ(fber_scanf(in.get(), "[v]", &v), LBER_OCTETSTRING) << n;
    ASSERT_NE(v, nullptr);
    size_t count = 0;
    // The walk relies on the NULL after the last value; a missing terminator would run off the
    // array.
    for (; v[count]; ++count) ASSERT_EQ(std::string(v[count]), "v" + std::to_string(count));
    EXPECT_EQ(count, n);
    free_strings(v);

    ExactView again(string_set(n, 0x30));
    struct berval **bv = nullptr;
    EXPECT_EQ(fber_scanf(again.get(), "{V}", &bv), LBER_OCTETSTRING);
    count = 0;
    for (; bv[count]; ++count) ASSERT_EQ(bv[count]->bv_len, ("v" + std::to_string(count)).size());
    EXPECT_EQ(count, n);
    ber_free_berval_array(bv);
  }
}

TEST(DecodeSet, StopsAtTheEndOfTheSet) {
  // Two values in the set, then a string outside it.
  ExactView in(hex("31 06 04 01 61 04 01 62 04 01 63"));
  // The set's length of 6 covers two values of 3 octets each, so the third string is left for the
  // a item.
  char **v = nullptr;
  char *after = nullptr;
  EXPECT_EQ(fber_scanf(in.get(), "[v]a", &v, &after), LBER_OCTETSTRING);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "b");
  EXPECT_EQ(v[2], nullptr);
  EXPECT_STREQ(after, "c");
  free_strings(v);
  free(after);
}

TEST(DecodeSet, FailedValueLeavesPartialArray) {
  ExactView in(hex("31 08 04 01 61 04 01 62 04 05 63"));
  char **v = nullptr;
  EXPECT_EQ(fber_scanf(in.get(), "[v]", &v), LBER_ERROR);
  // The values read before the failure are handed over in a terminated array, and the caller must
  // free them although the call failed.
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "b");
  EXPECT_EQ(v[2], nullptr);
  free_strings(v);

  ExactView bad_inner(hex("31 04 04 01 61 1F"));  // next header unreadable: stop quietly
  struct berval **bv = nullptr;
  EXPECT_EQ(fber_scanf(bad_inner.get(), "[V]", &bv), LBER_OCTETSTRING);
  ASSERT_NE(bv, nullptr);
  EXPECT_EQ(bv[1], nullptr);
  ber_free_berval_array(bv);
}

// The array is sized from a first walk over the set; whatever the shape,
// the values read, the stop and the result are those of reading one value
// after another.
struct SetShape {
  const char *hex;
  // This is 0 when no value could be read, because nothing was read before the set either.
  ber_tag_t result;
  std::vector<std::string> values;  // what the array holds before its NULL
  size_t left;                      // bytes after the stop
};

class SetShapes : public ::testing::TestWithParam<SetShape> {};

TEST_P(SetShapes, ReadValueByValue) {
  const SetShape &c = GetParam();
  // Both array forms must agree on the values, the result and the stopping point.
  for (bool as_bervals : {false, true}) {
    ExactView in(hex(c.hex));
    std::vector<std::string> got;
    ber_tag_t rc;
    if (as_bervals) {
      struct berval **v = nullptr;
      rc = fber_scanf(in.get(), "V", &v);
      for (struct berval **p = v; p && *p; ++p) got.emplace_back((*p)->bv_val, (*p)->bv_len);
      ber_free_berval_array(v);
    } else {
      char **v = nullptr;
      rc = fber_scanf(in.get(), "v", &v);
      for (char **p = v; p && *p; ++p) got.emplace_back(*p);
      free_strings(v);
    }
    EXPECT_EQ(rc, c.result) << c.hex;
    EXPECT_EQ(got, c.values) << c.hex;
    EXPECT_EQ(in.left(), c.left) << c.hex;
  }
}

// The count of octets left shows how far the failing value got. When its contents run past the
// data its header is already consumed, so 04 05 62 leaves 1. When its header is unreadable nothing
// of it is consumed: the row with 1F 01 62 04 00 leaves all 5.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SetShapes,
    ::testing::Values(
        SetShape{"31 06 04 01 61 04 01 62", LBER_OCTETSTRING, {"a", "b"}, 0},
        // The set claims less than its last value: that value is still read whole.
        SetShape{"31 04 04 01 61 04 03 62 63 64", LBER_OCTETSTRING, {"a", "bcd"}, 0},
        // The set claims more than the data: the values there are read.
        SetShape{"31 20 04 01 61 04 01 62", LBER_OCTETSTRING, {"a", "b"}, 0},
        // The last value runs past the data: the ones before stay, the call fails.
        SetShape{"31 06 04 01 61 04 05 62", LBER_ERROR, {"a"}, 1},
        // A value with a long-form length, then one with a multi-octet tag: stop quietly.
        SetShape{"31 09 04 81 01 61 1F 01 62 04 00", LBER_OCTETSTRING, {"a"}, 5},
        // Five-octet length of the second value: unreadable, stop quietly.
        SetShape{"31 0A 04 01 61 04 85 00 00 00 00 01", LBER_OCTETSTRING, {"a"}, 7},
        // Any tag is a value; an empty one too.
        SetShape{"31 04 80 00 0C 00", 0x0Cu, {"", ""}, 0},
        // A first value that cannot be read leaves the array NULL and the previous result.
        SetShape{"31 02 1F 00", 0u, {}, 2},
        SetShape{"31 01 04", 0u, {}, 1}));

TEST(DecodeSet, PublicSetReadersKeepPrevious) {
  ExactView in(hex("31 00"));
  char **v = reinterpret_cast<char **>(1);
  // The last argument stands for the result so far, and it comes back unchanged when the set adds
  // no value.
  EXPECT_EQ(fber_get_string_set(in.get(), &v, 0x42), 0x42u);
  EXPECT_EQ(v, nullptr);
  ExactView one(hex("30 03 04 01 61"));
  struct berval **bv = nullptr;
  // Once a value is read, its tag takes the place of the 42 passed in.
  EXPECT_EQ(fber_get_berval_set(one.get(), &bv, 0x42), LBER_OCTETSTRING);
  ber_free_berval_array(bv);
}

// ---- LDAP shapes: an entry read the way attribute lookup reads it ----

TEST(DecodeEntry, SkipToTheWantedAttribute) {
  BerPtr out(fber_alloc());
  const char *cn[] = {"Ann", nullptr};
  const char *mail[] = {"a@x", "b@x", nullptr};
  // The t item supplies the tag 64 for the brace that follows it.
  ASSERT_EQ(fber_printf(out.get(), "{it{s{{s[v]}{s[v]}}}}", 4, 0x64u, "cn=Ann,o=x", "cn", cn, "mail", mail), 0);
  Bytes pdu = written(out.get());

  ExactView in(pdu);
  ber_int_t msgid = 0;
  ASSERT_EQ(fber_scanf(in.get(), "{i", &msgid), LBER_INTEGER);
  char type[401];
  ber_len_t len = sizeof type;
  // Enters the entry, skips its name with x, enters the attribute list and the first attribute,
  // then reads that attribute's type.
  ASSERT_NE(fber_scanf(in.get(), "{x{{s", type, &len), LBER_ERROR);
  EXPECT_STREQ(type, "cn");
  // The previous read left the type's length in len, 2 for cn, so the full room must be restored
  // or mail would not fit.
  len = sizeof type;
  // The x item passes over the unread values of cn, which puts the next brace at the following
  // attribute.
  ASSERT_NE(fber_scanf(in.get(), "x}{s", type, &len), LBER_ERROR);
  EXPECT_STREQ(type, "mail");
  char **values = nullptr;
  ASSERT_NE(fber_scanf(in.get(), "[v]", &values), LBER_ERROR);
  EXPECT_STREQ(values[0], "a@x");
  EXPECT_STREQ(values[1], "b@x");
  EXPECT_EQ(values[2], nullptr);
  free_strings(values);
  len = sizeof type;
  // Reading mail's values used up the data, so the brace finds no header and the lookup loop would
  // end here.
  EXPECT_EQ(fber_scanf(in.get(), "}{s", type, &len), LBER_ERROR);  // no more attributes
}

}  // namespace
