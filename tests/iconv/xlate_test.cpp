// The translation layer: code page choice, the conversion in pieces, and
// its failures. Each case runs in a process of its own under ctest, since
// the choice is made once per process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_xlate.h"
#include "nuv_test_util.h"

namespace fs = std::filesystem;

namespace {

// Drives the two xlate conversions and the code page and locale functions around them. The fixture
// gives each case an empty temporary home, the C locale and no code page settings. A case sets its
// variables before its first conversion, because later changes no longer count, and then usually
// converts through run(), which also checks that the result is terminated.
class Xlate : public ::testing::Test {
 protected:
  void SetUp() override {
    nuvtest::use_build_tables();
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/xlateXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("DIDIZUVO_ALTHOME", home_.c_str(), 1);
    unsetenv("LDAP_CODEPAGE");
    unsetenv("LDAP_BACKSLASH");
    unsetenv("LOCPATH");
    setenv("LC_ALL", "C", 1);
  }
  void TearDown() override {
    fs::remove_all(home_);
    unsetenv("DIDIZUVO_ALTHOME");
    unsetenv("LC_ALL");
  }

  // Converts a malloc'd copy; the result text, or "" with the code.
  static std::pair<int, std::string> run(bool to_utf8, const std::string &in) {
    // The copy must come from malloc because the free flag lets the conversion release it and put
    // another buffer in its place. The spare byte keeps the request above zero for empty input; no
    // terminator is written, so the length alone marks the end.
    char *text = static_cast<char *>(malloc(in.size() + 1));
    std::memcpy(text, in.data(), in.size());
    uint32_t len = static_cast<uint32_t>(in.size());
    int rc = to_utf8 ? xlate_local_to_utf8(&text, &len, 1) : xlate_utf8_to_local(&text, &len, 1);
    std::string out = rc == 0 ? std::string(text, len) : std::string();
    if (rc == 0) {
      EXPECT_EQ(text[len], '\0');
    }
    free(text);  // on failure the input is still the caller's
    return {rc, out};
  }

