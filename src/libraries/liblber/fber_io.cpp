// Whole PDUs in and out of a socket buffer without blocking, and the
// readable wait. The dumps of the trace live in fber_dump.cpp.
//
// The read of a PDU is a small state machine kept in the element and the
// caller's counter (header, long-form length, contents), so that a read cut
// short by a dry socket resumes exactly where it stopped. On a plain
// connection bytes come through a read-ahead buffer in the socket buffer:
// one recv usually brings several small responses at once.
#include "liblber/fber_io.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

#include "libdebug/debug.h"
#include "liblber/fber_dump.h"
#include <poll.h>
#include <time.h>
#include "libldap/ldap_int.h"
#include "libldap/ldap_ssl_toolkit.h"

namespace {

std::atomic<const LDAPZekEntryPoints *> g_zek_entry_points{nullptr};

/* ---- the read-ahead buffer ----
 * sb_rbuf holds this header followed by sb_rbuf_len data bytes; one malloc,
 * so a plain free(sb_rbuf) releases it too. */
struct ReadAhead {
  size_t pos;  // next byte to hand out
  size_t end;  // end of the bytes received
};

ReadAhead *readahead(const Sockbuf *sb) { return reinterpret_cast<ReadAhead *>(sb->sb_rbuf); }
char *readahead_data(const Sockbuf *sb) { return sb->sb_rbuf + sizeof(ReadAhead); }

ReadAhead *ensure_readahead(Sockbuf *sb) {
  if (sb->sb_rbuf != nullptr) return readahead(sb);
  void *mem = std::malloc(sizeof(ReadAhead) + FBER_READAHEAD_SIZE);
  if (mem == nullptr) return nullptr;
  sb->sb_rbuf = static_cast<char *>(mem);
  sb->sb_rbuf_len = FBER_READAHEAD_SIZE;
  ReadAhead *ra = readahead(sb);
  ra->pos = 0;
  ra->end = 0;
  return ra;
}

size_t take_buffered(Sockbuf *sb, char *dest, size_t want) {
  if (sb->sb_rbuf == nullptr) return 0;
  ReadAhead *ra = readahead(sb);
  size_t n = ra->end - ra->pos;
  if (n > want) n = want;
  if (n == 0) return 0;
  std::memcpy(dest, readahead_data(sb) + ra->pos, n);
  ra->pos += n;
  if (ra->pos == ra->end) ra->pos = ra->end = 0;
  return n;
}

void *secure_socket(const Sockbuf *sb) {
  return __atomic_load_n(&const_cast<Sockbuf *>(sb)->sb_ssl_handle, __ATOMIC_ACQUIRE);
}

zek_handle toolkit_socket(void *holder) { return static_cast<LDAPSslHolder *>(holder)->sh_soc; }

enum class Step { more, would_block, eof, failed };

// One recv, resumed after signals: bytes read (> 0), or the step to take.
Step recv_once(const Sockbuf *sb, char *dst, size_t n, size_t *got) {
  for (;;) {
    ssize_t r = recv(sb->sb_sd, dst, n, 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return Step::more;
    }
    if (r == 0) {
      *got = 0;
      return Step::eof;
    }
    int err = errno;
    if (err == EINTR) continue;
    LDAP_TRACE(LDAP_DBG_BER, "fber_socket_read_nb: sd=%d sockErr=%d WSAEWOULDBLOCK=%d\n", sb->sb_sd, err,
               EWOULDBLOCK);
    *got = 0;
    return (err == EAGAIN || err == EWOULDBLOCK) ? Step::would_block : Step::failed;
  }
}

// Reads into dst (up to n bytes) from a plain socket, through the
// read-ahead buffer unless the piece is at least as large as that buffer.
Step read_plain(Sockbuf *sb, char *dst, size_t n, size_t *got) {
  if (n >= FBER_READAHEAD_SIZE) return recv_once(sb, dst, n, got);
  ReadAhead *ra = ensure_readahead(sb);
  if (ra == nullptr) return recv_once(sb, dst, n, got);
  size_t filled = 0;
  Step s = recv_once(sb, readahead_data(sb), sb->sb_rbuf_len, &filled);
  if (s != Step::more) {
    *got = 0;
    return s;
  }
  ra->pos = 0;
  ra->end = filled;
  *got = take_buffered(sb, dst, n);
  return Step::more;
}

Step read_secure(Sockbuf *sb, void *holder, char *dst, size_t n, size_t *got) {
  *got = 0;
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr || zek->zek_secure_soc_read == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - fber_socket_read_nb: zek_secure_soc_read() rc=%d %s\n", -1,
               "toolkit not loaded");
    return Step::failed;
  }
  int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  int count = 0;
  zek_status rc = zek->zek_secure_soc_read(toolkit_socket(holder), dst, want, &count);
  if (count > 0 && count <= want) *got = static_cast<size_t>(count);
  if (rc == ZEK_WOULD_BLOCK) return *got > 0 ? Step::more : Step::would_block;
  if (rc == ZEK_ERR_SOCKET_CLOSED) return Step::failed;
  if (rc != ZEK_OK) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - fber_socket_read_nb: zek_secure_soc_read() rc=%d %s\n", rc,
               ldap_zek_strerror(rc));
    return Step::failed;
  }
  (void)sb;
  return *got > 0 ? Step::more : Step::eof;
}

