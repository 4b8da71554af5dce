// The secure I/O table: reads, writes and the pending-bytes probe of a
// secure connection, through the SSL toolkit's entry points. The SSL layer
// installs it on a connection once the handshake is done.
#ifndef DZ_LIBLDAP_LDAP_SSL_IO_H
#define DZ_LIBLDAP_LDAP_SSL_IO_H

#include "liblber/sockbuf.h"
#include "libldap/ldap_ssl_toolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads and writes through the toolkit's secure socket in sb_ssl_handle;
 * its close is the SSL layer's ssl_close_direct. */
extern const FBerSockbufIO ldap_ssl_sockbuf_io;

/* Makes sb secure: holder goes into sb_ssl_handle and the secure table is
 * installed. 0, or -1 while the read-ahead buffer still holds bytes read in
 * the clear (StartTLS switches only once they are all handed out). */
int ldap_ssl_sockbuf_attach(Sockbuf *sb, LDAPSslHolder *holder);

#ifdef __cplusplus
}
#endif

#endif
