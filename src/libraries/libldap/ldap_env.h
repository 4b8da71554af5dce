/* Environment helpers of the LDAP library. Every environment setting of the
 * library is read through ldap_getenv; reads and changes are serialised under
 * the platform layer's environment lock. */
#ifndef DZ_LIBLDAP_LDAP_ENV_H
#define DZ_LIBLDAP_LDAP_ENV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ldap_change_env_var modes; any mode other than append prepends. */
#define LDAP_ENV_APPEND  1
#define LDAP_ENV_PREPEND 2

/* Size the variable's value needs with its NUL; 0 when it is not set or the
 * name is null or empty. */
size_t ldap_chkenv(const char *name);

/* A malloc'd copy of the value, or NULL when the variable is not set, is
 * empty, or memory runs out. Free it with free or ldap_memfree. */
char *ldap_getenv(const char *name);

/* "NAME=value" sets NAME; "NAME=" removes it. 0, or -1 for a text without
 * '=' or with an empty name, or when the change fails. A null or empty text
 * gives 0 and changes nothing. */
int ldap_putenv(const char *text);

/* Adds value to the list variable name, whose elements are separated by
 * sep: after the old value (LDAP_ENV_APPEND) or before it (other modes).
 * Nothing changes when value is already an element. An unset or empty
 * variable becomes value alone, so no empty element (for PATH: the working
 * directory) is ever created. 0, LDAP_PARAM_ERROR or LDAP_NO_MEMORY. */
int ldap_change_env_var(int mode, const char *name, char sep, const char *value);

/* The library's installation home: DIDIZUVO_ALTHOME when set, else the
 * registry value "LDAPHome" of HKEY_LOCAL_MACHINE "SOFTWARE\Velk\WEXLDAP\6.4".
 * On success *home is a malloc'd text. 0, LDAP_PARAM_ERROR, LDAP_NO_MEMORY,
 * or the registry codes LDAP_REG_FILE_NOT_FOUND, LDAP_REG_CANNOT_OPEN,
 * LDAP_REG_ENTRY_NOT_FOUND (also for an empty registry value). */
int ldap_get_home_dir(char **home);

#ifdef __cplusplus
}
#endif

#endif