/* ---- reading a PDU ---- */

int read_header(Sockbuf *sb, BerElement *ber) {
  unsigned char hdr[2];
  ber_len_t missing = 0;
  bool have_tag = ber->ber_tag != LBER_DEFAULT;
  int rc;
  if (have_tag) {
    hdr[0] = static_cast<unsigned char>(ber->ber_tag);
    rc = FBerReadDirect_nb(sb, hdr + 1, 1, &missing);
  } else {
    rc = FBerReadDirect_nb(sb, hdr, 2, &missing);
  }
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb->BFerReadDirect_nb:1 rc=%d\n", rc);
    if (rc != FBER_WOULDBLOCK) return -1;
    if (!have_tag && missing == 1) ber->ber_tag = hdr[0];
    return FBER_WOULDBLOCK;
  }
  if ((hdr[0] & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK) {
    LDAP_TRACE(LDAP_DBG_ERROR, "fber_get_next_nb: multi-octet tag 0x%x refused\n", hdr[0]);
    return -1;
  }
  // Only LDAP messages travel here; any other tag (0x0B would even read as
  // "more bytes needed") means the stream is not what we think it is.
  if (hdr[0] != LBER_SEQUENCE) {
    LDAP_TRACE(LDAP_DBG_ERROR, "fber_get_next_nb: PDU tag 0x%x is not a sequence\n", hdr[0]);
    return -1;
  }
  ber->ber_rwptr = nullptr;
  ber->ber_buf = nullptr;
  ber->ber_ptr = nullptr;
  ber->ber_end = nullptr;
  ber->ber_tag = hdr[0];
  ber->ber_len = hdr[1];
  ber->ber_lenbytes_count = 0;
  if (hdr[1] == 0)
    LDAP_TRACE(LDAP_DBG_BER, "WARNING fber_get_next_nb->BFerReadDirect_nb ber_len is ZERO tag: %lX\n",
               static_cast<unsigned long>(ber->ber_tag));
  return 0;
}

// Long-form length octets, resumable; leaves the content length in ber_len.
int read_length(Sockbuf *sb, BerElement *ber) {
  if (!(ber->ber_len & LBER_MORE_LEN_MASK)) return 0;
  ber_uint_t n = ber->ber_len & 0x7Fu;
  if (n == 0 || n > 4) {
    LDAP_TRACE(LDAP_DBG_ERROR, "fber_get_next_nb: length with %u octets refused\n", n);
    return -1;
  }
  ber_uint_t k = ber->ber_lenbytes_count;
  ber_len_t missing = 0;
  int rc = FBerReadDirect_nb(sb, ber->ber_lenbytes + (4 - n + k), n - k, &missing);
  if (rc == FBER_WOULDBLOCK) {
    ber->ber_lenbytes_count = k + (n - k - missing);
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb: FBerReadDirect_nb EWOULDBLOCK: read: %d bytes (octets: %d)bytesRead: %d\n",
               static_cast<int>(missing), static_cast<int>(n), static_cast<int>(ber->ber_lenbytes_count));
    return FBER_WOULDBLOCK;
  }
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb->FBerReadDirect_nb:2 rc=%d, %d bytes to read\n", rc,
               static_cast<int>(n - k));
    return -1;
  }
  ber_len_t len = 0;
  for (ber_uint_t i = 4 - n; i < 4; i++) len = (len << 8) | ber->ber_lenbytes[i];
  std::memset(ber->ber_lenbytes, 0, sizeof ber->ber_lenbytes);
  ber->ber_lenbytes_count = 0;
  ber->ber_len = len;
  return 0;
}

