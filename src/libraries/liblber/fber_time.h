// Time-outs as every wait of the library measures them: the monotonic clock,
// timeval arithmetic, and a caller's time-out taken at one moment and worn
// down by the waits that follow. The stream layer's socket waits and the
// result reader share it (and, next, the secure socket's waits).
#ifndef DZ_LIBLBER_FBER_TIME_H
#define DZ_LIBLBER_FBER_TIME_H

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The monotonic clock as a timeval. */
void fber_now(struct timeval *tv);
/* out = a - b, microseconds in 0..999999 (seconds may go negative). */
void fber_timeval_sub(const struct timeval *a, const struct timeval *b, struct timeval *out);

#ifdef __cplusplus
}

namespace dz::ber {

// A caller's time-out as a wait can use it: negative parts count as 0,
// microseconds of a second or more carry into the seconds, and anything
// beyond about 30 years is 30 years, so that no clock arithmetic overflows.
struct timeval normalised_timeout(struct timeval t);

// A caller's time-out measured from the moment it was taken (no limit for
// NULL).
class Deadline {
 public:
  explicit Deadline(const struct timeval *timeout);
  bool limited() const { return limited_; }
  // The whole time-out has passed (whole seconds beyond it, or the same
  // seconds and more microseconds).
  bool expired() const;
  // What is left of it (never negative) in *out; NULL without a limit.
  const struct timeval *remaining(struct timeval *out) const;

 private:
  struct timeval elapsed() const;
  bool limited_;
  struct timeval limit_ = {};
  struct timeval start_ = {};
};

}  // namespace dz::ber
#endif

#endif
