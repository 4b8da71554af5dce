// Session options by number, and the process default handle that calls
// without a session work on.
#ifndef DZ_LIBLDAP_LDAP_OPTIONS_H
#define DZ_LIBLDAP_LDAP_OPTIONS_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ldap_set_option / ldap_get_option without validating or counting the
 * operation; for callers inside a counted operation. They take ld_lock, so
 * the caller must not hold it. ld NULL: the process default handle. */
int ldap_set_option_direct(LDAP *ld, int option, const void *invalue);
int ldap_get_option_direct(LDAP *ld, int option, void *outvalue);

/* The process default handle, made on first use; NULL when it cannot be. */
LDAP *ldap_default_handle(void);

#ifdef __cplusplus
}
#endif

#endif
