// Entries and search references in a response chain, and an entry's DN.
#ifndef DZ_LIBLDAP_LDAP_GETENTRY_H
#define DZ_LIBLDAP_LDAP_GETENTRY_H

#include "libldap/ldap_int.h"

/* The public calls (ldap_first_entry, ..., ldap_parse_reference,
 * ldap_get_dn) are declared in didizuvo/ldap.h. */

#endif
