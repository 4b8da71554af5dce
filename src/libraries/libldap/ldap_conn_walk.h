// What the last host-list walk of a session tried: each entry's host, port
// and why it was or was not connected. Messages use it to say which servers
// were tried (LDAP_OPT_CONNECT_ATTEMPTS). Host names and ports only: nothing
// secret ever goes in.
#ifndef DZ_LIBLDAP_LDAP_CONN_WALK_H
#define DZ_LIBLDAP_LDAP_CONN_WALK_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why one entry (or one host's last address) was or was not connected. */
enum ldap_attempt_reason {
  LDAP_ATTEMPT_CONNECTED = 0,
  LDAP_ATTEMPT_REFUSED,        /* "connection refused" */
  LDAP_ATTEMPT_TIMED_OUT,      /* "timed out" */
  LDAP_ATTEMPT_NAME_NOT_FOUND, /* "name not found" */
  LDAP_ATTEMPT_NAME_LOOKUP,    /* resolver failure other than an unknown name; detail: EAI_* code */
  LDAP_ATTEMPT_NAME_TOO_LONG,  /* "host name too long" */
  LDAP_ATTEMPT_NOT_A_HOST,     /* a path ("/..."), never connected */
  LDAP_ATTEMPT_SSL_NEEDED,     /* ldaps entry on a session without SSL: skipped */
  LDAP_ATTEMPT_SSL_FAILED,     /* connected, SSL set-up failed */
  LDAP_ATTEMPT_UNUSABLE,       /* entry that is not a host, port or URL */
  LDAP_ATTEMPT_SYSTEM,         /* detail: errno value */
  LDAP_ATTEMPT_NO_MEMORY
};

/* Why open_connection failed, for the walk's record. */
typedef struct ldap_connect_failure {
  int cf_reason; /* enum ldap_attempt_reason */
  int cf_detail; /* errno or EAI_* code, by reason */
} LDAPConnectFailure;

/* One walk's record (opaque). NULL from _new when memory is short: callers
 * then record nothing; every call below accepts NULL. */
struct ldap_conn_walk *ldap_conn_walk_new(void);
void ldap_conn_walk_free(struct ldap_conn_walk *walk);

/* Records an entry tried. host NULL: the entry at position `index` (from 1)
 * could not be read as a host; ldaps: the entry named the ldaps scheme. */
void ldap_conn_walk_add(struct ldap_conn_walk *walk, const char *host, int port, int index, int ldaps,
                        LDAPConnectFailure why);

/* Replaces ld's record of the last walk with walk (ld takes it; may be
 * NULL) under ld_lock, and frees the old one. */
void ldap_conn_walk_publish(LDAP *ld, struct ldap_conn_walk *walk);

/* "127.0.0.1:1 (connection refused), ldap2.example.com:389 (name not
 * found)" as a malloc'd text, NULL for no walk or when memory is short.
 * Bytes outside printable ASCII in host names are shown as \xNN. */
char *ldap_conn_walk_text(const struct ldap_conn_walk *walk);

#ifdef __cplusplus
}
#endif

#endif
