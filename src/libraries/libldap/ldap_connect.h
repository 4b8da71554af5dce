// Connections of a session: resolving and connecting to one server, walking
// a host list, the per-thread connection binding, finding or opening the
// connections referrals need, and closing them.
#ifndef DZ_LIBLDAP_LDAP_CONNECT_H
#define DZ_LIBLDAP_LDAP_CONNECT_H

#include <netdb.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "libldap/ldap_conn_walk.h"
#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest host name wex_getaddrinfo resolves (bytes, without the NUL), and
 * the length from which a host-list entry is refused. */
#define LDAP_MAX_HOST_NAME  511
#define LDAP_MAX_HOST_ENTRY 512

/* Scheme an entry was written with. */
#define LDAP_HOST_SCHEME_NONE  0 /* host, host:port, [v6]:port */
#define LDAP_HOST_SCHEME_LDAP  1 /* ldap://host:port/... */
#define LDAP_HOST_SCHEME_LDAPS 2 /* ldaps://...: only ever connected over SSL */

/* One entry of a host list: "host", "host:port", "[v6]", "[v6]:port", a
 * bare IPv6 address, or an LDAP URL naming a host (its DN and the rest are
 * not used); entries separated by spaces. */
typedef struct ldap_host_entry {
  char he_host[LDAP_MAX_HOST_ENTRY]; /* host name or address, NUL-terminated */
  int he_port;                       /* host byte order */
  int he_scheme;                     /* LDAP_HOST_SCHEME_* */
} LDAPHostEntry;

/* Takes the next entry of the host list at *cursor (advanced past it).
 * 1 an entry was parsed into *out; 0 the list is done; -1 the entry was
 * unusable (LDAP_MAX_HOST_ENTRY characters or more, a port outside
 * 1..65535, a URL that does not parse or names no host): skip it and call
 * again. A URL without a port takes 389 (ldap) or 636 (ldaps); port 0 in a
 * URL means default_port. */
int ldap_next_host_entry(const char **cursor, int default_port, LDAPHostEntry *out);
/* 1 when every byte of host can stand in a host name or address. */
int ldap_host_name_chars_ok(const char *host);

/* open_ldap_connection (walks lc's host list) and ldap_close_connection_io
 * (sends an unbind on a live connection, closes SSL and the socket, frees
 * the read-ahead buffer) are declared in ldap_int.h. */

/* Marks a connection closed after a failed read or write; later I/O on it
 * fails at once. The socket stays until the connection is freed. */
void ldap_conn_mark_closed(LDAPConn *lc);
/* Whether lc is marked closed / connected (safe from any thread). */
int ldap_conn_is_closed(const LDAPConn *lc);
int ldap_conn_is_connected(const LDAPConn *lc);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Resolves host (NULL: the wildcard address) and port (network byte order
 * when a host is given, else host order) to TCP addresses. 0 with *res to
 * be freed with freeaddrinfo, LDAP_SERVER_DOWN (resolution failed, or a
 * host name longer than LDAP_MAX_HOST_NAME) or LDAP_NO_MEMORY. */
int wex_getaddrinfo(const char *host, int port, struct addrinfo **res);

/* Connects sd to addr, waiting at most *timeout when one is given (the
 * socket is blocking again afterwards). 0 connected, -1 failed. */
int hlx_connect(int sd, const struct sockaddr *addr, socklen_t addrlen, const struct timeval *timeout);

/* Connects to the first address of host:port (port in network byte order)
 * that accepts, with keep-alive on. 0 with sb->sb_sd set, or
 * LDAP_SERVER_DOWN / LDAP_CONNECT_ERROR / LDAP_NO_MEMORY with sb_sd -1. */
int open_connection(Sockbuf *sb, const char *host, int port, const struct timeval *timeout);

/* The same; on failure *why (when given) says why the last address failed.
 * With leave_nonblocking a timed connect leaves the socket non-blocking. */
int open_connection_why(Sockbuf *sb, const char *host, int port, const struct timeval *timeout,
                        struct ldap_connect_failure *why, bool leave_nonblocking = false);

/* open_ldap_connection, and *why_text (when given) set to a static text
 * for the session error when the walk failed for a reason a caller should
 * be told (an ldaps entry skipped on a session without SSL), else NULL. */
int open_ldap_connection_why(LDAP *ld, LDAPConn *lc, const char **why_text);

/* Binds the calling thread's operations on ld to lc (NULL removes the
 * binding): 0, LDAP_COULD_NOT_LOCK or LDAP_NO_MEMORY. get_default_connection
 * is declared in ldap_int.h. */
int set_thread_connection(LDAP *ld, LDAPConn *lc);

/* A connection of ld to host:port (port -1 or -2: 389, or 636 when the
 * default connection is secure), searched from the default connection when
 * from_default is 1, else from the one after it. None found and create 1:
 * a new connection (8 table rows) is opened and appended. NULL with *err
 * set (0 when nothing was found and nothing was to be created). */
LDAPConn *get_connection(LDAP *ld, const char *host, int port, int create, int *err, int from_default);

/* 1 when lc goes to the same server as host:port. *cache and *cached keep
 * the resolution of host:port across the connections of one walk; the
 * caller frees *cache with freeaddrinfo. */
int connection_matches(LDAPConn *lc, const char *host, int port, struct addrinfo **cache, int *cached);

/* Unlinks a referral connection from ld's list and frees it when no row of
 * its table is in use. */
void release_connection(LDAP *ld, LDAPConn *lc);

/* Provided by the SSL layer (ldap_ssl.cpp). Makes sb's connected,
 * non-blocking socket secure; host and port (host byte order) are the server
 * connected to, for certificate verification, SNI and the session cache.
 * 0, or an LDAP result code with sb_ssl_handle left empty (the caller closes
 * the socket and tries the next host). */
int open_ssl_connection(LDAP *ld, Sockbuf *sb, const char *host, int port);
/* Closes sb's secure socket and frees its holder; the holder stays when
 * the toolkit cannot close it. */
void ssl_close_direct(Sockbuf *sb);

}  // namespace dz

using dz::connection_matches;
using dz::get_connection;
using dz::hlx_connect;
using dz::open_connection;
using dz::open_connection_why;
using dz::open_ldap_connection_why;
using dz::release_connection;
using dz::set_thread_connection;
using dz::wex_getaddrinfo;

#endif
