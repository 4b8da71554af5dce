// The trace facility: the mask, the line prefix, and writing trace lines.
#include "libdebug/debug.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "libdebug/debug_internal.h"
#include "libdebug/lock.h"
#include "libdebug/timestamp.h"
#include "platform/env.h"
#include "pthread/pthread_layer.h"

// Non-zero until set-up so that the first trace site calls in (see debug.h).
uint32_t ldap_debug_mask_word = 0xFFFFFFFFu;

namespace {

// Lines are built in one prefix buffer: timestamp (33) + blank + "T%d ".
constexpr size_t kTimestampSize = 33;

dzpt_once_t g_once = DZPT_ONCE_INIT;
std::atomic<bool> g_initialised{false};
thread_local bool t_initialising = false;

pthread_mutex_t g_lock;
std::atomic<bool> g_lock_usable{false};

std::atomic<FILE *> g_stream{nullptr};
std::atomic<bool> g_timestamps{true};

uint32_t load_mask() { return __atomic_load_n(&ldap_debug_mask_word, __ATOMIC_RELAXED); }
void store_mask(uint32_t mask) { __atomic_store_n(&ldap_debug_mask_word, mask, __ATOMIC_RELAXED); }

// Holds the trace lock for a scope. A lock that cannot be taken still lets
// the line through: losing a diagnostic is worse than a mixed line.
class TraceLock {
 public:
  TraceLock() : held_(g_lock_usable.load(std::memory_order_acquire) && ldap_mutex_lock(&g_lock) == 0) {}
  ~TraceLock() {
    if (held_) ldap_mutex_unlock(&g_lock);
  }
  TraceLock(const TraceLock &) = delete;
  TraceLock &operator=(const TraceLock &) = delete;

 private:
  bool held_;
};

// stdio calls are cancellation points; a host thread cancelled mid-line
// must not leave the stream locked.
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
  NoCancel(const NoCancel &) = delete;
  NoCancel &operator=(const NoCancel &) = delete;

 private:
  int old_ = 0;
};

// Unset and empty are the same: nothing asked for. A value that cannot
// even be copied counts as unset: tracing must never fail its caller.
std::optional<std::string> env_value(const char *name) noexcept {
  try {
    std::optional<std::string> v = dz::platform::env_get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

void read_time_switch() noexcept {
  // Only the exact upper-case word switches timestamps off, and nothing
  // turns them on again: once off, there is nothing left to read.
  if (!g_timestamps.load(std::memory_order_relaxed)) return;
  try {
    if (dz::platform::env_equals("LDAP_DEBUG_TIME", "FALSE")) g_timestamps.store(false, std::memory_order_relaxed);
  } catch (...) {
    // A lock the environment cannot take leaves the switch as it is.
  }
}

int open_stream(const char *name) {
  FILE *stream = nullptr;
  if (std::strcmp(name, "stdout") == 0) {
    stream = stdout;
  } else if (std::strcmp(name, "stderr") == 0) {
    stream = stderr;
  } else {
    // Trace files hold directory data: readable by their owner only.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno != 0 ? errno : EINVAL;
    stream = fdopen(fd, "a");
    if (stream == nullptr) {
      int err = errno != 0 ? errno : EINVAL;
      close(fd);
      return err;
    }
  }
  g_stream.store(stream, std::memory_order_release);
  return 0;
}

int select_stream(const char *name) {
  TraceLock lock;
  ldap_debug_close_file();
  if (name == nullptr || *name == '\0') return EINVAL;
  return open_stream(name);
}

void set_up_once() noexcept {
  t_initialising = true;
  g_lock_usable.store(ldap_mutex_create(&g_lock) == 0, std::memory_order_release);

  std::optional<std::string> file = env_value("LDAP_DEBUG_FILE");
  select_stream(file ? file->c_str() : "stderr");

  std::optional<std::string> mask = env_value("LDAP_DEBUG");
  store_mask(mask ? dz::debug::parse_debug_mask(mask->c_str()) : 0);

  read_time_switch();
  g_initialised.store(true, std::memory_order_release);
  t_initialising = false;
}

// True when the facility may write. A trace from inside the set-up itself
// (from a layer it calls) is dropped rather than re-entering it.
bool ensure_initialised() {
  if (g_initialised.load(std::memory_order_acquire)) return true;
  if (t_initialising) return false;
  // Only a trace from inside the once-routine could fail here, and
  // t_initialising has already turned that away.
  dzpt_once(&g_once, set_up_once);
  return g_initialised.load(std::memory_order_acquire);
}

bool level_enabled(uint32_t level) { return (load_mask() & ldap_debug_level_bits(level)) != 0; }

// Builds "<timestamp> T<tid> " (or " T<tid> " when no timestamp can be made).
void build_prefix(char *prefix, size_t size, int tid) {
  char stamp[kTimestampSize] = "";
  if (!g_timestamps.load(std::memory_order_relaxed)) {
    std::snprintf(prefix, size, "T%d ", tid);
    return;
  }
  int number = ldap_debug_timestamp_format(0);
  dz::debug::Instant when = dz::debug::now();
  bool ok = number == 0 ? dz::debug::format_legacy(when, stamp, sizeof stamp)
                        : dz::debug::format_timestamp(number == 1 ? 6 : number, when, stamp, sizeof stamp);
  if (!ok) stamp[0] = '\0';
  std::snprintf(prefix, size, "%s T%d ", stamp, tid);
}

__attribute__((format(printf, 1, 0))) void write_line(const char *format, va_list args) {
  NoCancel no_cancel;
  TraceLock lock;
  FILE *stream = g_stream.load(std::memory_order_acquire);
  if (stream == nullptr) return;

  int tid = static_cast<int>(gettid());
  // A short format is a continuation of the line before: no prefix.
  bool prefixed = strnlen(format, 6) > 5;
  char prefix[kTimestampSize + 32] = "";
  if (prefixed) build_prefix(prefix, sizeof prefix, tid);

  // Other writers of stderr do not take our lock; the stream's own lock keeps
  // them out of the middle of a line.
  flockfile(stream);
  if (prefixed) fputs(prefix, stream);
  std::vfprintf(stream, format, args);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

namespace dz::debug {

uint32_t parse_debug_mask(const char *text) {
  if (text == nullptr) return 0;
  const char *p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    uint64_t value = 0;
    for (; *p != '\0'; ++p) {
      int d = (*p >= '0' && *p <= '9') ? *p - '0'
              : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10
              : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10
                                         : -1;
      if (d < 0) return 0;
      value = value * 16 + static_cast<uint64_t>(d);
      if (value > 0xFFFFFFFFu) return 0;
    }
    return static_cast<uint32_t>(value);
  }
  bool negative = *p == '-';
  if (negative) ++p;
  uint64_t value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFu) return 0;
  }
  // "-1" is every bit; below -2^31 a 32-bit signed number cannot go.
  if (negative) {
    if (value > 0x80000000u) return 0;
    return static_cast<uint32_t>(0u - static_cast<uint32_t>(value));
  }
  return static_cast<uint32_t>(value);
}

void write_unlocked(const char *text) {
  FILE *stream = g_stream.load(std::memory_order_acquire);
  if (stream == nullptr || text == nullptr || !level_enabled(LDAP_DBG_ERROR)) return;
  std::fputs(text, stream);
  std::fflush(stream);
}

}  // namespace dz::debug

