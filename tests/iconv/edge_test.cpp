// The conversion rules at their edges, through the shipped tables.
#include <gtest/gtest.h>

#include <string>

#include "nuv_test_util.h"

namespace {

using nuvtest::convert;

class Edge : public ::testing::Test {
 protected:
  void SetUp() override { nuvtest::use_build_tables(); }
  nuv_converter *open(const char *name) {
    nuv_converter *c = nuv_open(name);
    EXPECT_NE(c, nullptr) << name;
    opened_.push_back(c);
    return c;
  }
  void TearDown() override {
    for (auto *c : opened_) nuv_close(c);
  }
  std::vector<nuv_converter *> opened_;
};

TEST_F(Edge, OutputRoomForWholeCharactersOnly) {
  auto *latin1 = open("ISO-8859-1");
  auto r = convert(latin1, true, "a\xE9z", 2);
  EXPECT_EQ(r.rc, NUV_OUTPUT_FULL);
  EXPECT_EQ(r.out, "a");
  EXPECT_EQ(r.consumed, 1u);  // the input stays on the 0xE9
  auto *sjis = open("Shift_JIS");
  r = convert(sjis, false, "x\xE3\x81\x82", 2);  // U+3042 needs two bytes
  EXPECT_EQ(r.rc, NUV_OUTPUT_FULL);
  EXPECT_EQ(r.out, "x");
  EXPECT_EQ(r.consumed, 1u);
  auto *gb = open("GB18030");
  r = convert(gb, false, "\xF0\x9F\x98\x80", 3);
  EXPECT_EQ(r.rc, NUV_OUTPUT_FULL);
  EXPECT_EQ(r.consumed, 0u);
}

TEST_F(Edge, MalformedUtf8BecomesQuestionMark) {
  struct Case {
    const char *page, *in, *want;
  } cases[] = {
      {"ISO-8859-1", "\x80" "A", "?A"},            // lone continuation byte
      {"ISO-8859-1", "\xC3\xA9", "\xE9"},
      {"ISO-8859-1", "\xF0\x9F\x98\x80", "??"},     // read as three bytes, then a lone 0x80
      {"Shift_JIS", "\xBF\xE3\x81\x82", "?\x82\xA0"},
      {"GB18030", "\xF8" "A", "?A"},               // no lead byte of kinds 6 and 10
      {"GB18030", "\xC3\xA9", "\xA8\xA6"},
  };
  for (const auto &c : cases) {
    auto r = convert(open(c.page), false, c.in);
    EXPECT_EQ(r.rc, 0) << c.page << " " << c.in;
    EXPECT_EQ(r.out, c.want) << c.page << " " << c.in;
  }
}

TEST_F(Edge, CharacterCutAtTheEndOfInput) {
  struct Case {
    const char *page;
    bool to_utf8;
    std::string in;
    size_t consumed;
  } cases[] = {
      {"Shift_JIS", true, "ab\x82", 2},                  // trailing lead byte
      {"EUC-JP", true, "a\x8F\xB0", 1},                  // three-byte sequence cut
      {"GB18030", true, "a\x90\x30\x81", 1},             // four-byte sequence cut
      {"GB18030", true, "a\x81", 1},
      {"IBM939", true, std::string("\xC1\x0E\x45", 3), 2},  // the shift-out is consumed
      {"ISO-8859-1", false, "a\xC3", 1},
      {"ISO-8859-1", false, "a\xE3\x81", 1},
      {"GB18030", false, "a\xF0\x9F\x98", 1},
  };
  for (const auto &c : cases) {
    auto r = convert(open(c.page), c.to_utf8, c.in);
    EXPECT_EQ(r.rc, NUV_INCOMPLETE) << c.page;
    EXPECT_EQ(r.consumed, c.consumed) << c.page;
  }
}

TEST_F(Edge, Gb18030FourByteAndSupplementary) {
  auto *gb = open("GB18030");
  EXPECT_EQ(convert(gb, true, "\x90\x30\x81\x30").out, "\xF0\x90\x80\x80");
  EXPECT_EQ(convert(gb, false, "\xF0\x9F\x98\x80").out, "\x94\x39\xFC\x36");
  EXPECT_EQ(convert(gb, true, "\x81\x30\x81\x30").out, "\xC2\x80");  // first linear index
  EXPECT_EQ(convert(gb, true, "\xE3\x32\x9A\x35").out, "\xF4\x8F\xBF\xBF");  // U+10FFFF
  EXPECT_EQ(convert(gb, true, "\xE3\x32\x9A\x36").out, "?");  // beyond Unicode
  EXPECT_EQ(convert(gb, false, "\xF4\x90\x80\x80").out, "?");
  // Malformed four-byte forms: "?" for the lead, the rest read again.
  EXPECT_EQ(convert(gb, true, "\x81\x3Axyz").out, "?:xyz");
  EXPECT_EQ(convert(gb, true, "\x81" "A").out, "\xE4\xB8\x84");
  EXPECT_EQ(convert(gb, true, "\x81\x20").out, "? ");
  EXPECT_EQ(convert(gb, true, "\x80\xFF").out, "??");
  // A character glibc maps to a two-byte code beyond U+FFFF is written in
  // its four-byte form, which glibc reads back as the same character.
  auto r = convert(gb, false, "\xF0\xA0\x82\x87");  // U+20087
  ASSERT_EQ(r.out.size(), 4u);
  nuvtest::Glibc g("UTF-8", "GB18030");
  std::string back;
  ASSERT_TRUE(g.run(r.out, back));
  EXPECT_EQ(back, "\xF0\xA0\x82\x87");
}

TEST_F(Edge, ShiftStates) {
  auto *ebc = open("IBM939");
  auto dbcs = convert(ebc, false, "\xE3\x80\x80");  // U+3000, ideographic space
  ASSERT_EQ(dbcs.out, "\x0E\x40\x40");
  std::string in = "A\xE3\x80\x80" "B";
  EXPECT_EQ(convert(ebc, false, in).out, "\xC1\x0E\x40\x40\x0F\xC2");
  // Ending in double-byte mode: the flush call writes the shift-in once.
  auto r = convert(ebc, false, "A\xE3\x80\x80");
  EXPECT_EQ(r.out, "\xC1\x0E\x40\x40");
  char buf[4];
  char *op = buf;
  size_t room = sizeof buf;
  EXPECT_EQ(nuv_from_utf8(ebc, nullptr, nullptr, &op, &room), 0);
  EXPECT_EQ(std::string(buf, op), "\x0F");
  EXPECT_EQ(nuv_from_utf8(ebc, nullptr, nullptr, &op, &room), 0);
  EXPECT_EQ(op - buf, 1);
  // A group that does not fit whole is not begun.
  r = convert(ebc, false, in, 3);
  EXPECT_EQ(r.rc, NUV_OUTPUT_FULL);
  EXPECT_EQ(r.out, "\xC1");
  EXPECT_EQ(r.consumed, 1u);
  // Towards UTF-8: shift bytes produce nothing; control bytes of
  // double-byte mode have their own values.
  EXPECT_EQ(convert(ebc, true, std::string("\xC1\x0E\x40\x40\x0F\xC2", 6)).out,
            "A\xE3\x80\x80" "B");
  EXPECT_EQ(convert(ebc, true, std::string("\x0E\x04\x20\xFF\x0F\x04", 6)).out,
            "\xC2\x9C\xC2\x80\xC2\x9F" + convert(ebc, true, "\x04").out);
  // Each call with input starts in single-byte mode.
  EXPECT_EQ(convert(ebc, true, "\x40\x40").out, "  ");
  // An unmapped character is 0x6F on the EBCDIC side.
  EXPECT_EQ(convert(ebc, false, "\xC4\x80").out, "\x6F");  // U+0100
}

TEST_F(Edge, LineEnds) {
  for (const char *page : {"IBM037", "IBM500", "IBM-1047", "IBM939"}) {
    auto *c = open(page);
    EXPECT_EQ(convert(c, false, "a\nb").out, "\x81\x15\x82") << page;
    EXPECT_EQ(convert(c, true, "\x15\x25").out, "\n\n") << page;
    EXPECT_EQ(convert(c, true, "\xC1\x40\xF0\x6F").out, "A 0?") << page;
  }
  for (const char *page : {"ISO-8859-1", "Shift_JIS", "EUC-JP", "GB18030"})
    EXPECT_EQ(convert(open(page), true, "a\r\nb").out, "a\r\nb") << page;
}

TEST_F(Edge, NamesAndAliases) {
  struct Case {
    const char *name, *sample_in, *sample_out;
  } cases[] = {
      {"iso-8859-1", "\xE9", "\xC3\xA9"},  {"ISO8859-1", "\xE9", "\xC3\xA9"},
      {"latin1", "\xE9", "\xC3\xA9"},      {"IBM-850", "\x82", "\xC3\xA9"},
      {"cp850", "\x82", "\xC3\xA9"},       {"SHIFT_JIS", "\x82\xA0", "\xE3\x81\x82"},
      {"Windows-31J", "\x87\x40", "\xE2\x91\xA0"},  {"eucJP", "\xA4\xA2", "\xE3\x81\x82"},
      {"ANSI_X3.4-1968", "\xE9", "\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    auto *conv = open(c.name);
    if (!conv) continue;
    auto got = convert(conv, true, c.sample_in).out;
    if (std::string(c.name) == "ANSI_X3.4-1968")
      EXPECT_EQ(got, "?");
    else
      EXPECT_EQ(got, c.sample_out) << c.name;
  }
  EXPECT_EQ(nuv_open("no-such-codeset"), nullptr);
  EXPECT_EQ(nuv_open(nullptr), nullptr);
  // UTF-8 is built in and copies bytes unchanged.
  nuv_converter *u = nuv_open("utf-8");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(nuv_open("UTF8"), u);
  EXPECT_EQ(convert(u, true, "\xFF\xC3").out, "\xFF\xC3");
  EXPECT_EQ(nuv_close(u), 0);
  EXPECT_EQ(nuv_open("UTF8"), u);  // never freed
}

TEST_F(Edge, OperatingSystemCodeset) {
  char buf[32];
  setenv("LC_ALL", "C", 1);
  ASSERT_EQ(nuv_current_codeset(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ASCII");
  setenv("LC_ALL", "C.UTF-8", 1);
  nuv_current_codeset(buf, sizeof buf);
  EXPECT_STREQ(buf, "UTF8");
  nuv_current_codeset(buf, 3);
  EXPECT_STREQ(buf, "UT");
  unsetenv("LC_ALL");
}

// The default converter comes from NUV_CODESET when the first conversion
// without a converter is asked for (ctest runs each case in a process of
// its own).
TEST_F(Edge, DefaultConverterFromEnvironment) {
  setenv("NUV_CODESET", "ISO-8859-15", 1);
  auto r = convert(nullptr, true, "\xA4");
  EXPECT_EQ(r.out, "\xE2\x82\xAC");  // the euro sign
  unsetenv("NUV_CODESET");
}

}  // namespace
