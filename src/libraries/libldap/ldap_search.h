// Search requests: encoding, the asynchronous and synchronous search calls
// (declared in didizuvo/ldap.h) and the form referral chasing and other
// library code use without counting an operation.
#ifndef DZ_LIBLDAP_LDAP_SEARCH_H
#define DZ_LIBLDAP_LDAP_SEARCH_H

#include <sys/time.h>

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a search request carries besides its message ID. */
typedef struct ldap_search_args {
  const char *base; /* NULL: the empty DN */
  int scope;
  int deref;
  int sizelimit;
  int timelimit; /* seconds */
  int attrsonly;
  const char *filter;
  char **attrs;     /* NULL: every user attribute */
  LDAPControl **sctrls;
} LDAPSearchArgs;

/* Encodes the whole SearchRequest PDU into ber. 0, LDAP_FILTER_ERROR when
 * the filter cannot be encoded, LDAP_ENCODING_ERROR otherwise. */
int ldap_put_search_request(BerElement *ber, int msgid, const LDAPSearchArgs *args);

/* The time limit sent for a caller's time-out: its seconds, at least 1
 * when only microseconds are given; without a time-out, `otherwise`. */
int ldap_search_timelimit(const struct timeval *timeout, int otherwise);

/* Sends a search on lc (NULL: the calling thread's connection) without
 * counting an operation. 0 with *msgidp, or an LDAP result code that is
 * also the session error. The time-out bounds the write; a zero time-out
 * means no limit, like a zero time limit. */
int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                           int attrsonly, LDAPControl **serverctrls, int sizelimit,
                           struct timeval *timeout, int *msgidp, LDAPConn *lc);

#ifdef __cplusplus
}
#endif

#endif
