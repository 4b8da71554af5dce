// The toolkit's trace and its callback BIO.
#include "sys/zek_sys.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

#include <sys/time.h>

namespace {

// Writes the toolkit's trace and lets OpenSSL do its I/O through the host's read and write
// callbacks. zek_sys_bio_new copies the callback table into a BioState, which hangs on the BIO and
// is deleted with it. bio_read and bio_write turn callback results into BIO results and note a
// failing errno or the end of input there, for the engine to read when it picks a status; both
// notes stay set once made. The trace file is opened at first use, and without one tracing is off.
struct TraceSink {
  std::mutex mu;
  FILE* file = nullptr;
};

TraceSink& trace_sink() {
  static TraceSink* sink = [] {
    auto* s = new TraceSink;  // lives for the process: trace may run during exit
    const char* path = std::getenv("ZEK_TRACE_FILE");
    if (path && *path) s->file = std::fopen(path, "ae");
    return s;
  }();
  return *sink;
}

struct BioState {
  zek_sys_io io{};
  int last_errno = 0;
  bool eof = false;
};

BioState* state_of(BIO* bio) { return static_cast<BioState*>(BIO_get_data(bio)); }

bool would_block(int e) { return e == EWOULDBLOCK || e == EAGAIN; }

// The callbacks take an int length. Cutting a longer request to INT_MAX is allowed, since a BIO
// may transfer less than asked.
int clamp_length(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

int bio_read(BIO* bio, char* buf, size_t len, size_t* got) {
  BioState* s = state_of(bio);
  BIO_clear_retry_flags(bio);
  if (!s || !s->io.read) return 0;
  // Cleared so that a callback failing without setting errno is not judged by an old EAGAIN; such
  // a failure becomes EIO below.
  errno = 0;
  int r = s->io.read(s->io.fd, buf, clamp_length(len), s->io.user_data);
  int e = errno;
  if (r > 0) {
    *got = static_cast<size_t>(r) > len ? len : static_cast<size_t>(r);
    return 1;
  }
  // Zero is the end of input. No retry flag is set, so OpenSSL does not take it for a would-block.
  if (r == 0) {
    s->eof = true;
    return 0;
  }
  if (would_block(e)) {
    BIO_set_retry_read(bio);
    return 0;
  }
  s->last_errno = e ? e : EIO;
  zek_sys_trace("io read callback failed: errno %d", s->last_errno);
  return -1;
}

int bio_write(BIO* bio, const char* buf, size_t len, size_t* put) {
  BioState* s = state_of(bio);
  BIO_clear_retry_flags(bio);
  if (!s || !s->io.write) return 0;
  errno = 0;
  int r = s->io.write(s->io.fd, buf, clamp_length(len), s->io.user_data);
  int e = errno;
  if (r > 0) {
    *put = static_cast<size_t>(r) > len ? len : static_cast<size_t>(r);
    return 1;
  }
  // Unlike in a read, a result of 0 is a failure here and is recorded as EIO.
  if (r < 0 && would_block(e)) {
    BIO_set_retry_write(bio);
    return 0;
  }
  s->last_errno = (r < 0 && e) ? e : EIO;
  zek_sys_trace("io write callback failed: result %d errno %d", r, s->last_errno);
  return -1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, but OpenSSL flushes during the handshake and would fail it on a 0.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      BioState* s = state_of(bio);
      return s && s->eof ? 1 : 0;
    }
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

int bio_destroy(BIO* bio) {
  if (!bio) return 0;
  delete state_of(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

const BIO_METHOD* callback_method() {
  // One method for the process; it is never freed because BIOs made from it
  // may outlive any owner we could name.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zek io callbacks");
    if (!m) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

extern "C" {

int zek_sys_trace_enabled(void) { return trace_sink().file != nullptr; }

void zek_sys_trace(const char* fmt, ...) {
  TraceSink& sink = trace_sink();
  if (!sink.file) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(sink.mu);
  // Microseconds are padded to six digits, so 42 is written as .000042.
  std::fprintf(sink.file, "%s.%06ldZ zek: %s\n", stamp, static_cast<long>(tv.tv_usec), line);
  std::fflush(sink.file);
}

BIO* zek_sys_bio_new(const zek_sys_io* io) {
  const BIO_METHOD* m = callback_method();
  if (!m || !io) return nullptr;
  auto* s = new (std::nothrow) BioState;
  if (!s) return nullptr;
  s->io = *io;
  BIO* bio = BIO_new(m);
  // The BIO owns the state only from BIO_set_data on, so a failure before that frees it by hand.
  if (!bio) {
    delete s;
    return nullptr;
  }
  BIO_set_data(bio, s);
  BIO_set_init(bio, 1);
  return bio;
}

// The BIO holds its own copy of the pointer, so a changed user data address has to be passed in
// here.
void zek_sys_bio_set_user_data(BIO* bio, void* user_data) {
  if (BioState* s = bio ? state_of(bio) : nullptr) s->io.user_data = user_data;
}

int zek_sys_bio_last_errno(BIO* bio) {
  BioState* s = bio ? state_of(bio) : nullptr;
  return s ? s->last_errno : 0;
}

int zek_sys_bio_saw_eof(BIO* bio) {
  BioState* s = bio ? state_of(bio) : nullptr;
  return s && s->eof ? 1 : 0;
}

}  // extern "C"
