#include "didizuvo/wexstr.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// The cases feed formats built at run time on purpose (invalid ones, and
// each compared with the runtime's snprintf), which no compiler can check.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// Formats go through a variable so that the compiler's own format check
// does not stand between a test and an invalid format.
const char *fmt(const char *f) {
  const char *volatile opaque = f;
  return opaque;
}

// Renders into an exactly sized heap buffer for every size from 0 to one past
// the result, so that the sanitizers see any write beyond it, and checks each
// cut against snprintf's.
template <typename... A>
void expect_same_as_snprintf(const char *format, A... args) {
  SCOPED_TRACE(format);
  int want = std::snprintf(nullptr, 0, format, args...);
  ASSERT_GE(want, 0);
  for (int size = 0; size <= want + 1; ++size) {
    auto ours = std::make_unique<char[]>(static_cast<size_t>(size) + 1);
    auto theirs = std::make_unique<char[]>(static_cast<size_t>(size) + 1);
    std::memset(ours.get(), '#', static_cast<size_t>(size) + 1);
    std::memset(theirs.get(), '#', static_cast<size_t>(size) + 1);
    ASSERT_EQ(wexsnprintf(ours.get(), size, format, args...), want) << "size " << size;
    std::snprintf(theirs.get(), static_cast<size_t>(size), format, args...);
    ASSERT_EQ(std::memcmp(ours.get(), theirs.get(), static_cast<size_t>(size) + 1), 0)
        << "size " << size << ": got \"" << std::string(ours.get(), static_cast<size_t>(size)) << "\"";
  }
}

TEST(WexFormat, PlainFormatsMatchSnprintf) {
  expect_same_as_snprintf("%d|%i|%d", 0, -42, INT_MIN);
  expect_same_as_snprintf("[%5d][%-5d][%05d][%+d][% d][%+05d]", 42, 42, -42, 7, 7, -7);
  expect_same_as_snprintf("[%.3d][%.0d][%8.3d][%-8.3d][%08.3d][%+.0d]", 5, 0, -5, 5, 5, 0);
  expect_same_as_snprintf("%u %x %X %o", 4294967295u, 0xBEEFu, 0xBEEFu, 0777u);
  expect_same_as_snprintf("[%#x][%#X][%#o][%#x][%#o][%#.0o][%#5o]", 255u, 255u, 8u, 0u, 0u, 0u, 8u);
  expect_same_as_snprintf("%hd %hu %hx", 70000, -1, 0x12345);
  expect_same_as_snprintf("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xDEADBEEFUL);
  expect_same_as_snprintf("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0x0123456789ABCDEFULL);
  expect_same_as_snprintf("%'d", 1234567);
  expect_same_as_snprintf("[%c][%3c][%-3c]", 'a', 'b', 'c');
  expect_same_as_snprintf("[%s][%.2s][%8.3s][%-8s][%.0s]", "hello", "hello", "hello", "hi", "x");
  expect_same_as_snprintf("[%*d][%-*d][%*d][%.*d][%.*s]", 6, 1, 6, 2, -6, 3, 4, 9, -1, "abc");
  expect_same_as_snprintf("%e|%E|%f|%g|%G", 12345.678, -0.000123, 3.14159, 1e-10, 1e20);
  expect_same_as_snprintf("[%10.2f][%-10g][%+.2e][%08.3f][% .1f][%#.0f]", 3.14159, 2.5, 12345.0, -3.14159, 1.25,
                          2.0);
  expect_same_as_snprintf("%f %e %g", DBL_MAX, DBL_MIN, 0.0);
  expect_same_as_snprintf("%Lf|%.3Le|%LG", 1.5L, 2.25L, 1e300L);
  expect_same_as_snprintf("100%% of %s", "it");
  expect_same_as_snprintf("%2$s-%1$s-%2$s", "a", "b");
  expect_same_as_snprintf("%1$*2$d|%1$-*2$d|%3$.*4$f", 42, 6, 2.5, 2);
  expect_same_as_snprintf("%s%c%s", "cn=admin", ',', "o=example");
  expect_same_as_snprintf("%d.%d.%d.%d", 127, 0, 0, 1);
  expect_same_as_snprintf("text around %s a conversion", "");
  expect_same_as_snprintf("%s", "");
}

TEST(WexFormat, ManySpecificationsAndPositions) {
  // More specifications and argument positions than the inline room holds.
  expect_same_as_snprintf("%d %d %d %d %d %d %d %d %d %d %d %d %s", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "end");
  char buf[64];
  int n = wexsnprintf(buf, sizeof buf, "%12$d%11$d%10$d%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d", 1, 2, 3, 4, 5, 6, 7,
                      8, 9, 0, 1, 2);
  EXPECT_EQ(n, 12);
  EXPECT_STREQ(buf, "210987654321");
}

TEST(WexFormat, TruncationReturnsTheFullLength) {
  char buf[10];
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%s%c%s", "abcde", '-', "fghijk"), 12);
  EXPECT_STREQ(buf, "abcde-fgh");

  char untouched[4] = {'x', 'y', 'z', 'w'};
  EXPECT_EQ(wexsnprintf(untouched, 0, "%s", "hello"), 5);
  EXPECT_EQ(wexsnprintf(untouched, -3, "%s", "hello"), 5);
  EXPECT_EQ(std::memcmp(untouched, "xyzw", 4), 0);

  // No buffer: only the length, whatever the size says.
  EXPECT_EQ(wexsnprintf(nullptr, 100, "%d", 12345), 5);

  char one[1] = {'x'};
  EXPECT_EQ(wexsnprintf(one, 1, "%s", "abc"), 3);
  EXPECT_EQ(one[0], '\0');
}

TEST(WexFormat, LengthBeyondIntMaxFails) {
  char buf[8];
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt("%2147483647d%2147483647d"), 1, 2), -1);
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt("%*d%*d"), INT_MAX, 1, INT_MAX, 2), -1);
  // One huge field is counted, never materialised.
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt("%2147483646d"), 7), 2147483646);
  EXPECT_STREQ(buf, "       ");
}

