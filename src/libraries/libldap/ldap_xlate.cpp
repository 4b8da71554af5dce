// Byte-for-byte stand-in for the code-page converter; see ldap_xlate.h.
#include "libldap/ldap_xlate.h"

#include "liblber/ber_xlate.h"

namespace {

constexpr FBerXlateHooks kLibraryHooks = {ldap_xlate_local_to_utf8_passthrough,
                                          ldap_xlate_utf8_to_local_passthrough};

}  // namespace

extern "C" {

int ldap_xlate_local_to_utf8_passthrough(char **text, uint32_t *len, int free_input) {
  return fber_xlate_copy(text, len, free_input);
}

int ldap_xlate_utf8_to_local_passthrough(char **text, uint32_t *len, int free_input) {
  return fber_xlate_copy(text, len, free_input);
}

void ldap_xlate_register(void) { fber_set_xlate_hooks(&kLibraryHooks); }

}  // extern "C"
