// Freeing sessions and connection records, and the library's free for
// strings it hands out.
#ifndef DZ_LIBLDAP_LDAP_FREE_H
#define DZ_LIBLDAP_LDAP_FREE_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees a session and everything it holds; nothing for NULL or an invalid
 * session. Callers make sure no operation is running (ldap_unbind). */
void ldap_ld_free(LDAP *ld);

/* Frees one connection record: closes it when connected, frees its message
 * table (messages already handed out stay with their holders), its bind
 * controls and locks. Does not unlink it from ld_servers. NULL is ignored. */
void ldap_free_connection(LDAPConn *lc);

/* Frees a chain of records linked by lconn_next. */
void ldap_free_connections(LDAPConn *lc);

#ifdef __cplusplus
}
#endif

#endif
