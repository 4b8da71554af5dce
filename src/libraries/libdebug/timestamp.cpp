// Timestamps of trace lines, in the layouts QORV_TIMESTAMP_FORMAT selects.
#include "libdebug/timestamp.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/time.h>

#include "libdebug/debug.h"
#include "platform/env.h"

namespace dz::debug {
namespace {

// Turns instants into the text of trace-line times. A request enters through ldap_debug_timestamp,
// which settles the buffer and the instant; format_timestamp then checks both and hands them to
// one layout function. That function breaks the seconds down into calendar fields and appends its
// pieces through a Writer, where the first piece that does not fit ends the layout. The layout
// number comes separately from ldap_debug_timestamp_format, which reads the environment once and
// keeps the answer in two atomics shared by all threads.
constexpr int kDefaultFormat = 6;

// Appends to a fixed buffer; any overflow fails the whole timestamp, so a
// caller never sees a cut-off time.
class Writer {
 public:
  Writer(char *buffer, size_t size) : buf_(buffer), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }

  __attribute__((format(printf, 2, 3))) bool put(const char *format, ...) {
    // Keeps size_ - len_ above zero; both are unsigned, so a full or zero-sized buffer must be
    // refused before the subtraction.
    if (len_ >= size_) return false;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf_ + len_, size_ - len_, format, ap);
    va_end(ap);
    return advance(n);
  }

  // strftime, limited to 25 bytes as the layouts expect.
  __attribute__((format(strftime, 2, 0))) bool put_time(const char *format, const std::tm &tm) {
    char tmp[25];
    // gcc does not take the attribute as leave to pass `format` on; clang
    // does, and checks every caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = std::strftime(tmp, sizeof tmp, format, &tm);
#pragma GCC diagnostic pop
    // strftime returns 0 when the text and its NUL exceed the 25 bytes, and then leaves tmp
    // unspecified, so it must not be copied.
    if (n == 0) return false;
    return put("%s", tmp);
  }

  bool put_zone(int offset_minutes) {
    if (len_ >= size_) return false;
    // The -1 that format_zone_offset returns for a text that does not fit is turned into a failure
    // by advance.
    return advance(format_zone_offset(offset_minutes, buf_ + len_, size_ - len_));
  }

  // Moves the end back, for layouts that write over what they wrote.
  void truncate(size_t len) {
    if (len < len_) {
      len_ = len;
      buf_[len_] = '\0';
    }
  }
  size_t length() const { return len_; }

 private:
  bool advance(int n) {
    // vsnprintf returns the length it wanted, without the NUL. A length equal to the room left has
    // already lost its last character, so it fails too; the text is then ended again at the old
    // length.
    if (n < 0 || static_cast<size_t>(n) >= size_ - len_) {
      buf_[len_] = '\0';
      return false;
    }
    len_ += static_cast<size_t>(n);
    return true;
  }

  char *buf_;
  size_t size_;
  size_t len_ = 0;
};

// Fills whichever of the two breakdowns is asked for; a null pointer skips that one.
bool break_down(const Instant &when, std::tm *local, std::tm *utc) {
  auto t = static_cast<time_t>(when.seconds);
  if (local != nullptr && localtime_r(&t, local) == nullptr) return false;
  if (utc != nullptr && gmtime_r(&t, utc) == nullptr) return false;
  return true;
}

// Each size is the layout's full length plus the NUL. Epoch: 10 + 1 + 6 + 1 = 18. Compact UTC: 15
// + 7 + 1 = 23. Long UTC: 20 + 7 + 1 = 28. The rest: 20 + 6 + 6 for a zone like +10:00, + 1 = 33.
size_t minimum_size(int number) {
  switch (number) {
    case 2: return 18;
    case 3: return 23;
    case 4: return 28;
    default: return 33;
  }
}

bool format_epoch(const Instant &when, Writer &w) {
  return w.put("%010llu.%06llu", static_cast<unsigned long long>(when.seconds),
               static_cast<unsigned long long>(when.microseconds));
}

// Compact is 20240131235959.; else 2024-01-31T23:59:59.
bool format_utc(bool compact, const Instant &when, Writer &w) {
  std::tm utc;
  return break_down(when, nullptr, &utc) && w.put_time(compact ? "%Y%m%d%H%M%S." : "%Y-%m-%dT%H:%M:%S.", utc) &&
         w.put("%06lluZ", static_cast<unsigned long long>(when.microseconds));
}

bool format_audit(const Instant &when, Writer &w) {
  std::tm local, utc;
  if (!break_down(when, &local, &utc) || !w.put_time("%Y-%m-%d-%H:%M:%S.", local)) return false;
  // The six-digit field is written and then cut to its milliseconds.
  size_t start = w.length();
  if (!w.put("%06llu", static_cast<unsigned long long>(when.microseconds))) return false;
  // 123456 microseconds become "123", and the zone is written over the other three digits. Cutting
  // instead of rounding means that 999999 stays "999" and never carries into the seconds.
  w.truncate(start + 3);
  // A negative tm_isdst means unknown and gets no suffix, like zero.
  return w.put_zone(zone_offset_minutes(local, utc)) && w.put("%s", local.tm_isdst > 0 ? "DST" : "");
}

bool format_local(const Instant &when, Writer &w) {
  std::tm local, utc;
  return break_down(when, &local, &utc) && w.put_time("%Y-%m-%dT%H:%M:%S.", local) &&
         w.put("%06llu", static_cast<unsigned long long>(when.microseconds)) &&
         w.put_zone(zone_offset_minutes(local, utc));
}

