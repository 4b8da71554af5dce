/*
 * Exercises the tracing facility and its mutex wrappers inside one process: how level codes become
 * mask bits, how a mask is read from text, what reaches the trace file and in what form, and how
 * lock failures are reported. Most cases run on the TraceToFile fixture: they set a mask, write
 * through ldap_debug_printf or LDAP_TRACE, then read the file back with lines() or output(). The
 * mask, the stream and the timestamp format belong to the process and not to a case, so each case
 * sets the mask it needs before it writes, and the one that changes the environment puts it back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libdebug/debug_internal.h"
#include "libdebug/lock.h"
#include "platform/env.h"
#include "trace_helpers.h"

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang announces the sanitizer through __has_feature. The test for the operator is a separate
// outer #if because a compiler without it could not parse the call.
#define DZ_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
// GCC announces the same thing with a predefined macro.
#define DZ_UNDER_TSAN 1
#endif

// Unlocking a mutex one does not hold is the failure under test; the thread
// sanitizer reports it as the fault it is.
#ifdef DZ_UNDER_TSAN
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "deliberate bad unlock"
#else
// An expression rather than nothing, so the semicolon at the place of use still ends a statement.
#define SKIP_UNDER_TSAN() (void)0
#endif

using dz::trace_test::read_file;
using dz::trace_test::ScratchDir;
using dz::trace_test::TraceToFile;

// bits is written out as a number so that the library's mapping is compared with something
// independent of it.
struct Named {
  uint32_t code;
  const char *name;
  uint32_t bits;
};
// XLATE covers two bits, 0x0001 and 0x0008, so it is written whenever API or CONN is. ANY overlaps
// each of the low 16 bits. The order matters: MaskSelection writes the levels in this order and
// expects the names back in it.
const Named kNamed[] = {
    {LDAP_DBG_API, "API", 0x0001},     {LDAP_DBG_CONN, "CONN", 0x0008},   {LDAP_DBG_XLATE, "XLATE", 0x0009},
    {LDAP_DBG_BER, "BER", 0x0010},     {LDAP_DBG_MUTEX, "MUTEX", 0x0200}, {LDAP_DBG_DN, "DN", 0x0800},
    {LDAP_DBG_ERROR, "ERROR", 0x8000}, {LDAP_DBG_ANY, "ANY", 0xFFFF},
};

TEST(TraceLevels, MaskBitsOfEverySlot) {
  const uint32_t table[19] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0009, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100,
                              0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000, 0x9000, 0xFFFF};
  for (uint32_t n = 0; n < 19; ++n) {
    // The slot number sits in bits 16 and up, counted from 1: n = 4 gives 0xC8050000, whose bits
    // are 0x0009, and n = 18 gives 0xC8130000, whose bits are 0xFFFF.
    uint32_t code = 0xC8010000u + n * 0x10000u;
    EXPECT_EQ(ldap_debug_level_bits(code), table[n]) << n;
    EXPECT_EQ(ldap_debug_level_bits(code | 0xBEEF), table[n]) << "low 16 bits are ignored";
  }
  for (const Named &l : kNamed) EXPECT_EQ(ldap_debug_level_bits(l.code), l.bits) << l.name;
  // Codes next to the table and far from it: 0xC8000000 is one slot too low, 0xC8140000 one too
  // high, and 0x00010000 has a valid slot number without the 0xC8 prefix. All must map to no bits,
  // so no mask can enable them.
  for (uint32_t code : {0u, 0xC8000000u, 0xC8140000u, 0xFFFFFFFFu, 0x00010000u}) {
    EXPECT_EQ(ldap_debug_level_bits(code), 0u) << std::hex << code;
  }
}

TEST(TraceLevels, DebugVariableSyntax) {
  // Text that is not a number from end to end gives 0, never the value of its leading digits:
  // "12a" is not 12. Negative decimals wrap to 32 bits, so "-1" sets every bit and "-2147483648"
  // gives 0x80000000, while one below that is out of range. A sign is refused in front of hex, and
  // a plus sign is refused altogether.
  const struct {
    const char *text;
    uint32_t mask;
  } cases[] = {
      {"-1", 0xFFFFFFFFu}, {"16", 16},   {"1", 1},        {"12a", 0},          {"", 0},
      {"-", 0},            {"0", 0},     {"65535", 0xFFFF}, {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0},
      {"-2147483648", 0x80000000u},      {"-2147483649", 0}, {"99999999999999999999999", 0},
      {"+5", 0},           {" 1", 0},    {"1 ", 0},       {"0x8000", 0x8000},  {"0XfFfF", 0xFFFF},
      {"0x", 0},           {"0x1g", 0},  {"0x100000000", 0}, {"-0x1", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dz::debug::parse_debug_mask(c.text), c.mask) << '"' << c.text << '"';
  }
}

// Which named levels a mask writes, as the trace file shows it.
class MaskSelection : public TraceToFile {
 protected:
  // Writes one line per named level under the mask and returns the names that reached the file,
  // each followed by a space. It leaves the file empty and the stream open, so it can be called
  // repeatedly within one test.
  std::string written_with(uint32_t mask) {
    ldap_debug_set_mask(mask);
    for (const Named &l : kNamed) ldap_debug_printf(l.code, "level %s\n", l.name);
    ldap_debug_printf(0xC8140000u, "outside the table\n");
    ldap_debug_set_mask(0);
    std::string names;
    for (const std::string &line : lines()) {
      // The text is searched for, not compared from the start, because a timestamp and thread
      // prefix comes first. Adding 6 skips "level ".
      size_t at = line.find("level ");
      if (at != std::string::npos) names += line.substr(at + 6) + " ";
      EXPECT_EQ(line.find("outside"), std::string::npos);
    }
    // The stream appends, so once the file is cut to nothing the next call's lines start at offset
    // 0 and are not mixed with these.
    ldap_debug_set_file(path_.c_str());
    std::filesystem::resize_file(path_, 0);
    return names;
  }
};

TEST_F(MaskSelection, PerDebugValue) {
  // A level is written when its bits and the mask share at least one: "8" selects CONN (0x0008)
  // and XLATE (0x0009), and "1" selects API and XLATE. ANY joins in for each mask with a bit in
  // the low 16.
  const struct {
    const char *debug;
    const char *levels;
  } cases[] = {
      {"-1", "API CONN XLATE BER MUTEX DN ERROR ANY "},
      {"16", "BER ANY "},
      {"1", "API XLATE ANY "},
      {"8", "CONN XLATE ANY "},
      {"32768", "ERROR ANY "},
      {"12a", ""},
      {"", ""},
      {"65536", ""},  // bits above 0xFFFF enable nothing
  };
  for (const auto &c : cases) {
    EXPECT_EQ(written_with(dz::debug::parse_debug_mask(c.debug)), c.levels) << "LDAP_DEBUG=" << c.debug;
  }
}

using TraceLines = TraceToFile;

// The length of the format string decides, not the length of the output: formats of up to five
// characters are written bare, and "12345\n" with six gets the prefix. The first two calls
// together make one line, so five calls give four lines.
TEST_F(TraceLines, ShortFormatsGetNoPrefix) {
  ldap_debug_set_mask(0xFFFF);
  ldap_debug_printf(LDAP_DBG_API, "%s", "[a]");
  ldap_debug_printf(LDAP_DBG_API, "\n");
  ldap_debug_printf(LDAP_DBG_API, "%s%s\n", "[b]", "[c]");  // 5 characters
  ldap_debug_printf(LDAP_DBG_API, "12345\n");              // 6 characters
  ldap_debug_printf(LDAP_DBG_API, "ab%s\n", "[d]");         // 5 characters
  std::vector<std::string> lines = this->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[a]");
  EXPECT_EQ(lines[1], "[b][c]");
  // The fraction has millisecond resolution padded to six digits, hence the literal 000 after
  // three free digits.
  const std::regex prefixed("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}000[+-]\\d{1,2}:\\d\\d T" +
                            std::to_string(gettid()) + " 12345");
  EXPECT_TRUE(std::regex_match(lines[2], prefixed)) << lines[2];
  EXPECT_EQ(lines[3], "ab[d]");
}

TEST_F(TraceLines, TimestampFollowsTheChosenFormat) {
  // The optional keeps an unset variable apart from one set to an empty string, so the restore can
  // unset it again.
  std::optional<std::string> saved = dz::platform::env_get("QORV_TIMESTAMP_FORMAT");
  const struct {
    const char *name;
    const char *pattern;
  } cases[] = {
      {"Legacy", "\\d{3}:\\d\\d:\\d\\d:\\d\\d"},
      {"Epoch", "\\d{10}\\.\\d{3}000"},
      {"GT", "\\d{14}\\.\\d{3}000Z"},
      {"UTC", "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}000Z"},
      {"Audit", "\\d{4}-\\d\\d-\\d\\d-\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{1,2}:\\d\\d(DST)?"},
      {"Default", "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}000[+-]\\d{1,2}:\\d\\d"},
  };
  ldap_debug_set_mask(0x1);
  for (const auto &c : cases) {
    dz::platform::env_set("QORV_TIMESTAMP_FORMAT", c.name);
    // Has to follow the change of the variable and precede the write, so that line i carries the
    // format of case i.
    ldap_debug_timestamp_format(1);
    ldap_debug_printf(LDAP_DBG_API, "format %s\n", c.name);
  }
  // Restored before the first ASSERT, which would leave the test early and let the last format
  // leak into later cases.
  if (saved) dz::platform::env_set("QORV_TIMESTAMP_FORMAT", saved->c_str());
  else dz::platform::env_unset("QORV_TIMESTAMP_FORMAT");
  ldap_debug_timestamp_format(1);

  std::vector<std::string> lines = this->lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::regex want(std::string(cases[i].pattern) + " T\\d+ format " + cases[i].name);
    EXPECT_TRUE(std::regex_match(lines[i], want)) << lines[i];
  }
}

TEST_F(TraceLines, ArgumentsAreNotEvaluatedWithTheMaskAtZero) {
  // Incremented inside the macro's arguments, so it counts how often they were evaluated.
  int evaluated = 0;
  ldap_debug_set_mask(0);
  LDAP_TRACE(LDAP_DBG_API, "value %d\n", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(LDAP_TRACE_ON());
  // 0x10000 is nonzero, which lets the macro through, but it shares no bit with 0xFFFF, so even
  // ANY is not written.
  ldap_debug_set_mask(0x10000);  // on, but for no level: evaluated, not written
  LDAP_TRACE(LDAP_DBG_ANY, "value %d\n", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  ldap_debug_set_mask(1);
  LDAP_TRACE(LDAP_DBG_API, "value %d\n", ++evaluated);
  EXPECT_EQ(evaluated, 2);
  std::vector<std::string> lines = this->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("value 2"), std::string::npos);
}

TEST_F(TraceLines, LongLinesAreWrittenWhole) {
  ldap_debug_set_mask(1);
  // Far longer than an ordinary line buffer; the check for " end" after it would fail if the text
  // were cut.
  std::string big(100000, 'x');
  ldap_debug_printf(LDAP_DBG_API, "big %s end\n", big.c_str());
  std::vector<std::string> lines = this->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("big " + big + " end"), std::string::npos);
}

TEST_F(TraceLines, NothingForANullFormat) {
  ldap_debug_set_mask(0xFFFF);
  // volatile keeps the compiler from treating the pointer as a known null constant.
  const char *volatile none = nullptr;
  // A null format cannot be a literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  ldap_debug_printf(LDAP_DBG_API, none, 0);
#pragma GCC diagnostic pop
  EXPECT_EQ(output(), "");
}

using TraceStream = TraceToFile;

TEST_F(TraceStream, FileIsAppendedToAndPrivate) {
  ldap_debug_set_file("stderr");
  dz::trace_test::ScratchDir dir;
  std::filesystem::path path = dir / "appended.log";
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "earlier\n", 8), 8);
    close(fd);
  }
  ASSERT_EQ(ldap_debug_set_file(path.c_str()), 0);
  ldap_debug_set_mask(1);
  // A two-character format gets no prefix, so the whole file can be compared exactly.
  ldap_debug_printf(LDAP_DBG_API, "%s", "later\n");
  EXPECT_EQ(read_file(path), "earlier\nlater\n");

  std::filesystem::path fresh = dir / "fresh.log";
  ASSERT_EQ(ldap_debug_set_file(fresh.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // Checked on a file that set_file itself created; the one above got its mode from the test's own
  // open call.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not inherited by programs the host starts.
  bool found = false;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read yields an empty path, which differs from fresh, so it is skipped
    // and does not throw.
    if (std::filesystem::read_symlink(entry.path(), ec) != fresh) continue;
    found = true;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Without this the test would pass when no descriptor matched and the flag was never looked at.
  EXPECT_TRUE(found);
}

TEST_F(TraceStream, EmptyNameClosesAndSilences) {
  ldap_debug_set_mask(1);
  ldap_debug_printf(LDAP_DBG_API, "%s", "before\n");
  // The error return does not mean nothing happened: the old stream is closed all the same, so the
  // line and the dump that follow are dropped.
  EXPECT_EQ(ldap_debug_set_file(""), EINVAL);
  ldap_debug_printf(LDAP_DBG_API, "%s", "after\n");
  ldap_debug_dump("abc", 3, "gone");
  EXPECT_EQ(output(), "before\n");
  EXPECT_EQ(ldap_debug_set_file(nullptr), EINVAL);
}

TEST_F(TraceStream, UnopenableFileLeavesNoStream) {
  ldap_debug_set_mask(1);
  // The parent directory does not exist and is not created. The earlier stream is not kept as a
  // fallback, so tracing stays silent until a later call succeeds.
  EXPECT_EQ(ldap_debug_set_file((dir_ / "missing" / "trace.log").c_str()), ENOENT);
  ldap_debug_printf(LDAP_DBG_API, "%s", "lost\n");
  ldap_debug_close_file();  // closing nothing is harmless
  EXPECT_EQ(output(), "");
  EXPECT_EQ(ldap_debug_set_file(path_.c_str()), 0);
  ldap_debug_printf(LDAP_DBG_API, "%s", "back\n");
  EXPECT_EQ(output(), "back\n");
}

TEST_F(TraceStream, MaskSetExplicitlySurvivesInit) {
  ldap_debug_set_mask(0x0800);
  // Set-up must not replace a mask that was already chosen by a call.
  ldap_debug_init();
  EXPECT_EQ(ldap_debug_get_mask(), 0x0800u);
}

TEST(TraceLock, IsRecursiveForItsOwner) {
  SKIP_UNDER_TSAN();
  pthread_mutex_t m;
  ASSERT_EQ(ldap_mutex_create(&m), 0);
  EXPECT_EQ(ldap_mutex_lock(&m), LDAP_SUCCESS);
  EXPECT_EQ(ldap_mutex_lock(&m), LDAP_SUCCESS);
  EXPECT_EQ(ldap_mutex_unlock(&m), LDAP_SUCCESS);
  EXPECT_EQ(ldap_mutex_unlock(&m), LDAP_SUCCESS);
  EXPECT_EQ(ldap_mutex_unlock(&m), LDAP_LOCAL_ERROR);  // not held any more
  pthread_mutex_destroy(&m);
  EXPECT_EQ(ldap_mutex_lock(nullptr), LDAP_LOCAL_ERROR);
  EXPECT_EQ(ldap_mutex_unlock(nullptr), LDAP_LOCAL_ERROR);
}

TEST(TraceLock, IsTakenOverWhenItsOwnerDies) {
  pthread_mutex_t m;
  ASSERT_EQ(ldap_mutex_create(&m), 0);
  // The thread ends while holding the lock, and join makes sure it is gone before the main thread
  // tries to take it.
  std::thread([&] { EXPECT_EQ(ldap_mutex_lock(&m), LDAP_SUCCESS); }).join();
  EXPECT_EQ(ldap_mutex_lock(&m), LDAP_SUCCESS);
  // A robust pthread mutex that is unlocked after its owner died without being made consistent
  // fails later locks with ENOTRECOVERABLE; the second lock below would show that.
  EXPECT_EQ(ldap_mutex_unlock(&m), LDAP_SUCCESS);
  EXPECT_EQ(ldap_mutex_lock(&m), LDAP_SUCCESS);  // and stays usable
  EXPECT_EQ(ldap_mutex_unlock(&m), LDAP_SUCCESS);
  pthread_mutex_destroy(&m);
}

using TraceLockReport = TraceToFile;

TEST_F(TraceLockReport, FailuresGoStraightToTheStream) {
  SKIP_UNDER_TSAN();
  pthread_mutex_t m;
  ASSERT_EQ(ldap_mutex_create(&m), 0);
  ldap_debug_set_mask(0x0001);  // no error tracing: nothing
  EXPECT_EQ(ldap_mutex_unlock(&m), LDAP_LOCAL_ERROR);
  ldap_debug_set_mask(0x8000);
  EXPECT_EQ(ldap_mutex_unlock(&m), LDAP_LOCAL_ERROR);
  EXPECT_EQ(ldap_mutex_lock(nullptr), LDAP_LOCAL_ERROR);
  pthread_mutex_destroy(&m);
  // The exact comparison proves two things: these reports carry no timestamp prefix, and the first
  // unlock, made under mask 0x0001, left no line.
  EXPECT_EQ(output(), "ldap_mutex_unlock: Error on ReleaseMutex, errno = " + std::to_string(EPERM) +
                          "\nldap_mutex_lock: Error on WaitForSingleObject, errno = " + std::to_string(EINVAL) + "\n");
}

}  // namespace
