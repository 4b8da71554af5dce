// Extended operations: the request encoding, the strict reader of an
// ExtendedResponse, and the synchronous form the library's own callers
// (StartTLS, Who am I?) use without counting a second operation. The
// public calls are declared in didizuvo/ldap.h.
#ifndef DZ_LIBLDAP_LDAP_EXTENDED_H
#define DZ_LIBLDAP_LDAP_EXTENDED_H

#include <sys/time.h>

#include "libldap/ldap_int.h"

namespace dz::ext {

// True for a numeric OID as RFC 4512 writes it: digits separated by single
// dots, no leading zero in a component.
bool oid_valid(const char *oid);

// Encodes the whole ExtendedRequest PDU into ber. 0 or LDAP_ENCODING_ERROR.
int put_extended_request(BerElement *ber, int msgid, const char *oid, const struct berval *data,
                         LDAPControl **sctrls);

// The fields of an ExtendedResponse. Anything inside the protocol op that
// is not an LDAPResult field, a referral, responseName [10] or
// responseValue [11] in that order, or an element running past the op,
// makes the response undecodable. 0 with the outputs (each may be NULL;
// *oid and *data NULL when the field is absent), LDAP_DECODING_ERROR or
// LDAP_NO_MEMORY with nothing handed out.
int read_extended_response(LDAPMessage *res, ber_int_t *code, char **oid, struct berval **data);

// Sends an extended request on the calling thread's connection without
// counting an operation. 0 with *msgidp, or a code that is also the
// session error.
int send_extended(LDAP *ld, const char *oid, const struct berval *data, LDAPControl **sctrls,
                  LDAPControl **cctrls, int *msgidp);

// The bound of a synchronous wait: the session's time limit (option 1)
// when set. 0 with *bound (storage, or NULL for no limit), or a code.
int session_wait_bound(LDAP *ld, struct timeval *storage, const struct timeval **bound);

// Sends and waits at most *timeout (NULL: no limit) for the response. The
// server's result code (the session error, with its matched DN and text),
// or the failure; *retoidp / *retdatap (either may be NULL) receive the
// response's name and value on success.
int extended_s(LDAP *ld, const char *oid, const struct berval *data, LDAPControl **sctrls,
               LDAPControl **cctrls, const struct timeval *timeout, char **retoidp,
               struct berval **retdatap);

}  // namespace dz::ext

#endif
