/*
 * Checks the hex dump at two levels. The Dump tests call the line formatter directly through
 * dump_lines, which gathers the lines in a vector, so exact layout, length handling, characters
 * and titles can be compared without any trace set-up. The DumpOutput tests go through the public
 * dump call and macro with the trace sent to a file, and look at the line prefix and the level
 * test. They must set the mask themselves, since what is written depends on it; the fixture clears
 * it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libdebug/debug.h"
#include "libdebug/debug_internal.h"
#include "trace_helpers.h"

namespace {

using dz::debug::for_each_dump_line;

std::vector<std::string> dump_lines(uintptr_t address, const void *bytes, int32_t length, const char *title) {
  std::vector<std::string> out;
  for_each_dump_line(address, static_cast<const unsigned char *>(bytes), length, title,
                     [&](const char *line) { out.emplace_back(line); });
  return out;
}

// Twenty bytes give one full line of sixteen and a partial line of four, so the padding of both
// columns is covered. The tail mixes control bytes, 0x5E and a letter.
const unsigned char kExample[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                    'A', 'B', 'C', 'D', 'E', 'F', 0x00, 0x01, 0x5E, 0x4A};

const char kBorder[] = "+---------------------------------------------------------+";

TEST(Dump, MatchesTheReferenceLayout) {
  const std::vector<std::string> want = {
      kBorder,
      "|                         example                         |",
      kBorder,
      "|OSet| Address = 0012FF00  Length = 0014 |     ASCII      |",
      kBorder,
      "|0000|30313233 34353637 38394142 43444546|0123456789ABCDEF|",
      "|0010|00015E4A                           |...J            |",
      kBorder,
  };
  EXPECT_EQ(dump_lines(0x0012FF00, kExample, 20, "example"), want);
}

TEST(Dump, HeaderOnlyWhenThereIsNothingToShow) {
  struct Case {
    const void *bytes;
    int32_t length;
    const char *length_hex;
  };
  // Only the low 16 bits of the length are used, read as a signed number: 0x1FFFF leaves 0xFFFF,
  // which is -1, so there is no data although the header still prints FFFF. A null pointer also
  // stops the data, but its length is shown as given.
  const Case cases[] = {
      {kExample, 0, "0000"},
      {kExample, -1, "FFFF"},
      {kExample, 0x8000, "8000"},  // negative as a 16-bit count
      {kExample, 0x1FFFF, "FFFF"},
      {nullptr, 20, "0014"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::string> lines = dump_lines(0xCAFE, c.bytes, c.length, nullptr);
    ASSERT_EQ(lines.size(), 3u);  // no title, no data, no closing border
    EXPECT_EQ(lines[0], kBorder);
    EXPECT_EQ(lines[1], std::string("|OSet| Address = 0000CAFE  Length = ") + c.length_hex + " |     ASCII      |");
    EXPECT_EQ(lines[2], kBorder);
  }
}

TEST(Dump, OnlyTheLow16BitsOfTheLengthCount) {
  // 0x10005 is read as 5: never more than the low bits promise.
  std::vector<std::string> lines = dump_lines(0, kExample, 0x10005, "");
  ASSERT_EQ(lines.size(), 5u);  // an empty title is no title
  EXPECT_EQ(lines[1], "|OSet| Address = 00000000  Length = 0005 |     ASCII      |");
  EXPECT_EQ(lines[3], "|0000|30313233 34                        |01234           |");
}

TEST(Dump, CharacterColumn) {
  const unsigned char bytes[16] = {0x1F, 0x20, 0x21, 0x5D, 0x5E, 0x5F, 0x7E, 0x7F,
                                   0x80, 0xFF, 'a', 'z', '|', '\t', '\n', 0x00};
  std::vector<std::string> lines = dump_lines(0xFFFFFFFF12345678ull, bytes, 16, nullptr);
  ASSERT_EQ(lines.size(), 5u);
  // The text "|OSet| Address = " takes 17 characters, so the eight address digits start at index
  // 17.
  EXPECT_EQ(lines[1].substr(17, 8), "12345678");  // the low 32 bits of the address
  // 0x5E prints as a dot although it is printable ASCII, while its neighbours 0x5D and 0x5F print
  // as themselves. Bytes from 0x7F up are dots too.
  EXPECT_EQ(lines[3], "|0000|1F20215D 5E5F7E7F 80FF617A 7C090A00|. !]._~...az|...|");
  EXPECT_EQ(lines[4], kBorder);
}

TEST(Dump, TitlesAreCutAndCentred) {
  std::string sixty(60, 'x');
  // A running alphabet shows which end of the title was cut; sixty equal letters would not.
  for (int i = 0; i < 60; ++i) sixty[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);
  std::vector<std::string> lines = dump_lines(0, nullptr, 0, sixty.c_str());
  EXPECT_EQ(lines[1], "|" + sixty.substr(0, 57) + "|");

  lines = dump_lines(0, nullptr, 0, "ab");  // (57 - 2) / 2 + 1 = 28
  // 27 blanks, 2 letters and 28 blanks fill the 57 columns; the odd blank goes to the right.
  EXPECT_EQ(lines[1], "|" + std::string(27, ' ') + "ab" + std::string(28, ' ') + "|");
}

TEST(Dump, LineWidthForEveryPartialLine) {
  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>('a' + i % 26);
  // Up to 40 bytes covers each fill of the first two lines and half of a third. The width stays
  // 59: 57 columns and two edges.
  for (int32_t n = 1; n <= 40; ++n) {
    for (const std::string &line : dump_lines(0, bytes, n, "t")) {
      ASSERT_EQ(line.size(), 59u) << "length " << n << ": " << line;
    }
  }
}

using DumpOutput = dz::trace_test::TraceToFile;

TEST_F(DumpOutput, EveryLineCarriesTheThreadAndATab) {
  ldap_debug_set_mask(0xFFFF);
  ldap_debug_dump(kExample, 20, "example");
  std::vector<std::string> lines = this->lines();
  ASSERT_EQ(lines.size(), 8u);
  std::string prefix = "T" + std::to_string(gettid()) + ":\t";
  char address[9];
  // The dump prints only the low 32 bits of an address, so the expected text is masked the same
  // way for 64-bit pointers.
  std::snprintf(address, sizeof address, "%08X",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(kExample) & 0xFFFFFFFFu));
  for (const std::string &line : lines) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  }
  EXPECT_EQ(lines[3].substr(prefix.size() + 17, 8), address);
  EXPECT_EQ(lines[5].substr(prefix.size()), "|0000|30313233 34353637 38394142 43444546|0123456789ABCDEF|");
}

TEST_F(DumpOutput, TheMacroTestsTheLevelBits) {
  ldap_debug_set_mask(0x0010);  // BER only
  // The titles serve as markers: whichever dump gets past the mask leaves its title in the file.
  LDAP_TRACE_DUMP(LDAP_DBG_XLATE, kExample, 4, "xlate");
  LDAP_TRACE_DUMP(LDAP_DBG_BER, kExample, 4, "ber");
  std::string out = output();
  EXPECT_EQ(out.find("xlate"), std::string::npos);
  EXPECT_NE(out.find("ber"), std::string::npos);
}

}  // namespace