std::atomic<int> g_format{kDefaultFormat};
// Set only after g_format is stored, with release order, so a thread that reads true with acquire
// order also sees the number that belongs to it.
std::atomic<bool> g_format_chosen{false};

}  // namespace

Instant now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The integer division drops everything below a millisecond: 123456789 ns gives 123, then 123000
  // microseconds.
  return Instant{static_cast<int64_t>(ts.tv_sec), (ts.tv_nsec / 1000000) * 1000};
}

// Puts the UTC hour on the local day's scale before subtracting. Local 1 January 01:30 against UTC
// 31 December 23:30 differs in the year: hour is 23 - 24 = -1, and (1 + 1) * 60 = 120 minutes.
int zone_offset_minutes(const std::tm &local, const std::tm &utc) {
  // Only the first differing field counts: at most one day apart.
  int hour = utc.tm_hour;
  if (local.tm_year != utc.tm_year) {
    hour += 24 * (utc.tm_year - local.tm_year);
  } else if (local.tm_mon != utc.tm_mon) {
    hour += 24 * (utc.tm_mon - local.tm_mon);
  } else if (local.tm_mday != utc.tm_mday) {
    hour += 24 * (utc.tm_mday - local.tm_mday);
  }
  return (local.tm_hour - hour) * 60 + (local.tm_min - utc.tm_min);
}

int format_zone_offset(int offset_minutes, char *out, size_t size) {
  // The sign comes from the whole offset, so that -0:30 keeps its minus.
  int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  int n = std::snprintf(out, size, "%c%d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                        magnitude % 60);
  return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : n;
}

// Names match whatever their case. Only "General" is compared as a prefix, so any value beginning
// with it selects 3; an unset or unknown value falls back to the default.
int timestamp_format_for(const char *value) {
  if (value == nullptr) return kDefaultFormat;
  if (strcasecmp(value, "Epoch") == 0) return 2;
  if (strcasecmp(value, "GT") == 0) return 3;
  if (strcasecmp(value, "UTC") == 0) return 4;
  if (strcasecmp(value, "Local") == 0) return 6;
  if (strcasecmp(value, "Audit") == 0) return 5;
  if (strcasecmp(value, "Legacy") == 0) return 0;
  if (strncasecmp(value, "General", 7) == 0) return 3;
  if (strcasecmp(value, "Default") == 0) return 1;
  return kDefaultFormat;
}

// Stands apart from the numbered layouts: format_timestamp never calls it, and the instant's range
// is not checked here. Second 0 gives 000:00:00:00.
bool format_legacy(const Instant &when, char *buffer, size_t size) {
  std::tm utc;
  Writer w(buffer, size);
  return break_down(when, nullptr, &utc) &&
         w.put("%.3d:%.2d:%.2d:%.2d", utc.tm_yday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

bool format_timestamp(int number, const Instant &when, char *buffer, size_t size) {
  if (buffer == nullptr || size < minimum_size(number)) return false;
  // The layouts cast these fields to unsigned and count on six digits of microseconds, so negative
  // or larger values have to stop here.
  if (when.seconds < 0 || when.microseconds < 0 || when.microseconds > 999999) return false;
  Writer w(buffer, size);
  switch (number) {
    case 2: return format_epoch(when, w);
    case 3: return format_utc(true, when, w);
    case 4: return format_utc(false, when, w);
    case 5: return format_audit(when, w);
    default: return format_local(when, w);
  }
}

}  // namespace dz::debug

extern "C" {

int ldap_debug_timestamp_format(int reread) {
  using namespace dz::debug;
  // A nonzero reread skips the stored choice and reads the environment again, replacing the choice
  // for later callers.
  if (reread == 0 && g_format_chosen.load(std::memory_order_acquire)) {
    return g_format.load(std::memory_order_relaxed);
  }
  int number = kDefaultFormat;
  // Callers may be C code, so no exception may leave this function.
  try {
    std::optional<std::string> value = dz::platform::env_get("QORV_TIMESTAMP_FORMAT");
    number = timestamp_format_for(value ? value->c_str() : nullptr);
  } catch (...) {
    // No memory for the value: the default layout.
  }
  g_format.store(number, std::memory_order_relaxed);
  g_format_chosen.store(true, std::memory_order_release);
  return number;
}

// With a null buffer the result is allocated by calloc and the caller must free it; otherwise the
// result is the caller's own buffer. Null means failure.
char *ldap_debug_timestamp(int format_number, const struct timeval *when, char *buffer, size_t size) {
  using namespace dz::debug;
  // A zero size means "the layout's own minimum", which is only safe when
  // the buffer is ours to size.
  if (size == 0) {
    if (buffer != nullptr) return nullptr;
    size = minimum_size(format_number);
  }
  char *out = buffer;
  if (out == nullptr) {
    out = static_cast<char *>(std::calloc(size, 1));
    if (out == nullptr) return nullptr;
  }
  // A tv_sec of zero counts as "not given" even when tv_usec is set, so the current time is used.
  Instant instant = (when == nullptr || when->tv_sec == 0)
                        ? now()
                        : Instant{static_cast<int64_t>(when->tv_sec), static_cast<int64_t>(when->tv_usec)};
  if (!format_timestamp(format_number, instant, out, size)) {
    // Only the allocation made here is released; a caller's buffer stays the caller's.
    if (buffer == nullptr) std::free(out);
    return nullptr;
  }
  return out;
}

}  // extern "C"
