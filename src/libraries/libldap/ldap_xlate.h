/* Translation of strings between the local code page and UTF-8 (LDAP
 * version 3), on the codeset library. The BER codec decides when a string
 * is converted (liblber/ber_xlate.h) and calls the pair registered here;
 * the filter encoder converts a filter's whole text the same way. */
#ifndef DZ_LIBLDAP_LDAP_XLATE_H
#define DZ_LIBLDAP_LDAP_XLATE_H

#include <stdint.h>

namespace dz {

/* Converts *len bytes at *text. On success (0) *text is a new malloc'd,
 * NUL-terminated text of *len bytes (the caller's to free) and, when
 * free_input is set, the old text was freed; on failure both are as they
 * were and the result is a client code: LDAP_XLATE_E2BIG, LDAP_LOCAL_ERROR,
 * LDAP_PARAM_ERROR or LDAP_NO_MEMORY. */
int xlate_local_to_utf8(char **text, uint32_t *len, int free_input);
int xlate_utf8_to_local(char **text, uint32_t *len, int free_input);

}  // namespace dz

using dz::xlate_local_to_utf8;
using dz::xlate_utf8_to_local;

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses the locale (NULL or "": the user's default) and then the local
 * code page. 0 or a client code. */
int ldap_set_locale(const char *locale);
/* Chooses the local code page from LDAP_CODEPAGE or the locale's code set,
 * unless one is chosen already. 0 or a client code. */
int ldap_set_iconv_local_codepage(void);
/* A new malloc'd copy of the name to use for a code page name. */
char *ldap_get_iconv_compliant_codepage(const char *codepage);
/* malloc'd copies of the chosen locale and local code page, or NULL. */
char *ldap_get_locale(void);
char *ldap_get_iconv_local_codepage(void);

/* Hands xlate_local_to_utf8 / xlate_utf8_to_local to the BER codec (each
 * new session does; cheap and idempotent). */
void ldap_xlate_register(void);

#ifdef __cplusplus
}
#endif

#endif