  std::string home_;
};

TEST_F(Xlate, LatinOneBothWays) {
  setenv("LDAP_CODEPAGE", "ISO-8859-1", 1);
  EXPECT_EQ(run(true, "Fran\xE7ois M\xFCller"), std::make_pair(0, std::string("Fran\xC3\xA7ois M\xC3\xBCller")));
  // U+20AC has no place in ISO-8859-1 and comes back as a question mark, with the call still
  // returning 0.
  EXPECT_EQ(run(false, "Fran\xC3\xA7ois \xE2\x82\xAC"), std::make_pair(0, std::string("Fran\xE7ois ?")));
  char *cp = ldap_get_iconv_local_codepage();
  ASSERT_NE(cp, nullptr);
  EXPECT_STREQ(cp, "ISO-8859-1");
  free(cp);
  char *loc = ldap_get_locale();
  ASSERT_NE(loc, nullptr);
  EXPECT_STREQ(loc, "C");
  free(loc);
}

TEST_F(Xlate, InputKeptWithoutTheFreeFlag) {
  setenv("LDAP_CODEPAGE", "ISO-8859-1", 1);
  char in[] = "\xE9t\xE9";
  char *text = in;
  uint32_t len = 3;
  // With the flag at 0 the input may be a stack array, as here; the result is a separate
  // allocation that the caller frees.
  ASSERT_EQ(xlate_local_to_utf8(&text, &len, 0), 0);
  EXPECT_EQ(std::string(text, len), "\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ(in, "\xE9t\xE9");
  free(text);
}

TEST_F(Xlate, PiecesOfTwoThousandBytes) {
  setenv("LDAP_CODEPAGE", "Shift_JIS", 1);
  // 4500 bytes, with a double-byte character whose lead byte is byte 2000
  // and another across byte 4000.
  std::string in(1999, 'a');
  in += "\x82\xA0";
  in += std::string(1998, 'b');
  in += "\x93\xFA";
  in += std::string(4500 - in.size(), 'c');
  ASSERT_EQ(in.size(), 4500u);
  // The text before the last run takes 1999 + 2 + 1998 + 2 = 4001 bytes, which leaves 499 for it.
  // In UTF-8 the first Japanese character covers offsets 1999 to 2001, so the way back also meets
  // a character across the 2000 mark.
  std::string want = std::string(1999, 'a') + "\xE3\x81\x82" + std::string(1998, 'b') + "\xE6\x97\xA5" +
                     std::string(4500 - 4001, 'c');
  auto [rc, out] = run(true, in);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, want);
  auto back = run(false, want);
  EXPECT_EQ(back.first, 0);
  EXPECT_EQ(back.second, in);
}

TEST_F(Xlate, TrailingLeadByteIsDropped) {
  setenv("LDAP_CODEPAGE", "Shift_JIS", 1);
  // Losing the cut character is not an error: the call returns 0 with the text before it. Empty
  // input likewise gives an empty, terminated result.
  EXPECT_EQ(run(true, "ab\x82"), std::make_pair(0, std::string("ab")));
  EXPECT_EQ(run(true, ""), std::make_pair(0, std::string()));
}

TEST_F(Xlate, CodePageFromTheLocaleWhenUnsetOrEmpty) {
  setenv("LDAP_CODEPAGE", "", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(run(true, "\xC3\xA9"), std::make_pair(0, std::string("\xC3\xA9")));
  char *cp = ldap_get_iconv_local_codepage();
  ASSERT_NE(cp, nullptr);
  EXPECT_STREQ(cp, "UTF8");
  free(cp);
}

// A program that never chose a locale gets the directory's UTF-8 as it
// came, not ASCII with question marks.
TEST_F(Xlate, PosixLocaleSpeaksUtf8) {
  EXPECT_EQ(run(false, "Fran\xC3\xA7ois"), std::make_pair(0, std::string("Fran\xC3\xA7ois")));
  char *cp = ldap_get_iconv_local_codepage();
  ASSERT_NE(cp, nullptr);
  // The name has a hyphen here, unlike the UTF8 that the C.UTF-8 locale gives in the case above.
  EXPECT_STREQ(cp, "UTF-8");
  free(cp);
}

TEST_F(Xlate, FirstChoiceStays) {
  setenv("LDAP_CODEPAGE", "CP1252", 1);
  ASSERT_EQ(ldap_set_iconv_local_codepage(), 0);
  setenv("LDAP_CODEPAGE", "ISO-8859-5", 1);
  ASSERT_EQ(ldap_set_iconv_local_codepage(), 0);
  // Byte 0x80 is the euro sign in CP1252 but a control character in ISO-8859-5, so the result
  // shows which page is in force.
  EXPECT_EQ(run(true, "\x80"), std::make_pair(0, std::string("\xE2\x82\xAC")));
}

TEST_F(Xlate, CompliantNames) {
  struct Case {
    // Null and empty names both give the default, one name is replaced by another, and the last
    // passes through unchanged.
    const char *in, *out;
  } cases[] = {{nullptr, "ISO8859-1"}, {"", "ISO8859-1"}, {"VELK-932", "VELK-943"}, {"EUC-JP", "EUC-JP"}};
  for (const auto &c : cases) {
    char *got = ldap_get_iconv_compliant_codepage(c.in);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.out);
    if (c.in) {
      // This compares addresses, not text: even an unchanged name must be a new string, since the
      // caller frees it.
      EXPECT_NE(got, c.in);
    }
    free(got);
  }
}

TEST_F(Xlate, UnknownCodePageUsesTheDefaultConverter) {
  setenv("LDAP_CODEPAGE", "no-such-page", 1);
  setenv("NUV_CODESET", "ISO-8859-15", 1);
  // 0xA4 is the euro sign in ISO-8859-15 but the currency sign in ISO-8859-1, so the result proves
  // that NUV_CODESET was used.
  EXPECT_EQ(run(true, "\xA4"), std::make_pair(0, std::string("\xE2\x82\xAC")));
  unsetenv("NUV_CODESET");
}

TEST_F(Xlate, BackslashModifierKeepsTheTable) {
  setenv("LDAP_CODEPAGE", "Shift_JIS", 1);
  setenv("LDAP_BACKSLASH", "YES", 1);
  EXPECT_EQ(run(true, "C:\\dir\\\x82\xA0"), std::make_pair(0, std::string("C:\\dir\\\xE3\x81\x82")));
}

TEST_F(Xlate, ShiftPageTextEndsInSingleByteMode) {
  setenv("LDAP_CODEPAGE", "IBM939", 1);
  // The last 0x0F is the shift-in that a bare nuv_from_utf8 call leaves to its flush call; here
  // the layer has to add it.
  EXPECT_EQ(run(false, "A\xE3\x80\x80"), std::make_pair(0, std::string("\xC1\x0E\x40\x40\x0F")));
}

// Pieces cut a shift-character text inside a shift-out: towards UTF-8 the
// next piece goes on in double-byte mode; from UTF-8 each piece ends with
// its shift-in, so the text stays readable.
TEST_F(Xlate, ShiftStateAcrossPieces) {
  setenv("LDAP_CODEPAGE", "IBM939", 1);
  // The shift-out sits at offset 1990 and the pairs start at 1991, so the fifth pair covers 1999
  // and 2000 and is split by a cut at 2000.
  std::string ebc(1990, '\xC1');
  ebc += '\x0E';
  for (int i = 0; i < 20; ++i) ebc += "\x40\x40";
  ebc += "\x0F\xC2";
  std::string utf = std::string(1990, 'A');
  for (int i = 0; i < 20; ++i) utf += "\xE3\x80\x80";
  utf += "B";
  EXPECT_EQ(run(true, ebc), std::make_pair(0, utf));
  auto back = run(false, utf);
  ASSERT_EQ(back.first, 0);
  // The EBCDIC bytes are not compared with the first text, because shifts added at a piece's end
  // may make them differ; only the text they read back to must match.
  EXPECT_EQ(run(true, back.second), std::make_pair(0, utf));
}

// The home only places the locale directory: without one the system's
// locales serve and conversion goes on, LOCPATH untouched.
TEST_F(Xlate, NoInstallationHomeStillConverts) {
  unsetenv("DIDIZUVO_ALTHOME");
  setenv("DIDIZUVO_REGISTRY", (home_ + "/none.reg").c_str(), 1);
  setenv("LDAP_CODEPAGE", "ISO-8859-1", 1);
  EXPECT_EQ(run(true, "\xE9"), std::make_pair(0, std::string("\xC3\xA9")));
  EXPECT_EQ(getenv("LOCPATH"), nullptr);
  unsetenv("DIDIZUVO_REGISTRY");
}

TEST_F(Xlate, LocpathGainsTheLocaleDirectoryOnlyWhenItExists) {
  setenv("LDAP_CODEPAGE", "ISO-8859-1", 1);
  // The home exists but has no bin/locale yet, so LOCPATH must stay unset.
  ASSERT_EQ(ldap_set_locale(""), 0);
  EXPECT_EQ(getenv("LOCPATH"), nullptr);
  fs::create_directories(fs::path(home_) / "bin" / "locale");
  setenv("LOCPATH", "/elsewhere", 1);
  ASSERT_EQ(ldap_set_locale(""), 0);
  // The repeated call must find its directory already in front; adding it again would change the
  // value checked below.
  ASSERT_EQ(ldap_set_locale(""), 0);
  ASSERT_NE(getenv("LOCPATH"), nullptr);
  EXPECT_EQ(std::string(getenv("LOCPATH")), home_ + "/bin/locale:/elsewhere");
  unsetenv("LOCPATH");
}

TEST_F(Xlate, BadArguments) {
  uint32_t len = 1;
  char *null_text = nullptr;
  EXPECT_EQ(xlate_local_to_utf8(nullptr, &len, 0), LDAP_PARAM_ERROR);
  EXPECT_EQ(xlate_local_to_utf8(&null_text, &len, 0), LDAP_PARAM_ERROR);
  char in[] = "x";
  char *text = in;
  EXPECT_EQ(xlate_utf8_to_local(&text, nullptr, 0), LDAP_PARAM_ERROR);
}

TEST_F(Xlate, EightThreadsAtOnce) {
  // Nothing converts before the threads start, so the first use of the code page also happens
  // among them.
  setenv("LDAP_CODEPAGE", "EUC-JP", 1);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        bool to = (t + i) % 2 == 0;
        auto r = to ? run(true, "x\xA4\xA2\x8F\xB0\xA1") : run(false, "x\xE3\x81\x82\xE4\xB8\x82");
        if (r.first != 0 || r.second != (to ? "x\xE3\x81\x82\xE4\xB8\x82" : "x\xA4\xA2\x8F\xB0\xA1"))
          ++wrong;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
