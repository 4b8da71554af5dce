// The secure I/O table and the published toolkit entry points it calls.
// The statuses of the toolkit map onto the stream I/O's steps exactly as a
// plain socket's errors do, so the stream I/O above never asks which kind
// of connection it drives.
#include "libldap/ldap_ssl_io.h"

#include <atomic>
#include <cerrno>
#include <climits>

#include "liblber/fber_io.h"
#include "libdebug/debug.h"
#include "libldap/ldap_connect.h"

namespace {

std::atomic<const LDAPZekEntryPoints *> g_zek_entry_points{nullptr};

zek_handle toolkit_socket(const Sockbuf *sb) {
  void *holder = __atomic_load_n(&const_cast<Sockbuf *>(sb)->sb_ssl_handle, __ATOMIC_ACQUIRE);
  return holder != nullptr ? static_cast<LDAPSslHolder *>(holder)->sh_soc : nullptr;
}

FBerStep read_secure(Sockbuf *sb, char *dst, size_t n, size_t *got) {
  *got = 0;
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr || zek->zek_secure_soc_read == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - fber_socket_read_nb: zek_secure_soc_read() rc=%d %s\n", -1,
               "toolkit not loaded");
    return FBER_STEP_FAILED;
  }
  int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  int count = 0;
  zek_status rc = zek->zek_secure_soc_read(toolkit_socket(sb), dst, want, &count);
  if (count > 0 && count <= want) *got = static_cast<size_t>(count);
  if (rc == ZEK_WOULD_BLOCK) return *got > 0 ? FBER_STEP_MORE : FBER_STEP_WOULD_BLOCK;
  if (rc == ZEK_ERR_SOCKET_CLOSED) return FBER_STEP_FAILED;
  if (rc != ZEK_OK) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - fber_socket_read_nb: zek_secure_soc_read() rc=%d %s\n", rc,
               ldap_zek_strerror(rc));
    return FBER_STEP_FAILED;
  }
  return *got > 0 ? FBER_STEP_MORE : FBER_STEP_EOF;
}

// No 64 KiB cap here: the toolkit cuts records itself.
long write_secure(Sockbuf *sb, const char *bytes, long count) {
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr || zek->zek_secure_soc_write == nullptr) return -1;
  int want = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  int written = 0;
  zek_status rc = zek->zek_secure_soc_write(toolkit_socket(sb), bytes, want, &written);
  if (rc == ZEK_OK) return (written >= 0 && written <= want) ? written : -1;
  LDAP_TRACE(LDAP_DBG_ERROR, "BerWrite() zek_secure_soc_write() rc=%d %s\n", rc, ldap_zek_strerror(rc));
  return rc == ZEK_WOULD_BLOCK ? FBER_WRITE_WOULDBLOCK : -1;
}

// Decrypted bytes the toolkit already holds are readable although the
// socket itself may have nothing more to give.
size_t pending_secure(Sockbuf *sb) {
  size_t buffered = fber_sockbuf_buffered(sb);
  if (buffered > 0) return buffered;
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek == nullptr || zek->zek_secure_soc_read == nullptr) return 0;
  int waiting = -1;
  zek_status rc = zek->zek_secure_soc_read(toolkit_socket(sb), nullptr, 1, &waiting);
  LDAP_TRACE(LDAP_DBG_API, "fber_select: nLengthRead = %d, rc = %d, errno=%d\n", waiting, rc, errno);
  return waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

void close_secure(Sockbuf *sb) {
  dz::ssl_close_direct(sb);
  __atomic_store_n(&sb->sb_ssl_handle, nullptr, __ATOMIC_RELEASE);
  fber_sockbuf_set_io(sb, nullptr);
}

}  // namespace

extern "C" {

const FBerSockbufIO ldap_ssl_sockbuf_io = {read_secure, write_secure, pending_secure, close_secure, 1};

int ldap_ssl_sockbuf_attach(Sockbuf *sb, LDAPSslHolder *holder) {
  if (sb == nullptr || holder == nullptr || fber_sockbuf_buffered(sb) > 0) return -1;
  __atomic_store_n(&sb->sb_ssl_handle, static_cast<void *>(holder), __ATOMIC_RELEASE);
  return fber_sockbuf_set_io(sb, &ldap_ssl_sockbuf_io);
}

/* ---- toolkit entry points ---- */

const LDAPZekEntryPoints *ldap_zek_entry_points(void) {
  return g_zek_entry_points.load(std::memory_order_acquire);
}

void ldap_zek_set_entry_points(const LDAPZekEntryPoints *table) {
  g_zek_entry_points.store(table, std::memory_order_release);
}

const char *ldap_zek_strerror(zek_status status) {
  const LDAPZekEntryPoints *zek = ldap_zek_entry_points();
  if (zek != nullptr && zek->zek_strerror != nullptr) {
    const char *text = zek->zek_strerror(status);
    if (text != nullptr) return text;
  }
  return "unknown";
}

}  // extern "C"