TEST(WexFormat, PositionsSwapAndGapsAreInvalid) {
  char buf[32];
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%2$s %1$s", "world", "hello"), 11);
  EXPECT_STREQ(buf, "hello world");
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt("%3$s %1$s"), "a", "b", "c"), -1);
  // A position used only as a width still counts as consumed.
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%1$*2$s|", "ab", 4), 5);
  EXPECT_STREQ(buf, "  ab|");
}

TEST(WexFormat, InvalidFormats) {
  const char *const cases[] = {
      "%n",          // never stores into an argument
      "%",           // cut short
      "abc%",        //
      "%5",          //
      "%-",          //
      "%.",          //
      "%l",          //
      "%k",          // unknown conversion
      "%hhd",        // two lengths
      "%lhd",        //
      "%Lqd",        //
      "%llld",       //
      "%hs",         // a length that does not apply
      "%lp",         //
      "%hf",         //
      "%lS",         //
      "%1$s %s",     // positions in some places only
      "%s %1$s",     //
      "%1$*d",       //
      "%*1$d",       //
      "%*3d",        // '*' and digits without '$'
      "%0$s",        // positions count from 1
      "%1$s %1$d",   // one position, two types
      "%99999$s",    // far past anything given
      "%2147483648d",  // width overflows
      "%.2147483648d", //
      "%1$%",        // '%%' takes no parts
      "%5%",         //
  };
  char buf[32];
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt(c), "x", 1, 2), -1);
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(wexasprintf(&out, fmt(c), "x", 1, 2), -1);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt(nullptr), 0), -1);
}

TEST(WexFormat, Pointers) {
  char buf[40];
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%p", reinterpret_cast<void *>(0xABCDEF12ull)), 16);
  EXPECT_STREQ(buf, "00000000ABCDEF12");
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "[%p]", static_cast<void *>(nullptr)), 18);
  EXPECT_STREQ(buf, "[0000000000000000]");
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "[%-18p]", reinterpret_cast<void *>(0x1ull)), 20);
  EXPECT_STREQ(buf, "[0000000000000001  ]");
}

TEST(WexFormat, NullStringPrintsNull) {
  char buf[16];
  const char *volatile none = nullptr;
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%s", none), 6);
  EXPECT_STREQ(buf, "(null)");
}

// Restores the C locale whatever a test switched to.
class WideFormat : public ::testing::Test {
 protected:
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(WideFormat, ConvertsToTheLocalForm) {
  char buf[32];
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt("%S|%ls|%C|%lc"), L"abc", L"de", static_cast<wint_t>(L'f'),
                        static_cast<wint_t>(L'g')),
            10);
  EXPECT_STREQ(buf, "abc|de|f|g");
  // Nothing to write it as in plain ASCII: the conversion fails.
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%S", L"\u00e9"), -1);
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, fmt("%C"), static_cast<wint_t>(0x20AC)), -1);

  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%S", L"\u00e9t\u00e9"), 5);
  EXPECT_STREQ(buf, "\xc3\xa9t\xc3\xa9");
  // A precision counts bytes and never splits a character.
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "[%.1ls][%.3ls]", L"\u00e9t\u00e9", L"\u00e9t\u00e9"), 7);
  EXPECT_STREQ(buf, "[][\xc3\xa9t]");
  EXPECT_EQ(wexsnprintf(buf, sizeof buf, "%lc", static_cast<wint_t>(0x20AC)), 3);
  EXPECT_STREQ(buf, "\xe2\x82\xac");
}

TEST(WexAsprintf, AllocatesExactly) {
  char *out = nullptr;
  EXPECT_EQ(wexasprintf(&out, "%s.%s", "a", "b"), 3);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "a.b");
  std::free(out);

  std::string big(5000, 'q');
  EXPECT_EQ(wexasprintf(&out, "<%s>%d", big.c_str(), 7), 5003);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), "<" + big + ">7");
  std::free(out);

  EXPECT_EQ(wexasprintf(&out, "%s", ""), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  std::free(out);

  EXPECT_EQ(wexasprintf(nullptr, "%s", "x"), -1);
}

}  // namespace