extern "C" {

uint32_t ldap_debug_level_bits(uint32_t level) {
  static const uint32_t bits[19] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0009, 0x0010, 0x0020,
                                    0x0040, 0x0080, 0x0100, 0x0200, 0x0400, 0x0800, 0x1000,
                                    0x2000, 0x4000, 0x8000, 0x9000, 0xFFFF};
  uint32_t slot = (level + 0x37FF0000u) >> 16;
  return slot < 19 ? bits[slot] : 0;
}

uint32_t ldap_debug_get_mask(void) {
  ensure_initialised();
  return load_mask();
}

void ldap_debug_set_mask(uint32_t mask) {
  // Set up first, so that a later set-up never overwrites this mask.
  ensure_initialised();
  store_mask(mask);
}

void ldap_debug_init(void) {
  if (!ensure_initialised()) return;
  read_time_switch();
}

void ldap_debug_vprintf(uint32_t level, const char *format, va_list args) {
  if (!ensure_initialised() || format == nullptr) return;
  if (!level_enabled(level) || g_stream.load(std::memory_order_acquire) == nullptr) return;
  write_line(format, args);
}

void ldap_debug_printf(uint32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  ldap_debug_vprintf(level, format, args);
  va_end(args);
}

void ldap_debug_dump(const void *address, int32_t length, const char *title) {
  if (!ensure_initialised() || g_stream.load(std::memory_order_acquire) == nullptr) return;
  NoCancel no_cancel;
  TraceLock lock;
  FILE *stream = g_stream.load(std::memory_order_acquire);
  if (stream == nullptr) return;
  int tid = static_cast<int>(gettid());
  flockfile(stream);
  try {
    dz::debug::for_each_dump_line(reinterpret_cast<uintptr_t>(address),
                                  static_cast<const unsigned char *>(address), length, title,
                                  [&](const char *line) {
                                    std::fprintf(stream, "T%d:\t%s\n", tid, line);
                                    std::fflush(stream);
                                  });
  } catch (...) {
    // Nothing a trace call does may fail its caller.
  }
  funlockfile(stream);
}

int ldap_debug_set_file(const char *name) {
  if (!ensure_initialised()) return EINVAL;
  return select_stream(name);
}

void ldap_debug_close_file(void) {
  TraceLock lock;
  FILE *stream = g_stream.exchange(nullptr, std::memory_order_acq_rel);
  if (stream != nullptr && stream != stdout && stream != stderr) std::fclose(stream);
}

}  // extern "C"
