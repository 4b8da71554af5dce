// Secure connections: turning a connected socket of an SSL session into a
// secure socket of the toolkit, closing it, the server certificate's data
// and the SSL options that read a connection.
//
// Nothing is ever sent in the clear on an SSL session: every failure here
// leaves the socket buffer without a secure socket, and the connection
// layer closes the socket and tries the next host.
#include <cstdlib>
#include <cstring>
#include <string>

#include "libdebug/debug.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_ssl_io.h"
#include "libldap/ldap_ssl_sockio.h"
#include "libldap/ldap_ssl_state.h"

namespace dz {
namespace {

using ssl::ZekEnvRef;

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_ssl.cpp";
constexpr char kOpen[] = "open_ssl_connection()";
// Extra bit of the debug mask that has to be set before the negotiated cipher and protocol are
// fetched for the trace.
constexpr uint32_t kTraceNegotiated = 0x8;

// The session's SSL choices, copied under its lock: options may change them
// on another thread while a connection opens.
struct SessionChoices {
  std::string label, protocol, cipher, cipher_ex;
  // The flags keep an option that was never set apart from one set to an empty string, which the
  // strings alone could not show.
  bool have_label = false, have_protocol = false, have_cipher = false, have_cipher_ex = false;
  zek_handle env = nullptr;
};

// Leaves *to untouched when there is no value, so a reader has to look at the flag before using
// the string.
void take(const char *from, std::string *to, bool *have) {
  *have = from != nullptr;
  if (from != nullptr) *to = from;
}

// Everything is read under one hold of the lock, so the protocol, the ciphers and the environment
// belong together. False means that the lock was not obtained and nothing was copied.
bool copy_choices(LDAP *ld, SessionChoices *c) {
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) return false;
  take(ld->ssl_cert_label, &c->label, &c->have_label);
  take(ld->ld_ssl_protocol, &c->protocol, &c->have_protocol);
  take(ld->ld_ssl_cipher, &c->cipher, &c->have_cipher);
  take(ld->ld_ssl_cipher_ex, &c->cipher_ex, &c->have_cipher_ex);
  auto *ref = static_cast<ZekEnvRef *>(ld->ld_ssl_env_ref);
  // This is the environment's own handle and not a copy. Without an environment it stays null, and
  // open_ssl_connection then fails before it opens a socket.
  c->env = ref != nullptr ? ref->env_handle : nullptr;
  return true;
}

// Turns a copied choice back into the pointer-or-null form that setClientProtocols expects. The
// pointer lives as long as the SessionChoices it came from.
const char *opt(const std::string &s, bool have) { return have ? s.c_str() : nullptr; }

// A copy (malloc) of a text buffer of a toolkit handle, or null.
char *copy_buffer(zek_handle h, int id) {
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr || h == nullptr) return nullptr;
  char *value = nullptr;
  int length = 0;
  zek_status rc = zek->zek_attribute_get_buffer(h, id, &value, &length);
  if (rc != ZEK_OK || value == nullptr || length < 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - zek_attribute_get_buffer(%d) rc=%d %s\n", id, rc, ssl::status_text(rc));
    return nullptr;
  }
  // The value is cut at its first NUL or at the given length, whichever comes first, so it need
  // not be terminated. A length of 6 with a NUL after 4 characters copies 4 and allocates 5. A
  // length of 0 gives an empty string, not null.
  size_t n = strnlen(value, static_cast<size_t>(length));
  char *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, value, n);
  copy[n] = '\0';
  return copy;
}

void trace_negotiated(zek_handle soc) {
  // Checked first so that an ordinary connection pays for neither the toolkit calls nor the two
  // copies.
  if (!LDAP_TRACE_ON() || !(ldap_debug_get_mask() & kTraceNegotiated)) return;
  char *cipher = copy_buffer(soc, ZEK_CONNECTION_CIPHER);
  char *protocol = copy_buffer(soc, ZEK_CONNECTION_PROTOCOL);
  if (cipher != nullptr) {
    int n = static_cast<int>(std::strlen(cipher));
    // Prints the length and the first two characters, with blanks standing in when the text is
    // shorter than that.
    LDAP_TRACE(LDAP_DBG_CONN, "In %s: cipher used(%d) %c%c\n", kOpen, n, n > 0 ? cipher[0] : ' ',
               n > 1 ? cipher[1] : ' ');
  }
  if (protocol != nullptr)
    LDAP_TRACE(LDAP_DBG_CONN, "In %s: protocol used(%d) %s\n", kOpen, static_cast<int>(std::strlen(protocol)),
               protocol);
  std::free(cipher);
  std::free(protocol);
}

