// Whole PDUs in and out of a socket buffer without blocking, and the
// readable wait. The dumps of the trace live in fber_dump.cpp.
//
// The read of a PDU is a small state machine kept in the element and the
// caller's counter (header, long-form length, contents), so that a read cut
// short by a dry socket resumes exactly where it stopped. On a plain
// connection bytes come through a read-ahead buffer in the socket buffer:
// one recv usually brings several small responses at once. Every byte moves
// through the socket buffer's I/O table (sockbuf.h); the plain table is here.
#include "liblber/fber_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

#include <poll.h>
#include <time.h>

#include "libdebug/debug.h"
#include "liblber/fber_dump.h"
#include "liblber/fber_readahead.h"
#include "liblber/fber_time.h"

namespace {

/* ---- the read-ahead buffer ----
 * sb_rbuf holds this header followed by sb_rbuf_len data bytes, one block
 * from dz::readahead_take that fber_sockbuf_release gives back. */
struct ReadAhead {
  size_t pos;  // next byte to hand out
  size_t end;  // end of the bytes received
};
static_assert(sizeof(ReadAhead) + FBER_READAHEAD_SIZE == dz::kReadAheadBlock);

ReadAhead *readahead(const Sockbuf *sb) { return reinterpret_cast<ReadAhead *>(sb->sb_rbuf); }
char *readahead_data(const Sockbuf *sb) { return sb->sb_rbuf + sizeof(ReadAhead); }

ReadAhead *ensure_readahead(Sockbuf *sb) {
  if (sb->sb_rbuf != nullptr) return readahead(sb);
  void *mem = dz::readahead_take();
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

using Step = FBerStep;

// One recv, resumed after signals: bytes read (> 0), or the step to take.
Step recv_once(const Sockbuf *sb, char *dst, size_t n, size_t *got) {
  for (;;) {
    ssize_t r = recv(sb->sb_sd, dst, n, 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return FBER_STEP_MORE;
    }
    if (r == 0) {
      *got = 0;
      return FBER_STEP_EOF;
    }
    int err = errno;
    if (err == EINTR) continue;
    LDAP_TRACE(LDAP_DBG_BER, "fber_socket_read_nb: sd=%d sockErr=%d WSAEWOULDBLOCK=%d\n", sb->sb_sd, err,
               EWOULDBLOCK);
    *got = 0;
    return (err == EAGAIN || err == EWOULDBLOCK) ? FBER_STEP_WOULD_BLOCK : FBER_STEP_FAILED;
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
  if (s != FBER_STEP_MORE) {
    *got = 0;
    return s;
  }
  ra->pos = 0;
  ra->end = filled;
  *got = take_buffered(sb, dst, n);
  return FBER_STEP_MORE;
}

long write_plain(Sockbuf *sb, const char *bytes, long count) {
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

size_t pending_plain(Sockbuf *sb) { return fber_sockbuf_buffered(sb); }

void close_plain(Sockbuf *) {}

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

int allocate_contents(Sockbuf *sb, BerElement *ber, ber_uint_t *counter, size_t front) {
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
  char *buf = front == 0 ? fber_install_buffer(ber, len) : dz::fber_install_buffer_front(ber, len, front);
  if (buf == nullptr) {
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

// A whole PDU that already waits in the read-ahead buffer, with an
// ordinary header (a sequence, a definite length of 1 to FBER_MAX_PDU_LEN
// bytes), taken in one step: what the state machine would do, without its
// three reads. Anything else (a PDU not all there, a header the state
// machine refuses or warns about) is left to it: false, nothing consumed.
bool take_buffered_pdu(Sockbuf *sb, BerElement *ber, size_t front) {
  if (sb->sb_rbuf == nullptr || ber->ber_tag != LBER_DEFAULT) return false;
  ReadAhead *ra = readahead(sb);
  size_t avail = ra->end - ra->pos;
  const char *p = readahead_data(sb) + ra->pos;
  ber_tag_t tag;
  ber_len_t len;
  size_t header = dz::fber_parse_header(p, p + avail, &tag, &len);
  // An empty or indefinite length (0x80 gives 0 too) is left to the reads.
  if (header == 0 || tag != LBER_SEQUENCE) return false;
  if (len == 0 || len > FBER_MAX_PDU_LEN || avail - header < len) return false;
  char *buf = front == 0 ? fber_install_buffer(ber, len) : dz::fber_install_buffer_front(ber, len, front);
  if (buf == nullptr) return false;
  std::memcpy(buf, p + header, len);
  ra->pos += header + len;
  if (ra->pos == ra->end) ra->pos = ra->end = 0;
  ber->ber_rwptr = nullptr;
  ber->ber_tag = LBER_SEQUENCE;
  ber->ber_len = len;
  ber->ber_lenbytes_count = 0;
  return true;
}

}  // namespace

extern "C" {

/* ---- the I/O table ---- */

const FBerSockbufIO fber_sockbuf_io_plain = {read_plain, write_plain, pending_plain, close_plain, 0};

const FBerSockbufIO *fber_sockbuf_get_io(const Sockbuf *sb) {
  const FBerSockbufIO *io = __atomic_load_n(&sb->sb_io, __ATOMIC_ACQUIRE);
  return io != nullptr ? io : &fber_sockbuf_io_plain;
}

int fber_sockbuf_set_io(Sockbuf *sb, const FBerSockbufIO *io) {
  if (sb == nullptr || fber_sockbuf_buffered(sb) > 0) return -1;
  __atomic_store_n(&sb->sb_io, io == &fber_sockbuf_io_plain ? nullptr : io, __ATOMIC_RELEASE);
  return 0;
}

int fber_sockbuf_is_secure(const Sockbuf *sb) { return sb != nullptr && fber_sockbuf_get_io(sb)->sbi_secure; }

void fber_sockbuf_close_layer(Sockbuf *sb) {
  if (sb != nullptr) fber_sockbuf_get_io(sb)->sbi_close(sb);
}

/* ---- reading ---- */

}  // extern "C"

namespace dz {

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
  const FBerSockbufIO *io = fber_sockbuf_get_io(sb);
  while (left > 0) {
    size_t got = 0;
    Step s = io->sbi_read(sb, p, left, &got);
    p += got;
    left -= got;
    if (s == FBER_STEP_WOULD_BLOCK) {
      if (missing != nullptr) *missing = static_cast<ber_len_t>(left);
      return FBER_WOULDBLOCK;
    }
    if (s == FBER_STEP_EOF) {
      LDAP_TRACE(LDAP_DBG_ERROR, "FBerReadDirect_nb: socket shutdown: fber_socket_read_nb read 0 of %d bytes\n",
                 static_cast<int>(left));
      return -1;
    }
    if (s == FBER_STEP_FAILED) return -1;
  }
  if (missing != nullptr) *missing = 0;
  return 0;
}

}  // namespace dz

namespace dz {

int fber_get_next_nb_front(struct sockbuf *sb, BerElement *ber, ber_uint_t *counter, size_t front) {
  if (sb == nullptr || ber == nullptr || counter == nullptr) return -1;
  LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb: length=%d\n", static_cast<int>(*counter));
  int rc;
  if (*counter != 0 || !take_buffered_pdu(sb, ber, front)) {
    if (*counter == 0) {
      if ((rc = read_header(sb, ber)) != 0) return rc;
      *counter = 2;
    }
    if (*counter == 2 && ber->ber_ptr == nullptr) {
      if ((rc = read_length(sb, ber)) != 0) return rc;
      if ((rc = allocate_contents(sb, ber, counter, front)) != 0) return rc;
    }
    if ((rc = read_contents(sb, ber, counter)) != 0) return rc;
  }
  ber->ber_buf = ber->ber_ptr;
  *counter = 0;
  if (fber_trace_on()) {
    LDAP_TRACE(LDAP_DBG_BER, "fber_get_next_nb: tag 0x%lx len=%ld contents:\n",
               static_cast<unsigned long>(ber->ber_tag), static_cast<long>(ber->ber_len));
    fber_dump_with_fd(ber, 1, sb->sb_sd);
  }
  return static_cast<int>(ber->ber_tag);
}

}  // namespace dz

extern "C" {

int fber_get_next_nb(struct sockbuf *sb, BerElement *ber, ber_uint_t *counter) {
  return dz::fber_get_next_nb_front(sb, ber, counter, 0);
}

/* ---- writing ---- */

}  // extern "C"

namespace dz {

long BerWrite(struct sockbuf *sb, const char *bytes, long count) {
  if (sb == nullptr || (bytes == nullptr && count > 0)) return -1;
  if (count <= 0) return 0;
  return fber_sockbuf_get_io(sb)->sbi_write(sb, bytes, count);
}

}  // namespace dz

extern "C" {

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
  if (fber_sockbuf_get_io(sb)->sbi_pending(sb) > 0) return 1;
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
  struct timeval limit = {timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
  dz::ber::Deadline deadline(timeout_ms < 0 ? nullptr : &limit);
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
    if (!deadline.limited()) continue;
    struct timeval rest;
    if (deadline.expired()) return 0;
    left = fber_timeout_ms(deadline.remaining(&rest));
  }
}

size_t fber_sockbuf_buffered(const Sockbuf *sb) {
  if (sb == nullptr || sb->sb_rbuf == nullptr) return 0;
  const ReadAhead *ra = readahead(sb);
  return ra->end - ra->pos;
}

void fber_sockbuf_release(Sockbuf *sb) {
  if (sb == nullptr) return;
  dz::readahead_give(sb->sb_rbuf);
  sb->sb_rbuf = nullptr;
  sb->sb_rbuf_len = 0;
}

}  // extern "C"
