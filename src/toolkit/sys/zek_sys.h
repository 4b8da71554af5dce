/* Operating-system and I/O glue of the toolkit (libzek8sys_64.so): the
 * toolkit's trace and the BIO that carries the TLS engine's bytes through
 * the caller's I/O callbacks. */
#ifndef DZ_TOOLKIT_ZEK_SYS_H
#define DZ_TOOLKIT_ZEK_SYS_H

#include <openssl/bio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEK_SYS_API __attribute__((visibility("default")))

/* Trace: lines go to the file named by ZEK_TRACE_FILE (read once, at the
 * first line), appended, or nowhere. Thread-safe. */
ZEK_SYS_API int zek_sys_trace_enabled(void);
ZEK_SYS_API void zek_sys_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The callbacks one BIO calls: the socket descriptor and the user data are
 * passed through unchanged. */
typedef int (*zek_sys_read_fn)(int fd, char *buffer, int length, void *user_data);
typedef int (*zek_sys_write_fn)(int fd, const char *buffer, int length, void *user_data);
typedef struct zek_sys_io {
  zek_sys_read_fn read;
  zek_sys_write_fn write;
  int fd;
  void *user_data;
} zek_sys_io;

/* A new BIO over io (copied). It asks read for exactly what OpenSSL asks
 * for; -1 with EWOULDBLOCK or EAGAIN becomes a retry, anything else an
 * error whose errno zek_sys_bio_last_errno gives. NULL without memory. */
ZEK_SYS_API BIO *zek_sys_bio_new(const zek_sys_io *io);
/* Updates the user data the callbacks get (the socket's copy moved). */
ZEK_SYS_API void zek_sys_bio_set_user_data(BIO *bio, void *user_data);
/* errno of the last failed callback, 0 when none failed; 0 also when the
 * last read saw the peer close. */
ZEK_SYS_API int zek_sys_bio_last_errno(BIO *bio);
/* 1 when a read callback returned 0 (peer closed). */
ZEK_SYS_API int zek_sys_bio_saw_eof(BIO *bio);

#ifdef __cplusplus
}
#endif

#endif
