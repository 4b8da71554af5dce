// Conversion of strings between the local code page and UTF-8.
//
// The code-page converter is not in place yet: the two functions below
// copy the bytes unchanged, with the calling contract the converter will
// keep (a new malloc'd text on success, the input freed when asked, the
// caller's text left alone on failure). The BER codec decides when a string
// is converted and calls the pair that ldap_xlate_register handed it
// (liblber/ber_xlate.h).
#ifndef DZ_LIBLDAP_LDAP_XLATE_H
#define DZ_LIBLDAP_LDAP_XLATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// *text / *len describe the input; on success they describe a new malloc'd
// copy (always followed by one NUL byte) and the input is freed when
// free_input is non-zero. Returns 0, 0x59 for a bad argument or 0x5A when
// memory is short; on failure *text and *len are unchanged.
int ldap_xlate_local_to_utf8_passthrough(char **text, uint32_t *len, int free_input);
int ldap_xlate_utf8_to_local_passthrough(char **text, uint32_t *len, int free_input);

// Hands the library's converter pair to the BER codec (each new session
// does; cheap and idempotent).
void ldap_xlate_register(void);

#ifdef __cplusplus
}
#endif

#endif
