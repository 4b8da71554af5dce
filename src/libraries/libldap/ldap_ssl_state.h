// The SSL layer's own view of itself: the process-wide settings that the
// environment set-up owns, the environment references sessions share, and
// the calls by which the environment set-up, the secure connection set-up
// and the raw-byte callbacks use one another. Internal to libldap.
#ifndef DZ_LIBLDAP_LDAP_SSL_STATE_H
#define DZ_LIBLDAP_LDAP_SSL_STATE_H

#include <cstdint>
#include <string>

#include "libldap/ldap_ssl_toolkit.h"

namespace dz::ssl {

/* ---- environment references (ldap_ssl_env.cpp) ---- */

// One toolkit environment and the number of sessions using it. A session
// holds one in ld_ssl_env_ref.
struct ZekEnvRef {
  uint32_t ref_count;
  zek_handle env_handle;
};

// The environment of the current reference, or null before a successful
// client initialisation.
zek_handle current_env_handle();

// The current reference, counted for one more session (taken under the SSL
// lock; the session gives it back with ldap_ssl_env_release), or null
// before a successful client initialisation.
ZekEnvRef *take_current_reference();

/* ---- process-wide settings (ldap_ssl_env.cpp) ----
 * Written during client initialisation and by the mode setters; readers
 * take a copy, so that a setter running on another thread (the plug-in
 * calls them before every SSL session) never frees text in use. */
struct Settings {
  int version = 8;           // toolkit version, ZEKIT_CLIENT_VERSION
  int fips = 0;              // effective FIPS flag, 0 or 1
  int suiteb_mode = 0;       // 0, 128 or 192
  std::string protocols;     // process-wide protocol list
  std::string cipher;        // two-character list
  std::string tls11_cipher;  // TLS 1.1 named list
  std::string tls12_cipher;  // TLS 1.2 named list
  bool have_sigalg = false;
  std::string sigalg;        // signature-algorithm list when have_sigalg
};
Settings settings();

// TLS 1.2 is about to be enabled: LDAP_OPT_SSL_EXTN_SIGALG becomes the
// signature-algorithm list when none is held, LDAP_OPT_SUITEB_MODE (when
// set) goes to ldap_ssl_set_suiteb_mode.
void take_tls12_environment_settings();

// Session options 64, 65, 66: copies (malloc) of the environment's
// negotiated cipher (207), key database (201) and certificate label (203)
// of the session's reference, or null (traced).
char *getSSLCipher(const ZekEnvRef *ref);
char *getSSLKeydatabase(const ZekEnvRef *ref);
char *getSSLClientLabel(const ZekEnvRef *ref);

// The toolkit's text for a status, "Zekit not loaded" while it is not.
const char *status_text(zek_status status);

/* ---- protocols, cipher lists and the weak-cipher filter (ldap_ssl_cipher.cpp) ---- */

// Every buffer attribute the library sets goes through here.
zek_status zekAttributeSetBufferWrapper(zek_handle handle, int id, const char *value, int length);

// Applies a protocol list and cipher lists to the current environment
// (handle null or the environment's own) or to one secure socket. Lists
// may be null. A toolkit status or a library code; 0 on success.
int setClientProtocols(zek_handle handle, const char *protocols, const char *cipher,
                       const char *tls11_cipher, const char *tls12_cipher);

/* ---- raw-byte callbacks and the per-socket record (ldap_ssl_sockio.cpp) ---- */

// The I/O table registered on every environment with identifier 800.
zek_io_table *client_io_table();

// Stores a per-socket record in buffer 200 of soc (record null: a fresh
// one). conn_type 1: SSL port, 2: secure layer on a plain port;
// env_type 2: client.
struct ZekUserData;
zek_status setZekUserData(zek_handle soc, ZekUserData *record, int build, int conn_type, int env_type);
// Non-zero when a record of the right size came back; *record then points
// at the toolkit's copy.
int getZekUserData(zek_handle soc, ZekUserData **record, zek_status *status);
// After a successful handshake: data state, remaining time refreshed.
void enter_data_mode(ZekUserData *record);

}  // namespace dz::ssl

#endif