int allocate_contents(Sockbuf *sb, BerElement *ber, ber_uint_t *counter) {
  ber_len_t len = ber->ber_len;
  if (len == 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "WARNING fber_get_next_nb ber_len at line: %d is ZERO\n", 772);
    LDAP_TRACE(LDAP_DBG_ERROR, "WARNING fber_get_next_nb calling BFerReadDirect_nb len at line: %d is ZERO\n", 784);
    char none;
    ber_len_t missing;
    FBerReadDirect_nb(sb, &none, 0, &missing);  // traces the refusal
    return -1;
  }
  if (len > FBER_MAX_PDU_LEN) {
    LDAP_TRACE(LDAP_DBG_ERROR, "fber_get_next_nb: PDU length %lu is above the limit of %lu bytes\n",
               static_cast<unsigned long>(len), static_cast<unsigned long>(FBER_MAX_PDU_LEN));
    return -1;
  }
  if (fber_install_buffer(ber, len) == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "fber_get_next_nb: calloc failed, ber->ber_len=%d\n", static_cast<int>(len));
    return -1;
  }
  *counter = len;
  return 0;
}

int read_contents(Sockbuf *sb, BerElement *ber, ber_uint_t *counter) {
  ber_len_t missing = 0;
  int rc = FBerReadDirect_nb(sb, ber->ber_buf, *counter, &missing);
  if (rc == FBER_WOULDBLOCK) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb->FBerReadDirect_nb rc=%d: %d bytes left to read\n", rc,
               static_cast<int>(missing));
    *counter = missing;
    ber->ber_buf = ber->ber_end - missing;
    return FBER_WOULDBLOCK;
  }
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb->FBerReadDirect_nb:3 rc=%d\n", rc);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

/* ---- toolkit entry points ---- */

const LDAPZekEntryPoints *ldap_zek_entry_points(void) {
  return g_zek_entry_points.load(std::memory_order_acquire);
}

void ldap_zek_set_entry_points(const LDAPZekEntryPoints *table) {
  g_zek_entry_points.store(table, std::memory_order_release);
}

const char *ldap_zek_strerror(zek_status status) {
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek != nullptr && zek->zek_strerror != nullptr) {
    const char *text = zek->zek_strerror(status);
    if (text != nullptr) return text;
  }
  return "unknown";
}

/* ---- reading ---- */

int FBerReadDirect_nb(struct sockbuf *sb, void *dest, ber_len_t count, ber_len_t *missing) {
  if (count < 1) {
    LDAP_TRACE(LDAP_DBG_BER, "FBerReadDirect_nb .. ignoring.  called with 0 len \n");
    return -1;
  }
  if (sb == nullptr || dest == nullptr) return -1;
  char *p = static_cast<char *>(dest);
  size_t left = count;
  size_t n = take_buffered(sb, p, left);
  p += n;
  left -= n;
  void *holder = secure_socket(sb);
  while (left > 0) {
    size_t got = 0;
    Step s = holder != nullptr ? read_secure(sb, holder, p, left, &got) : read_plain(sb, p, left, &got);
    p += got;
    left -= got;
    if (s == Step::would_block) {
      if (missing != nullptr) *missing = static_cast<ber_len_t>(left);
      return FBER_WOULDBLOCK;
    }
    if (s == Step::eof) {
      LDAP_TRACE(LDAP_DBG_ERROR, "FBerReadDirect_nb: socket shutdown: fber_socket_read_nb read 0 of %d bytes\n",
                 static_cast<int>(left));
      return -1;
    }
    if (s == Step::failed) return -1;
  }
  if (missing != nullptr) *missing = 0;
  return 0;
}

int fber_get_next_nb(struct sockbuf *sb, BerElement *ber, ber_uint_t *counter) {
  if (sb == nullptr || ber == nullptr || counter == nullptr) return -1;
  LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb: length=%d\n", static_cast<int>(*counter));
  int rc;
  if (*counter == 0) {
    if ((rc = read_header(sb, ber)) != 0) return rc;
    *counter = 2;
  }
  if (*counter == 2 && ber->ber_ptr == nullptr) {
    if ((rc = read_length(sb, ber)) != 0) return rc;
    if ((rc = allocate_contents(sb, ber, counter)) != 0) return rc;
  }
  if ((rc = read_contents(sb, ber, counter)) != 0) return rc;
  ber->ber_buf = ber->ber_ptr;
  *counter = 0;
  if (fber_trace_on()) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb: tag 0x%lx len=%ld contents:\n",
               static_cast<unsigned long>(ber->ber_tag), static_cast<long>(ber->ber_len));
    fber_dump_with_fd(ber, 1, sb->sb_sd);
  }
  return static_cast<int>(ber->ber_tag);
}

/* ---- writing ---- */

