// Ending a session: wait for the operations that run, refuse new ones, free.
#ifndef DZ_LIBLDAP_LDAP_UNBIND_H
#define DZ_LIBLDAP_LDAP_UNBIND_H

#include "libldap/ldap_int.h"

/* ldap_unbind, ldap_unbind_s and ldap_unbind_ext are declared in
 * didizuvo/ldap.h. No unbind request is sent: the connections are closed. */

#endif
