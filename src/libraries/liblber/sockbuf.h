// The socket buffer of a connection and its I/O table: the seam between the
// stream I/O (which moves whole PDUs) and the transport under it.
//
// Every connection reads, writes, asks for bytes already waiting and closes
// through a small table of functions. A socket buffer without a table of
// its own uses the plain one (recv and send through the read-ahead buffer).
// The SSL layer installs its table once a handshake is done; a live
// connection can only change table while its read-ahead buffer is empty, so
// no byte read in the clear is ever taken for a decrypted one.
#ifndef DZ_LIBLBER_SOCKBUF_H
#define DZ_LIBLBER_SOCKBUF_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fber_sockbuf_io;

/* Socket buffer of a connection. The descriptor comes first; sb_ssl_handle
 * is NULL on a plain connection, else the holder of the secure socket (the
 * SSL layer's, read by its table). sb_io is NULL for the plain table. */
typedef struct sockbuf {
  int sb_sd;
  void *sb_ssl_handle;
  char *sb_rbuf; /* read-ahead buffer of the plain table, owned by the connection */
  size_t sb_rbuf_len;
  const struct fber_sockbuf_io *sb_io;
} Sockbuf;

/* What one read of a table did. */
typedef enum fber_io_step {
  FBER_STEP_MORE = 0,     /* *got > 0 bytes arrived */
  FBER_STEP_WOULD_BLOCK,  /* nothing now; wait for the socket */
  FBER_STEP_EOF,          /* the peer closed */
  FBER_STEP_FAILED        /* the read failed (traced) */
} FBerStep;

typedef struct fber_sockbuf_io {
  /* Reads up to n (> 0) bytes to dst; *got is what came. */
  FBerStep (*sbi_read)(Sockbuf *sb, char *dst, size_t n, size_t *got);
  /* One write of up to count (> 0) bytes: the number written,
   * FBER_WRITE_WOULDBLOCK or -1. */
  long (*sbi_write)(Sockbuf *sb, const char *bytes, long count);
  /* Bytes that can be read now without waiting on the socket. */
  size_t (*sbi_pending)(Sockbuf *sb);
  /* Ends the table's layer on the socket (not the descriptor itself, which
   * the connection closes); the socket buffer is plain again afterwards. */
  void (*sbi_close)(Sockbuf *sb);
  /* Non-zero for a table that encrypts. */
  int sbi_secure;
} FBerSockbufIO;

/* recv and send through the read-ahead buffer. */
extern const FBerSockbufIO fber_sockbuf_io_plain;

/* The table sb uses (the plain one when none is installed). */
const FBerSockbufIO *fber_sockbuf_get_io(const Sockbuf *sb);
/* Installs io (NULL: the plain table) on sb: 0, or -1 while the read-ahead
 * buffer still holds bytes (they came in under the old table). */
int fber_sockbuf_set_io(Sockbuf *sb, const FBerSockbufIO *io);
/* Whether sb's table encrypts. */
int fber_sockbuf_is_secure(const Sockbuf *sb);
/* Ends the layer of sb's table (nothing on a plain one). */
void fber_sockbuf_close_layer(Sockbuf *sb);

/* Bytes waiting in the read-ahead buffer. */
size_t fber_sockbuf_buffered(const Sockbuf *sb);
/* Gives the read-ahead buffer up when the connection is closed: kept for a
 * later connection (fber_readahead.h) or freed. */
void fber_sockbuf_release(Sockbuf *sb);

#ifdef __cplusplus
}
#endif

#endif
