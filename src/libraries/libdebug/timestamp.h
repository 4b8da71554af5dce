// Timestamps of trace lines.
#ifndef DZ_LIBDEBUG_TIMESTAMP_H
#define DZ_LIBDEBUG_TIMESTAMP_H

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace dz::debug {

struct Instant {
  int64_t seconds;       // since 1970, UTC
  int64_t microseconds;  // 0 to 999999
};

// The current time, to the millisecond (the microsecond field ends in 000).
Instant now();

// Minutes east of UTC of a second broken down both ways.
int zone_offset_minutes(const std::tm &local, const std::tm &utc);

// "+1:00", "-5:30", "+0:00": sign always, hour not padded.
// Returns the characters written (without the NUL) or -1 when they do not fit.
int format_zone_offset(int offset_minutes, char *out, size_t size);

// The format number that a QORV_TIMESTAMP_FORMAT value selects.
int timestamp_format_for(const char *value);

// "%.3d:%.2d:%.2d:%.2d" (day of year from 0, UTC). False when it does not fit.
bool format_legacy(const Instant &when, char *buffer, size_t size);

// Formats 2 to 6; every other number is laid out as 6. False on failure.
bool format_timestamp(int number, const Instant &when, char *buffer, size_t size);

}  // namespace dz::debug

#endif
