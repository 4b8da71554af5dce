// The SSL environment set-up's own pieces that its three files share and the
// tests reach: loading the toolkit, the protocol tests and the cipher-list
// filters. Internal to libldap; the contract with the other SSL files is
// ldap_ssl_state.h.
#ifndef DZ_LIBLDAP_LDAP_SSL_ENV_H
#define DZ_LIBLDAP_LDAP_SSL_ENV_H

#include <optional>
#include <string>
#include <string_view>

#include "libldap/ldap_ssl_toolkit.h"

namespace dz::ssl {

/* ---- loading the toolkit (ldap_ssl_load.cpp); callers hold the SSL lock ---- */

// Loads the four libraries of the toolkit version and publishes the entry
// points. 0, or LDAP_SSL_NOT_AVAILABLE; a loaded toolkit stays loaded.
int loadZekitShared(int version);
bool toolkit_loaded();
// The published entry points; null while the toolkit is not loaded.
const LDAPZekEntryPoints *zek();

// The four library file names in loading order (sys, cms, main, ocz).
struct ZekLibraryNames {
  std::string sys, cms, main, ocz;
};
ZekLibraryNames getZEKLibrary(int version);

/* ---- protocol lists (ldap_ssl_cipher.cpp) ---- */

// 0 absent, 1 present, 2 present only inside longer words.
int ldap_ssl_isValue(const char *list, const char *name);
// Number of known protocol names present for the toolkit version; the
// names written ("T" and "SSL" occurrences) go to *written when not null.
int valid_protocol_count(const char *list, int version, int *written);
int ldap_ssl_isValidProtocolList(const char *list, int *written);

// Applies the cipher lists; env_call: the target is the environment.
int setClientCipherSpecs(zek_handle handle, bool env_call, const char *protocols, const char *cipher,
                         const char *tls11_cipher, const char *tls12_cipher);

// The TLS 1.1 two-character list derived from a two-character list: codes
// whose second character is none of 0, 1, 2, 3, 6; at most 10 codes.
std::string derive_tls11_list(std::string_view cipher);

/* ---- the weak-cipher filter (ldap_ssl_cipher.cpp) ---- */

bool is_two_char_list_id(int id);
bool is_named_list_id(int id);
// Two-character list without the weak codes; an odd-length list unchanged.
std::string filter_two_char_list(std::string_view list);
// Named list without the weak suites and empty items.
std::string filter_named_list(std::string_view list);
// What the filter makes of one buffer value: nothing when it passes as it
// is (other identifiers, weak ciphers allowed, a missing value).
std::optional<std::string> filtered_cipher_value(int id, const char *value, int length);

}  // namespace dz::ssl

#endif
