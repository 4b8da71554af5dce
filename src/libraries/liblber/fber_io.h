// Whole BER PDUs in and out of a connection's socket buffer, without ever
// blocking: a read or a write that cannot go on keeps its state in the
// element (and the caller's read counter) and is resumed by the next call.
// Waiting is the caller's business (fber_select, waitOnSocket).
//
// Plain connections read through a read-ahead buffer kept in the socket
// buffer, so that a burst of small responses costs one recv, not several
// per PDU. Every byte goes through the connection's I/O table (sockbuf.h),
// so a secure connection differs only in the table the SSL layer installed.
#ifndef DZ_LIBLBER_FBER_IO_H
#define DZ_LIBLBER_FBER_IO_H

#include <stddef.h>
#include <sys/time.h>

#include "liblber/ber_int.h"
#include "liblber/fber_dump.h"
#include "liblber/sockbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* fber_get_next_nb / FBerReadDirect_nb: more bytes are needed. */
#define FBER_WOULDBLOCK 11
/* fber_flush_nb / BerWrite: the socket would block. */
#define FBER_WRITE_WOULDBLOCK (-11)
/* Largest PDU content accepted from a peer: 128 MiB. Bounds what a server
 * can make us allocate with one length field. */
#define FBER_MAX_PDU_LEN 0x08000000u
/* Largest piece handed to one send() on a plain socket. */
#define FBER_MAX_WRITE_PIECE 65535
/* Size of the read-ahead buffer of a plain connection. */
#define FBER_READAHEAD_SIZE 16384

/* Reads (more of) one PDU into ber, made for reading with inline size 0
 * and ber_tag LBER_DEFAULT, with *counter 0 at the start. Returns the PDU's
 * tag once complete (counter back to 0, ber_ptr at the contents, ber_end
 * after them, one NUL beyond); FBER_WOULDBLOCK when bytes are missing (the
 * element and *counter hold the state: call again with both); -1 when the
 * read failed, the peer closed, or the header is one we refuse (a tag other
 * than SEQUENCE, more than four length octets, indefinite, empty or longer
 * than FBER_MAX_PDU_LEN: traced, nothing allocated for it). */
int fber_get_next_nb(struct sockbuf *sb, BerElement *ber, ber_uint_t *counter);

/* Writes the bytes from ber_rwptr (ber_buf at first) to ber_ptr: 0 when all
 * are written; FBER_WRITE_WOULDBLOCK when the socket is full (ber_rwptr
 * keeps the progress); -1 on failure. */
int fber_flush_nb(struct sockbuf *sb, BerElement *ber);

/* Waits until the connection has something to read: > 0 readable (bytes the
 * table reports pending, in the read-ahead buffer or the secure layer,
 * count as readable), 0 time-out,
 * < 0 failure. A null time-out waits without limit. */
int fber_select(struct sockbuf *sb, const struct timeval *timeout);

/* Milliseconds for poll() from a time-out (NULL: -1, no limit). Partial
 * milliseconds round up, so a short wait never turns into a busy loop;
 * negative fields count as 0; huge values are capped. */
int fber_timeout_ms(const struct timeval *tv);
/* poll() for one descriptor, resumed after signals with the time left:
 * > 0 ready (*revents set when given), 0 time-out, -1 failure (errno).
 * timeout_ms < 0 waits without limit. Every wait of the engine uses it:
 * unlike select() it takes any descriptor number. */
int fber_poll_one(int sd, short events, int timeout_ms, short *revents);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Reads exactly count bytes to dest: 0 when all arrived; FBER_WOULDBLOCK
 * when the socket ran dry (*missing = bytes still to come, the others are
 * in dest); -1 on failure, end of stream or count < 1. */
int FBerReadDirect_nb(struct sockbuf *sb, void *dest, ber_len_t count, ber_len_t *missing);

/* One write through the table: at most FBER_MAX_WRITE_PIECE bytes (plain)
 * or count bytes (secure): the number written, FBER_WRITE_WOULDBLOCK, or -1. Never raises
 * SIGPIPE. */
long BerWrite(struct sockbuf *sb, const char *bytes, long count);

/* fber_get_next_nb whose contents block (ber_heap) keeps `front` spare
 * bytes before ber_buf, for the caller to put the message's own header in. */
int fber_get_next_nb_front(struct sockbuf *sb, BerElement *ber, ber_uint_t *counter, size_t front);

}  // namespace dz

using dz::BerWrite;
using dz::FBerReadDirect_nb;

#endif
