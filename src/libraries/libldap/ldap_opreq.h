// Small pieces that the bind and search operations share: the first steps
// of issuing a request on a given connection, and time-out helpers.
#ifndef DZ_LIBLDAP_LDAP_OPREQ_H
#define DZ_LIBLDAP_LDAP_OPREQ_H

#include <sys/time.h>

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A request message on lc with a fresh message ID (lc has a table).
 * 0 with *out, LDAP_NO_MEMORY, or LDAP_LOCAL_ERROR when no ID is free. The
 * caller gives an unsent request up with ldap_request_abandon. */
int ldap_op_message_new(LDAPConn *lc, LDAPMessage **out);

/* 1 for a time-out of zero seconds and zero microseconds. */
int ldap_op_timeout_is_zero(const struct timeval *timeout);

/* The calling thread's session error, never 0: a wait that failed must not
 * read as success even when nothing recorded why. */
int ldap_op_failure_code(LDAP *ld);

/* Text for a trace argument that may be NULL. */
const char *ldap_op_text(const char *s, const char *if_null);

/* A pointer as the 32-bit number the "%x" trace fields show. */
unsigned ldap_op_ptr32(const void *p);

#ifdef __cplusplus
}
#endif

#endif
