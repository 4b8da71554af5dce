// StartTLS: a session connected to a plain port asks the server for TLS and
// runs the handshake on the same connection; ending it closes the secure
// layer and the session.
//
// Once the server has agreed it waits for a handshake, not for LDAP: after
// any failure from then on the connection is closed, so that nothing, a
// password least of all, is ever sent on it in the clear.
#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libdebug/debug.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_extended.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_ssl_io.h"
#include "libldap/ldap_ssl_sockio.h"
#include "libldap/ldap_ssl_state.h"

// The library's internal calls, wherever they are declared.
using namespace dz;  // NOLINT(google-build-using-namespace)

namespace {
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_starttls.cpp";
}  // namespace

namespace dz {
namespace {

constexpr int kSslv2Off = 511;  // enumeration values of ZEK_PROTOCOL_SSLV2 / _SSLV3
constexpr int kSslv3Off = 513;
constexpr char kWho[] = "ldap_start_tls_s_np()";
constexpr uint32_t kTraceNegotiated = 0x8;

int set_error(LDAP *ld, int rc) {
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

bool is_secure(const LDAPConn *lc) {
  return lc != nullptr && (fber_sockbuf_is_secure(&lc->lconn_sb) ||
                           __atomic_load_n(&const_cast<LDAPConn *>(lc)->lconn_sb.sb_ssl_handle, __ATOMIC_ACQUIRE) !=
                               nullptr);
}

// The port of the server the socket is connected to, 0 when unknown.
int peer_port(int sd) {
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getpeername(sd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in *>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_port);
  return 0;
}

// The session now uses the current environment, counted for it.
int take_environment(LDAP *ld, zek_handle *env) {
  ssl::ZekEnvRef *ref = ssl::take_current_reference();
  zek_handle h = ref != nullptr ? __atomic_load_n(&ref->env_handle, __ATOMIC_ACQUIRE) : nullptr;
  if (h == nullptr) {
    if (ref != nullptr) ldap_ssl_env_release(ref);
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - %s: ldap_ssl_client_init has not succeeded\n", kWho);
    return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
  }
  void *old = ld->ld_ssl_env_ref;
  ld->ld_ssl_env_ref = ref;
  if (old != nullptr) ldap_ssl_env_release(old);
  *env = h;
  return LDAP_SUCCESS;
}

void trace_negotiated(const LDAPZekEntryPoints *zek, zek_handle soc) {
  if (!LDAP_TRACE_ON() || !(ldap_debug_get_mask() & kTraceNegotiated)) return;
  for (int id : {ZEK_CONNECTION_CIPHER, ZEK_CONNECTION_PROTOCOL}) {
    char *value = nullptr;
    int length = 0;
    if (zek->zek_attribute_get_buffer(soc, id, &value, &length) != ZEK_OK || value == nullptr || length < 0) continue;
    std::string text(value, strnlen(value, static_cast<size_t>(length)));
    if (id == ZEK_CONNECTION_CIPHER)
      LDAP_TRACE(LDAP_DBG_CONN, "In %s: cipher used(%d) %s\n", kWho, static_cast<int>(text.size()), text.c_str());
    else
      LDAP_TRACE(LDAP_DBG_CONN, "In %s: protocol used(%d) %s\n", kWho, static_cast<int>(text.size()), text.c_str());
  }
}

// The socket's settings before the handshake: the descriptor, the server's
// name and port (what its certificate must name, the SNI, the session
// cache's key), the client certificate, the session's protocols without
// SSL 2 or 3, and the per-socket record. 0 or a code; *status the toolkit's.
int prepare_socket(LDAP *ld, const LDAPConn *lc, const LDAPZekEntryPoints *zek, zek_handle soc,
                   zek_status *status) {
  const Sockbuf *sb = &lc->lconn_sb;
  if ((*status = zek->zek_attribute_set_numeric_value(soc, ZEK_FD, sb->sb_sd)) != ZEK_OK) return LDAP_SSL_PARAM_ERROR;
  const char *host = lc->lconn_peer_host;
  if (host == nullptr || host[0] == '\0') return LDAP_SSL_PARAM_ERROR;
  if ((*status = ssl::zekAttributeSetBufferWrapper(soc, ZEK_SERVER_HOST_NAME, host, 0)) != ZEK_OK)
    return LDAP_SSL_PARAM_ERROR;
  if ((*status = zek->zek_attribute_set_numeric_value(soc, ZEK_SERVER_PORT, peer_port(sb->sb_sd))) != ZEK_OK)
    return LDAP_SSL_PARAM_ERROR;
  if (ld->ssl_cert_label != nullptr &&
      (*status = ssl::zekAttributeSetBufferWrapper(soc, ZEK_KEYRING_LABEL, ld->ssl_cert_label, 0)) != ZEK_OK)
    return *status;
  zek_status off = zek->zek_attribute_set_enum(soc, ZEK_PROTOCOL_SSLV2, kSslv2Off);
  if (off != ZEK_OK)
    LDAP_TRACE(LDAP_DBG_ERROR, "%s: zek_attribute_set_enum( SSLV2 OFF ) rc=%d %s\n", kWho, off, ssl::status_text(off));
  if (ld->ld_ssl_protocol != nullptr) {
    int rc = ssl::setClientProtocols(soc, ld->ld_ssl_protocol, ld->ld_ssl_cipher, nullptr, ld->ld_ssl_cipher_ex);
    if (rc != 0)
      LDAP_TRACE(LDAP_DBG_ERROR, "%s: the session's protocols were not applied, rc=%d; the environment's stay\n", kWho,
                 rc);
  }
  // Whatever the lists say.
  off = zek->zek_attribute_set_enum(soc, ZEK_PROTOCOL_SSLV3, kSslv3Off);
  if (off != ZEK_OK) {
    *status = off;
    return LDAP_SSL_PARAM_ERROR;
  }
  if ((*status = ssl::setZekUserData(soc, nullptr, 1, ssl::kStartTlsConn, ssl::kClientEnv)) != ZEK_OK)
    return LDAP_SSL_PARAM_ERROR;
  return LDAP_SUCCESS;
}

// The handshake on lc; the caller holds lc's write lock and ld_lock. On
// failure the socket buffer is left without a secure layer.
int secure_connection(LDAP *ld, LDAPConn *lc) {
  Sockbuf *sb = &lc->lconn_sb;
  if (is_secure(lc)) return LDAP_SSL_ALREADY_INITIALIZED;
  // Bytes that came after the server's answer were sent in the clear: they
  // must never be taken for what the secure layer delivers.
  if (fber_sockbuf_buffered(sb) != 0 || (lc->lconn_table != nullptr &&
                                       __atomic_load_n(&lc->lconn_table->mt_partial, __ATOMIC_ACQUIRE) != nullptr)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - %s: the server sent more after agreeing; no handshake\n", kWho);
    return LDAP_SSL_HANDSHAKE_FAILED;
  }
  zek_handle env = nullptr;
  int rc = take_environment(ld, &env);
  if (rc != LDAP_SUCCESS) return rc;
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr) return LDAP_SSL_NOT_AVAILABLE;

  auto *holder = static_cast<LDAPSslHolder *>(std::calloc(1, sizeof(LDAPSslHolder)));
  if (holder == nullptr) return LDAP_NO_MEMORY;
  __atomic_store_n(&sb->sb_ssl_handle, static_cast<void *>(holder), __ATOMIC_RELEASE);
  zek_status status = zek->zek_secure_soc_open(env, &holder->sh_soc);
  if (status != ZEK_OK || holder->sh_soc == nullptr) {
    rc = LDAP_SSL_INITIALIZE_FAILED;
  } else if ((rc = prepare_socket(ld, lc, zek, holder->sh_soc, &status)) == LDAP_SUCCESS) {
    status = zek->zek_secure_soc_init(holder->sh_soc);
    if (status != ZEK_OK) {
      LDAP_TRACE(LDAP_DBG_ERROR, "Error - %s: zek_secure_soc_init() rc=%d %s\n", kWho, status, ssl::status_text(status));
      // The toolkit's own status says why (untrusted, expired, wrong host ...).
      ldap_set_ext_error_direct(ld, status);
      rc = LDAP_SSL_HANDSHAKE_FAILED;
    }
  }
  if (rc == LDAP_SUCCESS) {
    trace_negotiated(zek, holder->sh_soc);
    ssl::ZekUserData *record = nullptr;
    if (ssl::getZekUserData(holder->sh_soc, &record, &status) == 0) rc = LDAP_SSL_PARAM_ERROR;
    else ssl::enter_data_mode(record);
  }
  if (rc == LDAP_SUCCESS && ldap_ssl_sockbuf_attach(sb, holder) != 0) rc = LDAP_SSL_HANDSHAKE_FAILED;
  if (rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_ERROR, "In %s: rc: %d (%s) closing ssl session and freeing socket buffer resources.\n", kWho,
               rc, ssl::status_text(status));
    ssl_close_direct(sb);
  }
  return rc;
}

// Requests still waiting for their answers: RFC 4511 forbids StartTLS then,
// and a thread reading one would read the handshake's bytes.
bool requests_outstanding(LDAP *ld) {
  LDAPConn *lc = get_default_connection(ld);
  if (lc == nullptr || lc->lconn_table == nullptr) return false;
  LDAPMsgTable *t = lc->lconn_table;
  LDAP_MUTEX_GUARD(guard, &t->mt_lock);
  return guard.locked() && static_cast<int64_t>(t->mt_size) - t->mt_free > 0;
}

int upgrade(LDAP *ld) {
  LDAPConn *lc = get_default_connection(ld);
  if (lc == nullptr) return LDAP_ENCODING_ERROR;
  int rc;
  {
    // No request may go out while the connection changes its layer.
    LDAP_MUTEX_GUARD(write_guard, &lc->lconn_write_lock);
    if (!write_guard.locked()) return LDAP_COULD_NOT_LOCK;
    LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
    if (!guard.locked()) return LDAP_COULD_NOT_LOCK;
    rc = secure_connection(ld, lc);
  }
  if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) ldap_conn_mark_closed(lc);
  return rc;
}

}  // namespace
}  // namespace dz

