// Result codes, their texts, the per-thread error state of a session, and
// turning result messages into result codes.
#ifndef DZ_LIBLDAP_LDAP_ERROR_H
#define DZ_LIBLDAP_LDAP_ERROR_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's error code on ld (0 when it has none), without
 * counting an operation; LDAP_COULD_NOT_LOCK when the error lock fails. */
int ldap_get_lderrno_direct(LDAP *ld);

/* The calling thread's code, and copies of its matched DN and text (NULL
 * when none; either place may be NULL). 0, LDAP_NO_MEMORY or
 * LDAP_COULD_NOT_LOCK; *code is 0 when the thread has no record. */
int ldap_get_error_state(LDAP *ld, int *code, char **matched, char **text);

/* The extended error (SSL layer, SASL plug-ins) of the calling thread. */
int ldap_set_ext_error_direct(LDAP *ld, int err);
int ldap_get_ext_error_direct(LDAP *ld);

/* Frees the session's per-thread error records (session teardown). */
void ldap_free_thread_errors(LDAP *ld);

/* A resultCode is an ENUMERATED of 0 and up: a negative one decodes as BER
 * but is no result a server may send, and callers treat it as a decoding
 * error (84) rather than pass it on as a code. */
static inline int ldap_result_code_valid(ber_int_t code) { return code >= 0; }

/* ldap_result2error without the operation count (the caller holds one). */
int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit);
int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                       int freeit);
int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **resultoidp,
                                      struct berval **resultdatap, int freeit,
                                      LDAPControl ***serverctrlsp);

#ifdef __cplusplus
}
#endif

#endif
