// The raw-byte callbacks the toolkit moves a secure socket's bytes through,
// and the per-socket record that tells them whether the socket is in its
// handshake or carries data, and how long one wait may last.
//
// The callbacks run inside toolkit calls on non-blocking sockets. Every
// would-block is followed by a poll() of the whole wait, so nothing spins;
// poll() also takes descriptors that select() could not. errno is what the
// toolkit reads as the socket error, so tracing never disturbs it.
#include "libldap/ldap_ssl_sockio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libdebug/debug.h"
#include "libldap/ldap_env.h"

namespace dz::ssl {
namespace {

constexpr ZekTime kOneSecond{1, 0};
constexpr int32_t kClientWaitSeconds = 5;
constexpr int32_t kServerWaitSeconds = 1;
// A text-form state occupies at most eight bytes; client_setSocketOpts counts the closing NUL
// within them, so it can store seven characters at most.
constexpr size_t kTextFormSize = 8;

// Process-wide: the data time-out, the templates of the two environment
// types, and the wait used for sockets without a record.
std::atomic<int32_t> g_data_timeout{2};

// State shared by all sockets of the process. built and record are indexed by environment type,
// kServerEnv (1) and kClientEnv (2), and lock guards every member. The mutex is not recursive, so
// code that holds it must not call default_wait(), which takes it again.
struct Templates {
  std::mutex lock;
  bool built[3] = {};
  ZekUserData record[3] = {};
  ZekTime default_wait = kOneSecond;
};
Templates &templates() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe, so
  // no start-up order has to be kept.
  static Templates t;
  return t;
}

void trace(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void trace(uint32_t level, const char *format, ...) {
  if (!LDAP_TRACE_ON()) return;
  // The formatting and output below may change errno, so it is put back before the return. Callers
  // rely on this when they trace between a failed call and their own return.
  int saved = errno;
  va_list args;
  va_start(args, format);
  ldap_debug_vprintf(level, format, args);
  va_end(args);
  errno = saved;
}

// POSIX lets the two values differ, so both are tested.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

/* ---- the record and its older text form ---- */

ZekUserData *record_of(void *user_data) {
  // Returns null both for no user data and for the text form, so callers that must tell these
  // apart test user_data themselves. At least four bytes must be readable: "900" with its NUL is
  // exactly four.
  if (user_data == nullptr) return nullptr;
  int32_t key;
  // Copied rather than read through a cast pointer, because text-form data need not be aligned for
  // an int32_t.
  std::memcpy(&key, user_data, sizeof key);
  return key == kRecordKey ? static_cast<ZekUserData *>(user_data) : nullptr;
}

// The decimal state of text-form user data.
long text_state(const void *user_data) {
  char text[kTextFormSize + 1] = {};
  // Stops at a NUL or after eight bytes, whichever is first, so the stored text need not be
  // terminated. The zero-filled ninth byte ends the string for strtol, and text without leading
  // digits gives 0.
  std::memcpy(text, user_data, strnlen(static_cast<const char *>(user_data), kTextFormSize));
  return std::strtol(text, nullptr, 10);
}

int32_t clamp32(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A variable's leading decimal number; *number false when it has none.
// Unset variables give false too (*set tells them apart).
long long env_number(const char *name, bool *set, bool *number) {
  // The returned string belongs to this function. "12abc" yields 12 with *number true, "abc"
  // yields 0 with *number false, and a value beyond the range of long long is pinned to its limit
  // by strtoll.
  char *text = ldap_getenv(name);
  *set = text != nullptr;
  *number = false;
  if (text == nullptr) return 0;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  *number = end != text;
  // end points into text, so the comparison above has to come before this free.
  std::free(text);
  return v;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. A negative value
// becomes {-1, 0}, which limited() reads as no limit, and so does the {0, 0} that 0 gives.
ZekTime from_millis(long long m) {
  if (m < 0) return ZekTime{-1, 0};
  return ZekTime{clamp32(m / 1000), static_cast<int32_t>((m % 1000) * 1000)};
}

// The variable in seconds goes first and the one in milliseconds is consulted only when the first
// is unset or 0. With seconds "0" and milliseconds "2500" the wait is {2, 500000}; with neither
// set it is 5 seconds. Negative seconds pass through and mean no limit.
ZekTime client_wait_from_env() {
  bool set, number;
  long long secs = env_number("WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT", &set, &number);
  if (set) {
    if (!number) return ZekTime{-1, 0};  // not a number: no limit
    if (secs != 0) return ZekTime{clamp32(secs), 0};
  }
  long long ms = env_number("WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", &set, &number);
  if (!set) return ZekTime{kClientWaitSeconds, 0};
  // Text without a number is turned into -1, and so into no limit, just as for the seconds
  // variable.
  return from_millis(number ? ms : -1);
}

// Unset gives one second, while a value that is negative, 0 or not a number gives no limit.
ZekTime server_wait_from_env() {
  bool set, number;
  long long ms = env_number("SSL_TIMEOUT_MILLISEC", &set, &number);
  if (!set) return ZekTime{kServerWaitSeconds, 0};
  return from_millis(number ? ms : -1);
}

// Changes the process-wide time-out, not the record being built, so it affects sockets that are
// already open as well. Unset or rejected values leave the current setting as it is.
void read_data_timeout_from_env() {
  bool set, number;
  long long v = env_number("WEX_SSL_DATA_TIMEOUT", &set, &number);
  if (!set) return;
  if (!number || v < 0) {
    trace(LDAP_DBG_ERROR, "setZekUserData: WEX_SSL_DATA_TIMEOUT is not a number of seconds; ignored\n");
    return;
  }
  // Once 0, every data-mode read and write is a single call for good.
  if (g_data_timeout.load(std::memory_order_relaxed) != 0)
    g_data_timeout.store(clamp32(v), std::memory_order_relaxed);
}

// A record starts in handshake state with one-second times; the remaining fields are zero, so its
// trace mask is empty and its environment type is neither client nor server until the caller sets
// it.
ZekUserData fresh_record() {
  ZekUserData r{};
  r.key = kRecordKey;
  r.state = kHandshakeState;
  r.ioTimeout = kOneSecond;
  r.rem = kOneSecond;
  r.blockTime = kOneSecond;
  return r;
}

// Builds rec from the variables; the caller holds the templates' lock.
void build_from_env(ZekUserData *rec) {
  read_data_timeout_from_env();
  // Only the two known types take their wait from the environment; a record of another type keeps
  // the ioTimeout it came with.
  if (rec->envType == kClientEnv) rec->ioTimeout = client_wait_from_env();
  if (rec->envType == kServerEnv) rec->ioTimeout = server_wait_from_env();
  // Has to follow the two assignments above, so that the remaining time starts at the wait just
  // chosen.
  rec->rem = rec->ioTimeout;
  bool set, number;
  long long level = env_number("WEX_SSL_CLIENT_TRACELEVEL", &set, &number);
  if (set && number) rec->trace = static_cast<uint32_t>(level);
}

/* ---- time ---- */

ZekTime now() {
  struct timespec ts;
  // The monotonic clock is not moved by changes to the wall-clock time, so elapsed time stays
  // meaningful. The result is cut to whole milliseconds.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return ZekTime{static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
}

long long as_micros(ZekTime t) { return static_cast<long long>(t.sec) * 1000000 + t.usec; }

// One positive part is enough to make a limit. {0, 0} and {-1, 0} both mean waiting without end.
bool limited(ZekTime t) { return t.sec > 0 || t.usec > 0; }

// Rounds up, so that a wait below a millisecond does not become a poll() of 0 that returns at
// once: {0, 1} gives 1 and {2, 500} gives 2001. Results above INT_MAX are pinned there, since a
// negative argument would make poll() wait forever.
int poll_millis(ZekTime t) {
  long long sec = t.sec < 0 ? 0 : t.sec;
  long long usec = t.usec < 0 ? 0 : t.usec;
  long long ms = sec * 1000 + (usec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/* ---- the loops ---- */

struct Mode {
  ZekUserData *rec = nullptr;
  bool handshake = false;
  bool limited = false;
  ZekTime wait{0, 0};
};

// Copied under the lock because building the server template on another thread may change it.
ZekTime default_wait() {
  Templates &t = templates();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.default_wait;
}

// Settles once per callback how the socket is to be treated. Without a record the state comes from
// the text form, if there is one, and the wait is the process default. With a record the wait is
// ioTimeout, whose seconds give way to the data time-out outside the handshake.
Mode mode_of(void *user_data) {
  Mode m;
  m.rec = record_of(user_data);
  if (m.rec == nullptr) {
    m.handshake = user_data != nullptr && text_state(user_data) == kHandshakeState;
    m.wait = default_wait();
  } else {
    m.handshake = m.rec->state == kHandshakeState;
    // When ioTimeout sets no limit, wait stays {0, 0} and the data time-out is not applied: such a
    // socket waits without limit in data mode too.
    if (limited(m.rec->ioTimeout)) {
      m.wait = m.rec->ioTimeout;
      int32_t data = data_timeout();
      if (!m.handshake && data != 0) m.wait.sec = data;
    }
  }
  m.limited = limited(m.wait);
  return m;
}

const char *env_name(const ZekUserData *rec) {
  if (rec == nullptr) return "unknown";
  if (rec->envType == kClientEnv) return "CLIENT";
  if (rec->envType == kServerEnv) return "SERVER";
  return "unknown";
}

// What the loops share: the clock of one call and the wait of each pass.
struct Pass {
  Mode mode;
  ZekTime start{0, 0};
  ZekTime remaining{0, 0};
  bool single = false;  // data mode with data time-out 0: one socket call

  explicit Pass(void *user_data) : mode(mode_of(user_data)) {
    // A handshake is never cut to one call, even when the data time-out is 0.
    single = !mode.handshake && data_timeout() == 0;
    // Without a limit the clock is never read, and start and remaining stay unused.
    if (!mode.limited) return;
    start = now();
    remaining = mode.wait;
    // A record whose noted time is exactly zero is refilled with the whole wait, so rem does not
    // start this call as spent.
    if (mode.rec != nullptr && mode.rec->rem.sec == 0 && mode.rec->rem.usec == 0) mode.rec->rem = mode.wait;
  }
  // True when the handshake time of this call is used up.
  bool handshake_time_used_up() {
    if (!mode.handshake || !mode.limited) return false;
    return account_time(now(), &start, &remaining);
  }
  // In data mode no time is charged to remaining, so the whole wait is what gets noted.
  void note_remaining() {
    if (mode.rec != nullptr && mode.limited) mode.rec->rem = remaining;
  }
};

// Waits for the socket: 1 ready, 0 timed out, -1 failed (errno set).
int wait_ready(int fd, short events, const Pass &pass, const char *who) {
  if (!pass.mode.limited) trace(LDAP_DBG_CONN, "%s: entering UNLIMITED wait for SSL ...\n", who);
  for (;;) {
    struct pollfd pfd = {fd, events, 0};
    int rc = poll(&pfd, 1, pass.mode.limited ? poll_millis(pass.mode.wait) : -1);
    // An interrupted poll() starts again with the whole wait, so signals can stretch a single
    // wait.
    if (rc < 0 && errno == EINTR) continue;
    // poll() reports a closed descriptor as an event, not as a failure. Without this test the loop
    // would take it as ready. POLLERR and POLLHUP do pass as ready, and the next recv() or send()
    // then tells what happened.
    if (rc > 0 && (pfd.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    uint32_t mask = pass.mode.rec != nullptr ? pass.mode.rec->trace : 0;
    if (mask & kTracePoll) trace(LDAP_DBG_CONN, "%s: poll rc=%d revents=0x%x\n", who, rc, pfd.revents);
    // rc is 0 or -1 here when not positive, and errno from a failed poll() is still intact because
    // trace() restores it.
    return rc > 0 ? 1 : rc;
  }
}

}  // namespace

bool account_time(ZekTime now_time, ZekTime *start, ZekTime *remaining) {
  // Charges the time since *start and then moves *start forward, so each call pays only for its
  // own stretch and nothing is counted twice.
  long long elapsed = as_micros(now_time) - as_micros(*start);
  if (elapsed < 0) {
    trace(LDAP_DBG_ERROR,
          "Error - gettimeofday() system call returned an incorrect value. The current time (%ld.%06ld) is less "
          "than the start time (%ld.%06ld)\n",
          static_cast<long>(now_time.sec), static_cast<long>(now_time.usec), static_cast<long>(start->sec),
          static_cast<long>(start->usec));
    return false;
  }
  *start = now_time;
  long long left = as_micros(*remaining) - elapsed;
  // Rounds the seconds down, not toward zero, so that usec stays within 0 to 999999 when time is
  // overdrawn: -1500000 microseconds become {-2, 500000}.
  remaining->sec = clamp32(left >= 0 ? left / 1000000 : -((-left + 999999) / 1000000));
  remaining->usec = static_cast<int32_t>(left - static_cast<long long>(remaining->sec) * 1000000);
  // Exactly zero left does not count as used up; only an overdrawn time does.
  return left < 0;
}

int32_t data_timeout() { return g_data_timeout.load(std::memory_order_relaxed); }

// Reads until the buffer is full, the stream ends, an error occurs or a wait runs out. When it
// returns -1 after some bytes arrived, *count still holds their number, and finish_call turns a
// data-mode time-out with such bytes into a short read.
int ssl_read(int fd, char *buffer, int length, void *user_data, int *count) {
  *count = 0;
  // A null buffer is accepted only together with length 0.
  if (length < 0 || (buffer == nullptr && length > 0)) {
    errno = EINVAL;
    return -1;
  }
  Pass pass(user_data);
  ZekUserData *rec = pass.mode.rec;
  int wanted = length;
  int would_blocks = 0;
  for (int p = 0;; p++) {
    if (rec != nullptr) rec->readLoops = p;
    ssize_t r = recv(fd, buffer, static_cast<size_t>(wanted), 0);
    // Saved at once, since the lines that follow decide on it and may call other functions before
    // it is handed back.
    int e = errno;
    // Comes before the single-call test, so an interrupted recv() is repeated even when the data
    // time-out is 0.
    if (r < 0 && e == EINTR) continue;
    if (r == 0 || pass.single) {
      if (r > 0) *count += static_cast<int>(r);
      errno = e;
      return static_cast<int>(r);
    }
    if (r > 0) {
      // Buffer and wanted move together, so the next recv() continues right behind the bytes
      // already stored and cannot pass the end.
      buffer += r;
      wanted -= static_cast<int>(r);
      *count = length - wanted;
      if (wanted == 0) return length;
      continue;
    }
    if (!would_block(e)) {
      trace(LDAP_DBG_ERROR, "Error - ssl_read: in SSL error=%d WSAEWOULDBLOCK=%d EAGAIN=%d\n", e, EWOULDBLOCK, EAGAIN);
      errno = e;
      return -1;
    }
    would_blocks++;
    if (rec != nullptr) rec->readWouldBlock = would_blocks;
    // Checked before waiting, and only after a would-block, so bytes that are already there are
    // taken even if the handshake time has just run out.
    if (pass.handshake_time_used_up()) {
      ZekTime t = pass.mode.wait;
      trace(LDAP_DBG_ERROR, "ssl_read: non EWOULDBLOCK SSL time out after: %ld.%06ld sec\n", static_cast<long>(t.sec),
            static_cast<long>(t.usec));
      errno = EIO;
      return kHandshakeTimeUsedUp;
    }
    pass.note_remaining();
    int ready = wait_ready(fd, POLLIN, pass, "ssl_read");
    if (ready < 0) {
      // A failed wait is a failure, never a "try again".
      int pe = errno;
      trace(LDAP_DBG_ERROR, "ssl_read: Error select failed with INVALID_SOCKET: errno = %d\n", pe);
      errno = pe;
      return -1;
    }
    if (ready == 0) {
      ZekTime t = pass.mode.wait;
      // The same expired wait ends differently by state: a handshake gives up with
      // kSelectTimedOut, which becomes EIO, while data mode reports EWOULDBLOCK so that the caller
      // may try again.
      if (pass.mode.handshake) {
        trace(LDAP_DBG_ERROR, "Error - ssl_read: select %d:%d timed out after:  %ld:%ld sec, connType: %d env: %s\n",
              fd, p, static_cast<long>(t.sec), static_cast<long>(t.usec), rec != nullptr ? rec->connType : 0,
              env_name(rec));
        errno = EIO;
        return kSelectTimedOut;
      }
      if (rec != nullptr && (rec->trace & kTraceLeaving)) trace(LDAP_DBG_CONN, "ssl_read: returning EWOULDBLOCK\n");
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

// Mirrors ssl_read for sending: it goes on until all bytes are accepted, and on a data-mode
// time-out *count tells how many were. A length of 0 makes one send() and returns 0.
int ssl_write(int fd, const char *buffer, int length, void *user_data, int *count) {
  *count = 0;
  if (length < 0 || (buffer == nullptr && length > 0)) {
    errno = EINVAL;
    return -1;
  }
  Pass pass(user_data);
  ZekUserData *rec = pass.mode.rec;
  int left = length;
  int would_blocks = 0;
  for (int p = 0;; p++) {
    if (rec != nullptr) rec->writeLoops = p;
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which by default would end the process.
    ssize_t r = send(fd, buffer, static_cast<size_t>(left), MSG_NOSIGNAL);
    int e = errno;
    if (r < 0 && e == EINTR) continue;
    if (pass.single) {
      if (r > 0) *count = static_cast<int>(r);
      errno = e;
      return static_cast<int>(r);
    }
    if (r >= 0) {
      buffer += r;
      left -= static_cast<int>(r);
      *count = length - left;
      if (left == 0) return length;
      // Reached only with bytes still to send. Returning here keeps a send() that accepts nothing
      // from being repeated without a wait in between.
      if (r == 0) {
        trace(LDAP_DBG_ERROR, "ssl_write: Warning: send accepted 0 of %d bytes\n", left);
        return 0;
      }
      continue;
    }
    if (!would_block(e)) {
      trace(LDAP_DBG_ERROR, "Error - ssl_write: in SSL error=%d WSAEWOULDBLOCK=%d EAGAIN=%d\n", e, EWOULDBLOCK, EAGAIN);
      errno = e;
      return -1;
    }
    would_blocks++;
    if (rec != nullptr) rec->writeWouldBlock = would_blocks;
    if (pass.handshake_time_used_up()) {
      ZekTime t = pass.mode.wait;
      trace(LDAP_DBG_ERROR, "ssl_write: SSL timed out after: %ld.%06ld sec\n", static_cast<long>(t.sec),
            static_cast<long>(t.usec));
      errno = EIO;
      return kHandshakeTimeUsedUp;
    }
    pass.note_remaining();
    int ready = wait_ready(fd, POLLOUT, pass, "ssl_write");
    if (ready < 0) {
      int pe = errno;
      trace(LDAP_DBG_ERROR, "Error - ssl_write: select failed: %d handshake mode? %d\n", pe, pass.mode.handshake);
      errno = pe;
      return -1;
    }
    if (ready == 0) {
      ZekTime t = pass.mode.wait;
      if (pass.mode.handshake) {
        trace(LDAP_DBG_ERROR, "ssl_write: %d: select timed out after: %ld.%06ld sec env: %s\n", fd,
              static_cast<long>(t.sec), static_cast<long>(t.usec), env_name(rec));
        errno = EIO;
        return kSelectTimedOut;
      }
      if (rec != nullptr && (rec->trace & kTraceLeaving)) trace(LDAP_DBG_CONN, "ssl_write: returning EWOULDBLOCK\n");
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

namespace {

// One direction's view of the record for the callbacks.
struct Direction {
  const char *name;  // "client_ssl_read" or "client_ssl_write"
  const char *verb;  // "read" or "written"
  bool reading;
};

struct CallInfo {
  ZekUserData *rec = nullptr;
  bool handshake = false;
  uint32_t mask = 0;
};

// Clears the counters of one direction only, so the figures of the other direction's last call
// survive. It must run before the loop, which writes would-block and pass counts into the same
// record.
CallInfo begin_call(void *user_data, bool reading) {
  CallInfo c;
  c.rec = record_of(user_data);
  if (c.rec != nullptr) {
    c.handshake = c.rec->state == kHandshakeState;
    c.mask = c.rec->trace;
    if (reading) {
      c.rec->readWouldBlock = c.rec->readLoops = 0;
      c.rec->readStats[0] = c.rec->readStats[1] = c.rec->readExtra = 0;
    } else {
      c.rec->writeWouldBlock = c.rec->writeLoops = 0;
      c.rec->writeStats[0] = c.rec->writeStats[1] = c.rec->writeExtra = 0;
    }
  } else if (user_data != nullptr) {
    c.handshake = text_state(user_data) == kHandshakeState;
  }
  return c;
}

// Turns a loop's result into what the toolkit is given. A data-mode time-out after 300 of 1000
// bytes comes in as -1 with moved 300 and leaves as 300, so those bytes are not lost; with nothing
// moved it stays -1 with EWOULDBLOCK.
int finish_call(const Direction &d, const CallInfo &c, int result, int e, int moved, int length, void *user_data) {
  if (result < -1) {
    // Only the loops' own time-outs come back below -1; the toolkit reads
    // -1 with EIO as a failed handshake.
    trace(LDAP_DBG_CONN, result == kSelectTimedOut ? "%s:  EIO due to handshake mode EWOULDBLOCK timeout\n"
                                                   : "%s: EIO due to handshake mode nonEWOULDBLOCK timeout\n",
          d.name);
    result = -1;
    e = EIO;
  } else if (result == -1 && would_block(e) && moved > 0) {
    trace(LDAP_DBG_CONN, "%s: EWOULDBLOCK timeout after %d of %d bytes %s. returning %d\n", d.name, moved, length,
          d.verb, moved);
    result = moved;
  }
  int blocked = 0;
  if (c.rec != nullptr) blocked = d.reading ? c.rec->readWouldBlock : c.rec->writeWouldBlock;
  // The quiet bit silences only calls that never blocked. Without a record the mask is 0, so the
  // line is traced.
  if (!(c.mask & kTraceQuiet) || blocked > 0)
    trace(LDAP_DBG_CONN, "%s: <-- Leaving rc=%d errno=%d userData: %p would-blocks: %d\n", d.name, result, e,
          user_data, blocked);
  // Set last, since the caller reads errno together with the result.
  errno = e;
  return result;
}

}  // namespace

int client_ssl_read(int fd, char *buffer, int length, void *user_data) {
  static constexpr Direction d{"client_ssl_read", "read", true};
  CallInfo c = begin_call(user_data, true);
  if (!(c.mask & kTraceQuiet))
    trace(LDAP_DBG_CONN, "client_ssl_read: --> Entering %d  userData: %p bytes: %d handshakeMode? %d \n", fd, user_data,
          length, c.handshake);
  int moved = 0;
  int result = ssl_read(fd, buffer, length, user_data, &moved);
  // Taken straight after the loop, so that finish_call judges the loop's own error.
  int e = errno;
  return finish_call(d, c, result, e, moved, length, user_data);
}

int client_ssl_write(int fd, const char *buffer, int length, void *user_data) {
  static constexpr Direction d{"client_ssl_write", "written", false};
  CallInfo c = begin_call(user_data, false);
  if (!(c.mask & kTraceQuiet))
    trace(LDAP_DBG_CONN, "client_ssl_write: --> Entering %d  userData: %p bytes: %d handshakeMode? %d \n", fd,
          user_data, length, c.handshake);
  int moved = 0;
  int result = ssl_write(fd, buffer, length, user_data, &moved);
  int e = errno;
  return finish_call(d, c, result, e, moved, length, user_data);
}

int client_setSocketOpts(int fd, int command, void *user_data) {
  // There is nowhere to note the state, but the descriptor is still made non-blocking below.
  if (user_data == nullptr) {
    trace(LDAP_DBG_CONN, "setSocketOpts  cmd: %d no user data\n", command);
  } else if (static_cast<unsigned char *>(user_data)[0] == 0xFF) {
    auto *rec = static_cast<ZekUserData *>(user_data);
    // An unchanged state returns at once, without touching the descriptor's flags.
    if (rec->state == command) return 0;
    rec->state = command;
  } else {
    if (text_state(user_data) == command) return 0;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", command);
    // The text and its NUL must fit in eight bytes: "901" needs four. Longer numbers are refused
    // before anything is written to user_data.
    if (n < 0 || static_cast<size_t>(n) + 1 > kTextFormSize) return -1;
    std::memcpy(user_data, text, static_cast<size_t>(n) + 1);
  }
  if (command != kHandshakeState && command != kDataState) {
    trace(LDAP_DBG_CONN, "setSocketOpts  cmd: %d NOT setting socket non blocking\n", command);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  // Adds O_NONBLOCK to the flags already present, so others are kept. A failed fcntl() is reported
  // as its positive errno value, unlike the -1 for other refusals.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno != 0 ? errno : -1;
  return 0;
}

zek_io_table *client_io_table() {
  // A single static table serves every caller, so the pointer stays valid for the life of the
  // process and must not be freed.
  static zek_io_table table = {client_ssl_read, client_ssl_write, nullptr, client_setSocketOpts, nullptr, nullptr};
  return &table;
}

ZekUserData initZekUserData(const ZekUserData *record, int build, int conn_type, int env_type) {
  ZekUserData rec = record != nullptr ? *record : fresh_record();
  // A fresh record always gets the environment's values, whatever build says. With a given record
  // and build 0, only the two type fields change.
  if (record == nullptr) build = 1;
  rec.connType = conn_type;
  rec.envType = env_type;
  if (!build) return rec;
  Templates &t = templates();
  std::lock_guard<std::mutex> guard(t.lock);
  bool known = env_type == kServerEnv || env_type == kClientEnv;
  // Once a type has its template, the variables are not read again for it, and the template
  // replaces every field of the caller's record except connType. Other environment types have no
  // slot and are built from the variables each time.
  if (known && t.built[env_type]) {
    rec = t.record[env_type];
    rec.connType = conn_type;  // the template's own type would only mislead the trace
    return rec;
  }
  build_from_env(&rec);
  if (known) {
    t.record[env_type] = rec;
    t.built[env_type] = true;
    // Sockets without a record wait as server sockets do, from the moment the first server
    // template exists.
    if (env_type == kServerEnv) t.default_wait = rec.ioTimeout;
  }
  return rec;
}

zek_status setZekUserData(zek_handle soc, ZekUserData *record, int build, int conn_type, int env_type) {
  ZekUserData rec = initZekUserData(record, build, conn_type, env_type);
  if (rec.trace & kTraceRecord)
    trace(LDAP_DBG_CONN,
          "setZekUserData:  key: %d state: %d prot: %d:%d trace: 0x%X ioTimeout: %ld:%ld BlockTime: %ld:%ld rem: "
          "%ld:%ld\n",
          rec.key, rec.state, rec.connType, rec.envType, rec.trace, static_cast<long>(rec.ioTimeout.sec),
          static_cast<long>(rec.ioTimeout.usec), static_cast<long>(rec.blockTime.sec),
          static_cast<long>(rec.blockTime.usec), static_cast<long>(rec.rem.sec), static_cast<long>(rec.rem.usec));
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  // Tested before use because the toolkit's entry points may be absent; the record is then not
  // stored and -1 is returned.
  if (zek == nullptr || zek->zek_attribute_set_buffer == nullptr) {
    trace(LDAP_DBG_ERROR, "Error - setZekUserData: Zekit not loaded\n");
    return -1;
  }
  // The record is binary: it goes to the toolkit as it is, not through the
  // text filter that cipher lists pass.
  zek_status rc = zek->zek_attribute_set_buffer(soc, ZEK_USER_DATA, reinterpret_cast<const char *>(&rec),
                                                static_cast<int>(sizeof rec));
  if (rc != ZEK_OK)
    trace(LDAP_DBG_ERROR, "Error - setZekUserData: zek_attribute_set_buffer() zek_user_data rc=%d %s\n", rc,
          ldap_zek_strerror(rc));
  return rc;
}

int getZekUserData(zek_handle soc, ZekUserData **record, zek_status *status) {
  *record = nullptr;
  *status = ZEK_OK;
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr || zek->zek_attribute_get_buffer == nullptr) {
    trace(LDAP_DBG_ERROR, "Error -  getZekUserData: zek_attribute_get_buffer() zek_user_data rc=%d %s\n", -1,
          "Zekit not loaded");
    *status = -1;
    return 0;
  }
  char *value = nullptr;
  int length = 0;
  zek_status rc = zek->zek_attribute_get_buffer(soc, ZEK_USER_DATA, &value, &length);
  if (rc != ZEK_OK) {
    trace(LDAP_DBG_ERROR, "Error -  getZekUserData: zek_attribute_get_buffer() zek_user_data rc=%d %s\n", rc,
          ldap_zek_strerror(rc));
    *status = rc;
    return 0;
  }
  // The size is checked before the bytes are treated as a record. This path returns 0 while
  // *status stays ZEK_OK, so callers have to test the return value and not the status alone.
  if (value == nullptr || length != static_cast<int>(sizeof(ZekUserData))) {
    trace(LDAP_DBG_ERROR, "Error -  getZekUserData: zek user data size: %d != %d\n", length,
          static_cast<int>(sizeof(ZekUserData)));
    return 0;
  }
  *record = reinterpret_cast<ZekUserData *>(value);
  return 1;
}

// Changes the record in place, so passing the pointer from getZekUserData alters what the
// callbacks see next. The new state makes mode_of switch from the handshake wait to the data
// time-out.
void enter_data_mode(ZekUserData *record) {
  if (record == nullptr) return;
  record->state = kDataState;
  record->rem = record->ioTimeout;
}

namespace testing {
void reset_sockio_state() {
  Templates &t = templates();
  std::lock_guard<std::mutex> guard(t.lock);
  // Clearing the flags is enough: a stored record is read only while its flag is set, and the next
  // build overwrites it.
  for (bool &b : t.built) b = false;
  t.default_wait = kOneSecond;
  // Stores directly, which also lifts a time-out of 0 that read_data_timeout_from_env would never
  // replace.
  g_data_timeout.store(2, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace dz::ssl