// The acquire load pairs with the release stores that open_ssl_connection and ssl_close_direct
// make, so a holder seen here is seen with its zeroed or filled fields.
zek_handle secure_socket_of(const Sockbuf *sb) {
  void *holder = __atomic_load_n(&const_cast<Sockbuf *>(sb)->sb_ssl_handle, __ATOMIC_ACQUIRE);
  return holder != nullptr ? static_cast<LDAPSslHolder *>(holder)->sh_soc : nullptr;
}

// The default connection's secure socket, or null.
zek_handle default_secure_socket(LDAP *ld) {
  LDAPConn *lc = ld->ld_defconn;
  // A holder is stored before the handshake, so its presence does not show that the connection is
  // ready. The socket buffer is asked first.
  if (lc == nullptr || !fber_sockbuf_is_secure(&lc->lconn_sb)) return nullptr;
  return secure_socket_of(&lc->lconn_sb);
}

// Common exit for failures once the holder is stored in sb. It records what is known, closes
// through ssl_close_direct and returns rc. Of the LDAP codes, just the handshake failure is
// written to the session here; the others reach the caller as the return value.
int fail(LDAP *ld, Sockbuf *sb, int rc, zek_status status) {
  LDAP_TRACE(LDAP_DBG_ERROR,
             "In open_ssl_connection(): rc: %d (%s) closing ssl session and freeing socket buffer resources.\n", rc,
             ssl::status_text(status));
  if (rc == LDAP_SSL_HANDSHAKE_FAILED) ldap_set_lderrno(ld, rc, nullptr, nullptr);
  // The toolkit's own status says why (untrusted, expired, wrong host ...).
  if (status != ZEK_OK) ldap_set_ext_error_direct(ld, status);
  ssl_close_direct(sb);
  return rc;
}

// The socket's settings before its handshake; 0 or an LDAP result code.
int prepare_socket(const LDAPZekEntryPoints *zek, zek_handle soc, const Sockbuf *sb, const SessionChoices &c,
                   const char *host, int port, bool *has_record, zek_status *status) {
  *has_record = false;
  // The toolkit works on the socket that is already connected, so the descriptor has to be set
  // before the handshake can use it.
  if ((*status = zek->zek_attribute_set_numeric_value(soc, ZEK_FD, sb->sb_sd)) != ZEK_OK) return LDAP_SSL_PARAM_ERROR;
  // The host connected to: what the certificate must name, the SNI, and
  // with the port the key of the session cache, so that a session is only
  // ever resumed with the server that made it.
  if (host == nullptr || host[0] == '\0') return LDAP_SSL_PARAM_ERROR;
  // The 0 stands for a terminated string. The wrapper leaves this value as it is, because the
  // filter acts on cipher list ids and lets others pass.
  if ((*status = ssl::zekAttributeSetBufferWrapper(soc, ZEK_SERVER_HOST_NAME, host, 0)) != ZEK_OK)
    return LDAP_SSL_PARAM_ERROR;
  if ((*status = zek->zek_attribute_set_numeric_value(soc, ZEK_SERVER_PORT, port)) != ZEK_OK)
    return LDAP_SSL_PARAM_ERROR;
  if (c.have_label &&
      (*status = ssl::zekAttributeSetBufferWrapper(soc, ZEK_KEYRING_LABEL, c.label.c_str(), 0)) != ZEK_OK)
    return LDAP_SSL_PARAM_ERROR;
  *status = ZEK_OK;

  int suiteb = ssl::settings().suiteb_mode;
  // Suite B fixes the protocol itself, so the session's protocols and ciphers are not applied.
  // *has_record stays false on this path, and open_ssl_connection then skips the switch to data
  // mode.
  if (suiteb == 128 || suiteb == 192) {
    LDAP_TRACE(LDAP_DBG_CONN, "open_ssl_connection(): suite b %d mode is enabled\n", suiteb);
    LDAP_TRACE(LDAP_DBG_CONN, "open_ssl_connection(): protocol to [TLS12]\n");
    return LDAP_SUCCESS;
  }
  if (c.have_protocol) {
    // The null argument is the TLS 1.1 list. When the session names TLS11 and has a cipher list,
    // setClientCipherSpecs derives the TLS 1.1 codes from that list.
    int rc = ssl::setClientProtocols(soc, c.protocol.c_str(), opt(c.cipher, c.have_cipher), nullptr,
                                     opt(c.cipher_ex, c.have_cipher_ex));
    if (rc != 0)
      LDAP_TRACE(LDAP_DBG_ERROR, "open_ssl_connection(): the session's protocols were not applied, rc=%d; the "
                 "environment's stay\n", rc);
  }
  zek_status off = zek->zek_attribute_set_enum(soc, ZEK_PROTOCOL_SSLV2, 511);
  if (off != ZEK_OK)
    LDAP_TRACE(LDAP_DBG_ERROR, "open_ssl_connection(): zek_attribute_set_enum( SSLV2 OFF ) rc=%d %s\n", off,
               ssl::status_text(off));
  // Attaches the record that open_ssl_connection fetches again after the handshake. *has_record
  // becomes true just when this has worked.
  if ((*status = ssl::setZekUserData(soc, nullptr, 1, ssl::kSslPortConn, ssl::kClientEnv)) != ZEK_OK)
    return LDAP_SSL_PARAM_ERROR;
  *has_record = true;
  return LDAP_SUCCESS;
}

}  // namespace

