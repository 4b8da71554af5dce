// The monotonic clock and the time-out every wait of the library wears down.
#include "liblber/fber_time.h"

#include <ctime>

namespace {

long long timeval_to_us(const struct timeval &t) {
  return static_cast<long long>(t.tv_sec) * 1000000LL + static_cast<long long>(t.tv_usec);
}

}  // namespace

extern "C" {

void fber_now(struct timeval *tv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  // Rounds down: 1999 ns counts as 1 us.
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}

void fber_timeval_sub(const struct timeval *a, const struct timeval *b, struct timeval *out) {
  long long d = timeval_to_us(*a) - timeval_to_us(*b);
  long long sec = d / 1000000LL;
  long long usec = d % 1000000LL;
  // Division truncates toward zero, so a negative difference leaves a negative remainder.
  // Borrowing a second repairs it: -300000 us first gives 0 s and -300000 us, then -1 s and 700000
  // us.
  if (usec < 0) {
    usec += 1000000LL;
    sec -= 1;
  }
  out->tv_sec = static_cast<time_t>(sec);
  out->tv_usec = static_cast<suseconds_t>(usec);
}

}  // extern "C"

namespace dz::ber {

struct timeval normalised_timeout(struct timeval t) {
  constexpr time_t kLongest = 1000000000;
  if (t.tv_sec < 0) t.tv_sec = 0;
  if (t.tv_usec < 0) t.tv_usec = 0;
  // Tested before the carry, so that adding to a huge tv_sec cannot overflow.
  if (t.tv_sec >= kLongest) return {kLongest, 0};
  t.tv_sec += t.tv_usec / 1000000;
  t.tv_usec %= 1000000;
  // The carry itself can reach the cap: 999999999 s plus 1000000 us.
  if (t.tv_sec >= kLongest) return {kLongest, 0};
  return t;
}

// Without a limit the clock is never consulted, so it is not read.
Deadline::Deadline(const struct timeval *timeout) : limited_(timeout != nullptr) {
  if (!limited_) return;
  limit_ = normalised_timeout(*timeout);
  fber_now(&start_);
}

bool Deadline::expired() const {
  if (!limited_) return false;
  struct timeval e = elapsed();
  // Strict comparison: at exactly the limit this is still false, although remaining() already
  // yields zero.
  return e.tv_sec > limit_.tv_sec || (e.tv_sec == limit_.tv_sec && e.tv_usec > limit_.tv_usec);
}

const struct timeval *Deadline::remaining(struct timeval *out) const {
  if (!limited_) return nullptr;
  struct timeval e = elapsed();
  fber_timeval_sub(&limit_, &e, out);
  // The sign of the seconds is enough, since fber_timeval_sub keeps microseconds non-negative: 0.3
  // s overdue arrives as -1 s and 700000 us.
  if (out->tv_sec < 0) out->tv_sec = out->tv_usec = 0;
  return out;
}

struct timeval Deadline::elapsed() const {
  struct timeval now, e;
  fber_now(&now);
  fber_timeval_sub(&now, &start_, &e);
  return e;
}

}  // namespace dz::ber
