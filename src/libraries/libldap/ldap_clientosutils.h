// Small socket helpers of the protocol engine: blocking switches, the local
// port for trace lines, waiting for one descriptor, closing.
#ifndef DZ_LIBLDAP_LDAP_CLIENTOSUTILS_H
#define DZ_LIBLDAP_LDAP_CLIENTOSUTILS_H

#include <sys/time.h>

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The socket's local port (host byte order), or -1 with errno set. */
int ldap_socket_local_port(int sd);

/* Traces "<who> entered for sd=%d, port=%d\n" when tracing is on. 0, or -1
 * when the local address cannot be read (then traced as the failure lines
 * of the engine, "port=ERROR"). Always 0 with tracing off. */
int ldap_trace_socket_entry(const char *who, int sd);

/* Shuts both directions down and closes; nothing for sd < 0. */
void ldap_close_socket(int sd);

/* Monotonic clock helpers for time-outs. */
void ldap_now(struct timeval *tv);
/* a - b, normalised (microseconds 0..999999), may be negative. */
void ldap_timeval_sub(const struct timeval *a, const struct timeval *b, struct timeval *out);

#ifdef __cplusplus
}
#endif

namespace dz {

/* Switch a socket to blocking / non-blocking mode: 0 or the errno value. */
int set_socket_blocking_sd(int sd);
int set_socket_nb_sd(int sd);
/* The socket buffer's socket. */
int set_socket_nb(Sockbuf *sb);
/* set_socket_nb_sd that also gives the socket's file flags from before it,
 * and set_socket_blocking_sd for a socket still holding those flags (plus
 * O_NONBLOCK): the pair asks for the flags once instead of twice. */
int set_socket_nb_sd_saving(int sd, int *flags);
int set_socket_blocking_sd_from(int sd, int flags);

}  // namespace dz

using dz::set_socket_blocking_sd;
using dz::set_socket_nb;
using dz::set_socket_nb_sd;
using dz::set_socket_nb_sd_saving;
using dz::set_socket_blocking_sd_from;

#endif
