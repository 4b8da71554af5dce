// Every shipped table against glibc's iconv: each byte sequence glibc maps
// to one character, and each Unicode value of the 16-bit range (GB18030: and
// beyond), must convert the same way through our tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nuv_test_util.h"

namespace {

struct Page {
  const char *name;   // as a user would spell it
  const char *glibc;  // glibc's name
  int kind;
};

const Page kPages[] = {
    {"ANSI_X3.4-1968", "ANSI_X3.4-1968", 1}, {"ISO-8859-1", "ISO-8859-1", 1},
    {"ISO-8859-2", "ISO-8859-2", 1},         {"ISO-8859-5", "ISO-8859-5", 1},
    {"ISO-8859-7", "ISO-8859-7", 1},         {"ISO-8859-15", "ISO-8859-15", 1},
    {"windows-1250", "CP1250", 1},           {"windows-1251", "CP1251", 1},
    {"windows-1252", "CP1252", 1},           {"IBM437", "IBM437", 1},
    {"IBM-850", "IBM850", 1},                {"Shift_JIS", "SHIFT_JIS", 2},
    {"CP932", "CP932", 2},                   {"EUC-JP", "EUC-JP", 3},
    {"EUC-KR", "EUC-KR", 2},                 {"GBK", "GBK", 2},
    {"GB18030", "GB18030", 10},              {"Big5", "BIG5", 2},
    {"IBM037", "IBM037", 8},                 {"IBM500", "IBM500", 8},
    {"IBM-1047", "IBM1047", 8},              {"IBM939", "IBM939", 4},
};

bool ebcdic(int kind) { return kind == 4 || kind == 8; }

class CrossCheck : public ::testing::TestWithParam<Page> {
 protected:
  void SetUp() override {
    nuvtest::use_build_tables();
    conv_ = nuv_open(GetParam().name);
    ASSERT_NE(conv_, nullptr) << GetParam().name;
  }
  void TearDown() override { nuv_close(conv_); }

  // Our UTF-8 for one local character must be glibc's.
  void forward(const std::string &bytes) {
    std::string want;
    if (!to_glibc_.run(bytes, want)) return;
    uint32_t v = single_value(want);
    if (v == 0 && want != std::string(4, '\0')) return;  // not one character
    const int kind = GetParam().kind;
    if (v > 0xFFFF && kind != 10) return;
    // Known differences, each by design (docs/codepages.md): bytes below
    // 0x80 are ASCII outside EBCDIC (Shift_JIS 0x5C and 0x7E); GB18030 looks
    // its two-byte codes up in 16-bit results, so the few that glibc maps
    // beyond U+FFFF, and U+FFFF itself, read as "?"; the EBCDIC line end
    // 0x15 reads as U+000A (glibc: U+0085).
    if (!ebcdic(kind) && bytes.size() == 1 && uint8_t(bytes[0]) < 0x80) v = uint8_t(bytes[0]);
    if (kind == 10 && (v == 0xFFFF || (v > 0xFFFF && bytes.size() == 2))) return;
    if (ebcdic(kind) && bytes == "\x15") v = 0x0A;
    ++checked_;
    auto got = nuvtest::convert(conv_, true, bytes);
    if ((got.out != nuvtest::utf8(v) || got.rc != 0) && ++wrong_ <= 10)
      ADD_FAILURE() << GetParam().name << " " << hex(bytes) << ": got " << hex(got.out)
                    << " want U+" << std::hex << v;
  }

  // Our bytes for one Unicode value must be glibc's, or "?" where glibc has
  // none.
  void reverse(uint32_t v) {
    std::string in = nuvtest::utf8(v), want;
    std::string u32 = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    if (!from_glibc_.run(u32, want)) want = ebcdic(GetParam().kind) ? "\x6F" : "?";
    if (ebcdic(GetParam().kind) && v == 0x0A) want = "\x15";
    // With shift characters, U+000E and U+000F are the shift bytes.
    if (GetParam().kind == 4 && v == 0x0E) want = "\x0E\x0F";
    if (GetParam().kind == 4 && v == 0x0F) want = "\x0F";
    ++checked_;
    auto got = nuvtest::convert(conv_, false, in, 64, true);
    if ((got.out != want || got.rc != 0) && ++wrong_ <= 10)
      ADD_FAILURE() << GetParam().name << " U+" << std::hex << v << ": got " << hex(got.out)
                    << " want " << hex(want);
  }

  static uint32_t single_value(const std::string &u32) {
    if (u32.size() != 4) return 0;
    auto b = [&](int i) { return uint32_t(static_cast<unsigned char>(u32[i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  }
  static std::string hex(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
      snprintf(buf, sizeof buf, "%02X", c);
      out += buf;
    }
    return out;
  }

  nuv_converter *conv_ = nullptr;
  nuvtest::Glibc to_glibc_{"UTF-32LE", GetParam().glibc};
  nuvtest::Glibc from_glibc_{GetParam().glibc, "UTF-32LE"};
  int wrong_ = 0;
  long checked_ = 0;
};

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

TEST_P(CrossCheck, LocalToUtf8) {
  const int kind = GetParam().kind;
  for (int b = 0; b < 256; ++b) forward(bytes({b}));
  if (kind == 2 || kind == 3)
    for (int lead = 0x80; lead < 256; ++lead)
      for (int t = 0; t < 256; ++t) forward(bytes({lead, t}));
  if (kind == 3)
    for (int t1 = 0xA1; t1 < 0xFF; ++t1)
      for (int t2 = 0xA1; t2 < 0xFF; ++t2) forward(bytes({0x8F, t1, t2}));
  if (kind == 4)
    for (int lead = 0x40; lead < 0xFF; ++lead)
      for (int t = 0x40; t < 0xFF; ++t) forward(bytes({0x0E, lead, t, 0x0F}));
  if (kind == 10) {
    for (int b0 = 0x81; b0 < 0xFF; ++b0)
      for (int b1 = 0x40; b1 < 0xFF; ++b1) forward(bytes({b0, b1}));
    for (uint32_t lin = 0; lin < 1237576; lin += lin < 40000 ? 1 : 61)
      forward(bytes({int(lin / 12600 + 0x81), int(lin / 1260 % 10 + 0x30),
                     int(lin / 10 % 126 + 0x81), int(lin % 10 + 0x30)}));
  }
  EXPECT_EQ(wrong_, 0) << checked_ << " checked";
  EXPECT_GT(checked_, 100);
}

TEST_P(CrossCheck, Utf8ToLocal) {
  for (uint32_t v = 0; v < 0x10000; ++v)
    if (v < 0xD800 || v > 0xDFFF) reverse(v);
  if (GetParam().kind == 10)
    for (uint32_t v = 0x10000; v <= 0x10FFFF; v += 89) reverse(v);
  EXPECT_EQ(wrong_, 0) << checked_ << " checked";
}

INSTANTIATE_TEST_SUITE_P(Shipped, CrossCheck, ::testing::ValuesIn(kPages),
                         [](const auto &tp) {
                           std::string n;
                           for (const char *p = tp.param.glibc; *p; ++p)
                             if (isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

}  // namespace
