/*
 * Checks the trace time stamps: the text of each numbered format, the zone offset, buffer sizes,
 * bad input and the choice of format from the environment. The main test compares stamp(), which
 * runs the code under test, with expected(), which builds the same text from calendar arithmetic
 * done here, over a grid of zones and instants. InZone changes TZ for the whole process, so it has
 * to outlive the stamps made under it and puts the old value back on the way out. The format test
 * likewise restores its variable and then has the cached format read again.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "libdebug/debug.h"
#include "libdebug/timestamp.h"
#include "platform/env.h"

namespace {

// Calendar date of a day count from 1970-01-01, by the civil-from-days
// method: independent of the C library's own conversions.
struct Civil {
  // The day of the year, yday, counts from 0: 20 March 2015 is 31 + 28 + 19 = 78.
  long long year;
  int month, day, hour, minute, second, yday;
};

// Counts years from March, so a leap day falls at the end of its year, and works in eras of 400
// years, which are 146097 days each. 719468 is the count from 1 March of year 0 to 1970-01-01: for
// that date y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil(long long seconds) {
  // Division in C++ rounds toward zero, so negative seconds are rounded down by hand: -5 gives day
  // -1 and a rest of 86395, which is 23:59:55.
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  long long rest = seconds - days * 86400;
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  // The subtracted terms take out the leap days, so that dividing by 365 gives the year within the
  // era, 0 to 399.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March as 0, so 10 and 11 are January and February; the year gets its
  // 1 back for them below.
  long long mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  c.yday = static_cast<int>(days - days_from_civil(c.year, 1, 1));
  return c;
}

std::string zone(long offset_seconds) {
  long minutes = offset_seconds / 60;
  char out[48];
  // The sign comes from the whole offset, not from the hours: -30 minutes has 0 hours, and "-0:30"
  // would otherwise lose its minus.
  std::snprintf(out, sizeof out, "%c%ld:%02ld", minutes < 0 ? '-' : '+', labs(minutes) / 60, labs(minutes) % 60);
  return out;
}

// What each format must print, built from the civil dates and the zone
// offset the C library reports (tm_gmtoff), not from the code under test.
std::string expected(int number, time_t t, long usec) {
  std::tm local;
  localtime_r(&t, &local);
  Civil u = civil(t);
  // Shifting the instant by the zone offset and splitting it as if it were UTC gives the local
  // date and time.
  Civil l = civil(t + local.tm_gmtoff);
  char out[64];
  switch (number) {
    case 0:
      std::snprintf(out, sizeof out, "%03d:%02d:%02d:%02d", u.yday, u.hour, u.minute, u.second);
      break;
    case 2:
      std::snprintf(out, sizeof out, "%010lld.%06ld", static_cast<long long>(t), usec);
      break;
    case 3:
      std::snprintf(out, sizeof out, "%04lld%02d%02d%02d%02d%02d.%06ldZ", u.year, u.month, u.day, u.hour, u.minute,
                    u.second, usec);
      break;
    case 4:
      std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d:%02d:%02d.%06ldZ", u.year, u.month, u.day, u.hour,
                    u.minute, u.second, usec);
      break;
    case 5:
      // The only layout with milliseconds, which are cut and not rounded: 987654 gives 987. It is
      // also the only one that marks daylight saving.
      std::snprintf(out, sizeof out, "%04lld-%02d-%02d-%02d:%02d:%02d.%03ld%s%s", l.year, l.month, l.day, l.hour,
                    l.minute, l.second, usec / 1000, zone(local.tm_gmtoff).c_str(), local.tm_isdst > 0 ? "DST" : "");
      break;
    default:
      std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02d:%02d:%02d.%06ld%s", l.year, l.month, l.day, l.hour,
                    l.minute, l.second, usec, zone(local.tm_gmtoff).c_str());
      break;
  }
  return out;
}

// Runs a test body under a given TZ and restores the old one.
class InZone {
 public:
  // The old value is read in the initializer list, before the body overwrites it. tzset() is
  // needed after each change because localtime_r need not look at TZ by itself.
  explicit InZone(const char *tz) : saved_(dz::platform::env_get("TZ")) {
    dz::platform::env_set("TZ", tz);
    tzset();
  }
  ~InZone() {
    // A TZ that was not set is removed again, since an empty TZ is not the same as none.
    if (saved_) dz::platform::env_set("TZ", saved_->c_str());
    else dz::platform::env_unset("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string stamp(int number, time_t t, long usec) {
  char buf[64];
  timeval tv{t, usec};
  // Format 0 is checked through format_legacy directly, while the other numbers go through the
  // public call.
  if (number == 0) {
    return dz::debug::format_legacy({t, usec}, buf, sizeof buf) ? buf : "<failed>";
  }
  return ldap_debug_timestamp(number, &tv, buf, sizeof buf) != nullptr ? buf : "<failed>";
}

TEST(Timestamp, ReferenceExamples) {
  // POSIX zone strings count west as positive, so "CET-1" is one hour east and prints as +1:00.
  InZone zone("CET-1");
  const time_t t = 1426854153;  // 2015-03-20 12:22:33 UTC
  EXPECT_EQ(stamp(0, t, 123000), "078:12:22:33");
  EXPECT_EQ(stamp(1, t, 123000), "2015-03-20T13:22:33.123000+1:00");
  EXPECT_EQ(stamp(2, t, 123000), "1426854153.123000");
  EXPECT_EQ(stamp(3, t, 123000), "20150320122233.123000Z");
  EXPECT_EQ(stamp(4, t, 123000), "2015-03-20T12:22:33.123000Z");
  EXPECT_EQ(stamp(5, t, 123000), "2015-03-20-13:22:33.123+1:00");
  EXPECT_EQ(stamp(6, t, 123000), "2015-03-20T13:22:33.123000+1:00");
  // A number without a layout of its own gets the same text as format 6.
  EXPECT_EQ(stamp(42, t, 123000), "2015-03-20T13:22:33.123000+1:00");
}

TEST(Timestamp, EveryFormatInEveryZoneAgreesWithAnIndependentComputation) {
  const char *zones[] = {
      "UTC0", "CET-1", "IST-5:30", "NST+3:30", "LINT-14", "EST5EDT,M3.2.0,M11.1.0",
      "HALF+0:30",  // less than an hour west: the minus must stay
  };
  const time_t instants[] = {
      1426854153,  // the reference second
      1425168600,  // 2015-03-01 00:10 UTC: the month differs to the west
      1456789800,  // 2016-02-29 23:50 UTC: leap day, next month to the east
      1451604600,  // 2015-12-31 23:30 UTC: the year differs to the east
      1451610000,  // 2016-01-01 01:00 UTC: the year differs to the west
      1436011200,  // a summer day: DST where the zone has it
      4102444800,  // 2100-01-01, past the signed 32-bit range
  };
  for (const char *tz : zones) {
    InZone zone(tz);
    for (time_t t : instants) {
      for (int number = 0; number <= 6; ++number) {
        SCOPED_TRACE(std::string(tz) + " " + std::to_string(t) + " format " + std::to_string(number));
        EXPECT_EQ(stamp(number, t, 987654), expected(number, t, 987654));
      }
    }
  }
}

TEST(Timestamp, DaylightSavingIsMarkedInTheAuditFormat) {
  InZone zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(stamp(5, 1436011200, 5000), "2015-07-04-08:00:00.005-4:00DST");
  // Sixty days before 20 March is 19 January, so the same zone shows standard time and no mark.
  EXPECT_EQ(stamp(5, 1426854153 - 86400 * 60, 5000), "2015-01-19-07:22:33.005-5:00");
}

TEST(Timestamp, ZoneOffsetText) {
  const struct {
    int minutes;
    const char *text;
  } cases[] = {{60, "+1:00"}, {-330, "-5:30"}, {600, "+10:00"}, {0, "+0:00"}, {-30, "-0:30"}, {840, "+14:00"}};
  for (const auto &c : cases) {
    char out[16];
    EXPECT_GT(dz::debug::format_zone_offset(c.minutes, out, sizeof out), 0);
    EXPECT_STREQ(out, c.text);
  }
  // Three bytes cannot hold the five characters of "+1:00" and the terminating null.
  char tiny[3];
  EXPECT_EQ(dz::debug::format_zone_offset(60, tiny, sizeof tiny), -1);
}

TEST(Timestamp, MinimumBufferSizes) {
  // Each minimum is the longest text plus its null. Format 2 needs 10 + 1 + 6 + 1 = 18; format 6
  // has 26 characters of date and time, up to 6 of offset and the null, 33; format 5 has 23, 6,
  // "DST" and the null, also 33.
  const struct {
    int number;
    size_t minimum;
  } cases[] = {{2, 18}, {3, 23}, {4, 28}, {5, 33}, {6, 33}, {1, 33}, {0, 33}};
  timeval tv{1426854153, 123000};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.number);
    // The buffer has exactly the minimum size, so the call has to succeed without a spare byte.
    std::string buf(c.minimum, '#');
    EXPECT_EQ(ldap_debug_timestamp(c.number, &tv, buf.data(), c.minimum - 1), nullptr);
    EXPECT_EQ(ldap_debug_timestamp(c.number, &tv, buf.data(), c.minimum), buf.data());

    // No buffer and no size: one of the layout's minimum is made.
    char *made = ldap_debug_timestamp(c.number, &tv, nullptr, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made, buf.c_str());
    // A buffer made by the call belongs to the caller, who releases it with free().
    std::free(made);
    EXPECT_EQ(ldap_debug_timestamp(c.number, &tv, nullptr, c.minimum - 1), nullptr);  // and nothing leaks
  }
}

TEST(Timestamp, BadInputFailsCleanly) {
  char buf[64];
  // Microseconds must lie between 0 and 999999, so this is the first value too large.
  timeval too_many_micros{1426854153, 1000000};
  timeval negative_micros{1426854153, -1};
  timeval before_1970{-5, 0};
  EXPECT_EQ(ldap_debug_timestamp(6, &too_many_micros, buf, sizeof buf), nullptr);
  EXPECT_EQ(ldap_debug_timestamp(5, &negative_micros, buf, sizeof buf), nullptr);
  EXPECT_EQ(ldap_debug_timestamp(2, &before_1970, buf, sizeof buf), nullptr);
  // A caller's buffer of unknown size is never assumed to be big enough.
  EXPECT_EQ(ldap_debug_timestamp(6, nullptr, buf, 0), nullptr);
}

TEST(Timestamp, NoTimeMeansNowToTheMillisecond) {
  timeval zero{0, 0};
  // A null pointer and a zero time both mean now, so the instant 0 itself cannot be printed by
  // this call.
  for (const timeval *when : {static_cast<const timeval *>(nullptr), static_cast<const timeval *>(&zero)}) {
    time_t before = time(nullptr);
    char buf[32];
    ASSERT_NE(ldap_debug_timestamp(2, when, buf, sizeof buf), nullptr);
    time_t after = time(nullptr);
    long long seconds = 0;
    char micros[8] = "";
    // The fraction is read as text, so leading zeros survive and its length can be checked.
    ASSERT_EQ(std::sscanf(buf, "%lld.%6s", &seconds, micros), 2) << buf;
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(std::strlen(micros), 6u);
    EXPECT_STREQ(micros + 3, "000");
  }
}

TEST(Timestamp, FormatNames) {
  // Case does not matter, and "General" and "generalTime" both give 3, but the shorter "Gen" does
  // not. Unknown, empty and missing values give 6, not the 1 that "Default" stands for.
  const struct {
    const char *value;
    int number;
  } cases[] = {
      {"Epoch", 2},   {"epoch", 2},   {"GT", 3},      {"gt", 3},          {"UTC", 4},      {"utc", 4},
      {"Local", 6},   {"Audit", 5},   {"AUDIT", 5},   {"Legacy", 0},      {"General", 3},  {"generalTime", 3},
      {"Gen", 6},     {"Default", 1}, {"default", 1}, {"something", 6},   {"", 6},         {nullptr, 6},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dz::debug::timestamp_format_for(c.value), c.number) << (c.value ? c.value : "(none)");
  }
}

TEST(Timestamp, FormatIsReadOnceUnlessAskedAgain) {
  std::optional<std::string> saved = dz::platform::env_get("QORV_TIMESTAMP_FORMAT");
  dz::platform::env_set("QORV_TIMESTAMP_FORMAT", "utc");
  EXPECT_EQ(ldap_debug_timestamp_format(1), 4);
  dz::platform::env_set("QORV_TIMESTAMP_FORMAT", "Epoch");
  // An argument of 0 returns the remembered format, so the changed variable is not seen until the
  // call with 1.
  EXPECT_EQ(ldap_debug_timestamp_format(0), 4);
  EXPECT_EQ(ldap_debug_timestamp_format(1), 2);
  dz::platform::env_unset("QORV_TIMESTAMP_FORMAT");
  EXPECT_EQ(ldap_debug_timestamp_format(1), 6);
  if (saved) dz::platform::env_set("QORV_TIMESTAMP_FORMAT", saved->c_str());
  // Reads the restored variable, so later tests in this process do not inherit the format left by
  // this one.
  ldap_debug_timestamp_format(1);
}

}  // namespace