// Runs in a fixed order: copy the choices, store a holder, open the toolkit's socket, set it up,
// shake hands, and attach it to sb last. Failures before the holder is stored return directly,
// since there is nothing to close yet; later ones go through fail.
int open_ssl_connection(LDAP *ld, Sockbuf *sb, const char *host, int port) {
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "Error - open_ssl_connection(): Could not open ssl connection because Zekit was not loaded\n");
    return LDAP_SSL_NOT_AVAILABLE;
  }
  if (ld == nullptr || sb == nullptr) return LDAP_PARAM_ERROR;
  SessionChoices choices;
  if (!copy_choices(ld, &choices)) return LDAP_COULD_NOT_LOCK;

  // The zeroed memory matters: if opening fails, sh_soc is null and ssl_close_direct frees the
  // holder without calling the toolkit.
  auto *holder = static_cast<LDAPSslHolder *>(std::calloc(1, sizeof(LDAPSslHolder)));
  if (holder == nullptr) return LDAP_NO_MEMORY;
  // Stored before the socket is opened because fail reaches the holder through sb and would
  // otherwise have nothing to release.
  __atomic_store_n(&sb->sb_ssl_handle, static_cast<void *>(holder), __ATOMIC_RELEASE);

  // Without an environment the status becomes -1, which is not ZEK_OK and so takes the same
  // failure path as a refused open.
  zek_status status = choices.env != nullptr ? zek->zek_secure_soc_open(choices.env, &holder->sh_soc) : -1;
  if (status != ZEK_OK || holder->sh_soc == nullptr) return fail(ld, sb, LDAP_SSL_INITIALIZE_FAILED, status);
  zek_handle soc = holder->sh_soc;

  bool has_record = false;
  int rc = prepare_socket(zek, soc, sb, choices, host, port, &has_record, &status);
  if (rc != LDAP_SUCCESS) return fail(ld, sb, rc, status);

  status = zek->zek_secure_soc_init(soc);
  if (status != ZEK_OK) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - open_ssl_connection(): zek_secure_soc_init() rc=%d %s\n", status,
               ssl::status_text(status));
    return fail(ld, sb, LDAP_SSL_HANDSHAKE_FAILED, status);
  }
  trace_negotiated(soc);

  if (has_record) {
    ssl::ZekUserData *record = nullptr;
    // A nonzero return means that a record was found, and it is switched to data mode. Zero with
    // ZEK_OK means that there is none, and the connection goes on; zero with another status ends
    // it.
    if (ssl::getZekUserData(soc, &record, &status) != 0)
      ssl::enter_data_mode(record);
    else if (status != ZEK_OK)
      return fail(ld, sb, LDAP_SSL_HANDSHAKE_FAILED, status);
  }
  // Attaching comes last, so the buffer gets its secure socket after the handshake has succeeded.
  // There is no toolkit status to report here, hence ZEK_OK.
  if (ldap_ssl_sockbuf_attach(sb, holder) != 0) return fail(ld, sb, LDAP_SSL_HANDSHAKE_FAILED, ZEK_OK);
  return LDAP_SUCCESS;
}