extern "C" {

int ldap_start_tls_s_np(LDAP *ld, void * /*reserved*/) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_start_tls_s_np: ld(%p)\n", static_cast<void *>(ld));
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  // A session made with ldap_ssl_init is secure from its first byte.
  if (ld->ld_ssl_enabled || dz::is_secure(get_default_connection(ld))) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_start_tls_s_np: the connection is already secure\n");
    return dz::set_error(ld, LDAP_SSL_ALREADY_INITIALIZED);
  }
  if (dz::requests_outstanding(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_start_tls_s_np: requests are outstanding on the connection\n");
    return dz::set_error(ld, LDAP_OPERATIONS_ERROR);
  }
  struct timeval storage;
  const struct timeval *bound = nullptr;
  rc = dz::ext::session_wait_bound(ld, &storage, &bound);
  if (rc == LDAP_SUCCESS)
    rc = dz::ext::extended_s(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, bound, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) rc = dz::set_error(ld, dz::upgrade(ld));
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_start_tls_s_np: returning rc=%d\n", rc);
  return rc;
}

int ldap_stop_tls_s_np(LDAP *ld) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_stop_tls_s_np: ld(%p)\n", static_cast<void *>(ld));
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  LDAPConn *lc = get_default_connection(ld);
  if (lc != nullptr && dz::is_secure(lc)) {
    LDAP_MUTEX_GUARD(write_guard, &lc->lconn_write_lock);
    if (!write_guard.locked()) return dz::set_error(ld, LDAP_COULD_NOT_LOCK);
    dz::ssl_close_direct(&lc->lconn_sb);
    if (lc->lconn_sb.sb_ssl_handle != nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_stop_tls_s_np: the secure layer could not be closed\n");
      return dz::set_error(ld, LDAP_OTHER);
    }
    fber_sockbuf_set_io(&lc->lconn_sb, nullptr);
    // Nothing more goes out, in the clear least of all.
    ldap_conn_mark_closed(lc);
  }
  counted.end();
  rc = ldap_unbind(ld);
  LDAP_TRACE(LDAP_DBG_API, "ldap_stop_tls_s_np: returning rc=%d\n", rc);
  return rc;
}

}  // extern "C"
