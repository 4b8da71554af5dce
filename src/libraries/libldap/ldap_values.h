// Attribute values of an entry, and value arrays.
#ifndef DZ_LIBLDAP_LDAP_VALUES_H
#define DZ_LIBLDAP_LDAP_VALUES_H

#include "libldap/ldap_int.h"

/* ldap_get_values, ldap_get_values_len, ldap_first_attribute,
 * ldap_next_attribute, ldap_count_values(_len) and ldap_value_free(_len)
 * are declared in didizuvo/ldap.h. */

/* Longest attribute type an entry is searched by (bytes, without the NUL). */
#define LDAP_MAX_ATTR_TYPE_LEN 400

#endif