// May be called for a buffer that has no holder, or a second time after a close that succeeded:
// both return at once.
void ssl_close_direct(Sockbuf *sb) {
  if (sb == nullptr) return;
  auto *holder = static_cast<LDAPSslHolder *>(__atomic_load_n(&sb->sb_ssl_handle, __ATOMIC_ACQUIRE));
  if (holder == nullptr) return;
  if (holder->sh_soc != nullptr) {
    const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
    zek_status rc =
        zek != nullptr && zek->zek_secure_soc_close != nullptr ? zek->zek_secure_soc_close(&holder->sh_soc) : -1;
    if (rc != ZEK_OK) {
      LDAP_TRACE(LDAP_DBG_ERROR, "In ssl_close_direct(): zek_secure_soc_close() rc=%d %s\n", rc,
                 ssl::status_text(rc));
      return;
    }
  }
  // The pointer is cleared before the memory is freed, so a later load finds null instead of a
  // freed holder.
  __atomic_store_n(&sb->sb_ssl_handle, nullptr, __ATOMIC_RELEASE);
  std::free(holder);
}

// Returns a copy of the first certificate element whose id matches, whatever that id is; the
// subject's common name is fetched this way too. Null can mean no such element, a failed query or
// no memory, and the trace tells the last two apart.
char *getSSLCertAltName(zek_handle soc, int id) {
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr || soc == nullptr) return nullptr;
  zek_cert_data_elem *elems = nullptr;
  int count = 0;
  zek_status rc = zek->zek_attribute_get_cert_info(soc, ZEK_CERT_INFO, &elems, &count);
  if (rc != ZEK_OK) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - getSSLCertAltName: zek_attribute_get_cert_info() rc=%d %s\n", rc,
               ssl::status_text(rc));
    return nullptr;
  }
  // A successful query may still give no list, and the loop then does not run.
  for (int i = 0; elems != nullptr && i < count; i++) {
    zek_cert_data_elem elem;
    std::memcpy(&elem, &elems[i], sizeof elem);  // packed: the text pointer is not aligned
    if (elem.cert_data_id != id || elem.cert_data == nullptr) continue;
    char *copy = ldap_strdup(elem.cert_data);
    if (copy == nullptr) LDAP_TRACE(LDAP_DBG_ERROR, "Error - getSSLCertAltName: no memory for element %d\n", id);
    return copy;
  }
  return nullptr;
}

int ldap_ssl_get_session_option(LDAP *ld, int option, void *outvalue) {
  if (ld == nullptr || outvalue == nullptr) return LDAP_PARAM_ERROR;
  auto *out = static_cast<char **>(outvalue);
  auto *ref = static_cast<const ZekEnvRef *>(ld->ld_ssl_env_ref);
  // These three describe the environment, so they are answered before any connection is looked for
  // and work on a session that has none yet.
  switch (option) {
    case LDAP_OPT_SSL_ENV_CIPHER:
    case LDAP_OPT_SSL_ENV_KEYRING:
    case LDAP_OPT_SSL_ENV_CERT_LABEL:
      if (ref == nullptr) return LDAP_PARAM_ERROR;
      *out = option == LDAP_OPT_SSL_ENV_CIPHER    ? ssl::getSSLCipher(ref)
             : option == LDAP_OPT_SSL_ENV_KEYRING ? ssl::getSSLKeydatabase(ref)
                                                  : ssl::getSSLClientLabel(ref);
      return LDAP_SUCCESS;
    default:
      break;
  }
  // The remaining options read a live connection. Without a secure default connection the answer
  // is LDAP_PARAM_ERROR, the same as for an unknown option.
  zek_handle soc = default_secure_socket(ld);
  if (soc == nullptr) return LDAP_PARAM_ERROR;
  switch (option) {
    case LDAP_OPT_SSL_CERT_ELEMENT_673:
      *out = getSSLCertAltName(soc, ZEK_CERT_ALT_NAME);
      return LDAP_SUCCESS;
    case LDAP_OPT_SSL_CERT_ELEMENT_610:
      *out = getSSLCertAltName(soc, ZEK_CERT_SUBJECT_CN);
      return LDAP_SUCCESS;
    case LDAP_OPT_SSL_NEGOTIATED_PROTOCOL:
      *out = copy_buffer(soc, ZEK_CONNECTION_PROTOCOL);
      return LDAP_SUCCESS;
    case LDAP_OPT_SSL_NEGOTIATED_CIPHER:
      *out = copy_buffer(soc, ZEK_CONNECTION_CIPHER);
      return LDAP_SUCCESS;
    default:
      return LDAP_PARAM_ERROR;
  }
}

}  // namespace dz