long BerWrite(struct sockbuf *sb, const char *bytes, long count) {
  if (sb == nullptr || (bytes == nullptr && count > 0)) return -1;
  if (count <= 0) return 0;
  void *holder = secure_socket(sb);
  if (holder != nullptr) {
    const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
    if (zek == nullptr || zek->zek_secure_soc_write == nullptr) return -1;
    int want = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    int written = 0;
    zek_status rc = zek->zek_secure_soc_write(toolkit_socket(holder), bytes, want, &written);
    if (rc == ZEK_OK) return (written >= 0 && written <= want) ? written : -1;
    LDAP_TRACE(LDAP_DBG_ERROR, "BerWrite() zek_secure_soc_write() rc=%d %s\n", rc, ldap_zek_strerror(rc));
    return rc == ZEK_WOULD_BLOCK ? FBER_WRITE_WOULDBLOCK : -1;
  }
  size_t piece = count > FBER_MAX_WRITE_PIECE ? FBER_MAX_WRITE_PIECE : static_cast<size_t>(count);
  for (;;) {
    ssize_t n = send(sb->sb_sd, bytes, piece, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    int err = errno;
    if (err == EINTR) continue;
    LDAP_TRACE(LDAP_DBG_ERROR, "BerWrite_nb() sockErr=%d\n", err);
    return (err == EAGAIN || err == EWOULDBLOCK) ? FBER_WRITE_WOULDBLOCK : -1;
  }
}

int fber_flush_nb(struct sockbuf *sb, BerElement *ber) {
  if (sb == nullptr || ber == nullptr) return -1;
  bool reflush = ber->ber_rwptr != nullptr;
  if (!reflush) ber->ber_rwptr = ber->ber_buf;
  long left = static_cast<long>(ber->ber_ptr - ber->ber_rwptr);
  if (fber_trace_on()) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_flush_nb: %ld bytes to sd=%d%s\n", left, sb->sb_sd, reflush ? " (re-flush)" : "");
    // The whole element is masked so that a bind cut in two is still seen.
    size_t total = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
    fber_dump_masked(ber->ber_buf, total, static_cast<size_t>(ber->ber_rwptr - ber->ber_buf));
  }
  while (left > 0) {
    long n = BerWrite(sb, ber->ber_rwptr, left);
    // A write that takes nothing while the socket is writable will never
    // finish the request: a failure, not "done".
    if (n == 0) return -1;
    if (n < 0) return static_cast<int>(n);
    ber->ber_rwptr += n;
    left -= n;
  }
  return 0;
}

/* ---- waiting ---- */

int fber_select(struct sockbuf *sb, const struct timeval *timeout) {
  if (sb == nullptr) return -1;
  if (fber_sockbuf_buffered(sb) > 0) return 1;
  void *holder = secure_socket(sb);
  if (holder != nullptr) {
    const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
    if (zek != nullptr && zek->zek_secure_soc_read != nullptr) {
      int waiting = -1;
      zek_status rc = zek->zek_secure_soc_read(toolkit_socket(holder), nullptr, 1, &waiting);
      LDAP_TRACE(LDAP_DBG_API, "fber_select: nLengthRead = %d, rc = %d, errno=%d\n", waiting, rc, errno);
      if (waiting > 0) return 1;
    }
  }
  int rc = fber_poll_one(sb->sb_sd, POLLIN, fber_timeout_ms(timeout), nullptr);
  if (rc < 0) LDAP_TRACE(LDAP_DBG_ERROR, "fber_select: returning %d\n", rc);
  return rc;
}

int fber_timeout_ms(const struct timeval *tv) {
  if (tv == nullptr) return -1;
  long long sec = tv->tv_sec < 0 ? 0 : static_cast<long long>(tv->tv_sec);
  long long usec = tv->tv_usec < 0 ? 0 : static_cast<long long>(tv->tv_usec);
  if (sec > INT_MAX / 1000) return INT_MAX;
  long long ms = sec * 1000 + (usec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int fber_poll_one(int sd, short events, int timeout_ms, short *revents) {
  if (sd < 0) {
    errno = EBADF;
    return -1;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int left = timeout_ms;
  for (;;) {
    struct pollfd pfd = {sd, events, 0};
    int rc = poll(&pfd, 1, left);
    if (rc > 0) {
      if (revents != nullptr) *revents = pfd.revents;
      if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      return rc;
    }
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeout_ms < 0) continue;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (spent >= timeout_ms) return 0;
    left = static_cast<int>(timeout_ms - spent);
  }
}

size_t fber_sockbuf_buffered(const struct sockbuf *sb) {
  if (sb == nullptr || sb->sb_rbuf == nullptr) return 0;
  const ReadAhead *ra = readahead(sb);
  return ra->end - ra->pos;
}

void fber_sockbuf_release(struct sockbuf *sb) {
  if (sb == nullptr) return;
  std::free(sb->sb_rbuf);
  sb->sb_rbuf = nullptr;
  sb->sb_rbuf_len = 0;
}

}  // extern "C"
