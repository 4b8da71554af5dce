// Freeing sessions and connection records.
#include "libldap/ldap_free.h"

#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_conn_walk.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_pblock.h"
#include "libldap/ldap_table.h"

namespace {

// Tears down connection records and whole sessions. ldap_ld_free marks the handle dead, lets the
// current connection's plugin close, and frees the connections. The session's own strings,
// credentials and controls follow, then its locks and per-thread records, and last the structure
// itself. The order matters because earlier steps still use what later ones release.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_free.cpp";

// A failure is only traced and teardown goes on. The line comes from the caller, so the trace
// shows which lock failed.
void destroy_mutex(dzpt_mutex_t *m, int line) {
  int rc = dzpt_mutex_destroy(m);
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n",
               kSourcePath, line, rc);
}

// Destroys only the locks whose bit is set, so a session on which just some were made can be freed
// too.
void destroy_session_locks(LDAP *ld) {
  if (ld->ld_locks_made & LDAP_LOCK_LD) destroy_mutex(&ld->ld_lock, __LINE__);
  if (ld->ld_locks_made & LDAP_LOCK_CONN) destroy_mutex(&ld->ld_conn_lock, __LINE__);
  if (ld->ld_locks_made & LDAP_LOCK_ERROR) destroy_mutex(&ld->ld_error_lock, __LINE__);
  if (ld->ld_locks_made & LDAP_LOCK_OPCOND) {
    int rc = dzpt_cond_destroy(&ld->ld_op_cond);
    if (rc != 0)
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n",
                 kSourcePath, __LINE__, rc);
  }
  if (ld->ld_locks_made & LDAP_LOCK_THREAD) destroy_mutex(&ld->ld_thread_lock, __LINE__);
  ld->ld_locks_made = 0;
}

void free_thread_conns(LDAP *ld) {
  LDAPThreadConn *tc = ld->ld_thread_conns;
  while (tc != nullptr) {
    // Read before the free, since the record cannot be touched afterwards.
    LDAPThreadConn *next = tc->tc_next;
    free(tc);
    tc = next;
  }
  ld->ld_thread_conns = nullptr;
}

}  // namespace

extern "C" {

// Does not unlink the record; the caller must make sure that no list or session pointer still
// leads to it.
void ldap_free_connection(LDAPConn *lc) {
  if (lc == nullptr) return;
  free(lc->lconn_host);
  free(lc->lconn_peer_host);
  // The connection is closed while its locks and message table still exist; both go further down.
  if (lc->lconn_connected) ldap_close_connection_io(lc);
  ldap_pblock_free(lc->lconn_pblock);
  ldap_msg_table_free(lc->lconn_table);
  ldap_control_free(lc->lconn_bind_ctrls);
  destroy_mutex(&lc->lconn_read_lock, __LINE__);
  destroy_mutex(&lc->lconn_write_lock, __LINE__);
  destroy_mutex(&lc->lconn_ctrl_lock, __LINE__);
  std::memset(lc, 0, sizeof *lc);
  free(lc);
}

void ldap_free_connections(LDAPConn *lc) {
  while (lc != nullptr) {
    LDAPConn *next = lc->lconn_next;
    ldap_free_connection(lc);
    lc = next;
  }
}

void ldap_ld_free(LDAP *ld) {
  if (ld == nullptr || std::memcmp(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, LDAP_EYECATCHER_LEN) != 0)
    return;
  std::memcpy(ld->ld_eyecatcher, LDAP_DEAD_EYECATCHER, 7);

  LDAPConn *current = get_default_connection(ld);
  if (current != nullptr && current->lconn_pblock != nullptr) {
    // Must run before the connections are freed, because that also frees the parameter block
    // passed to the plugin.
    if (LDAPPluginFn close_fn = ldap_pblock_close_fn(current->lconn_pblock)) close_fn(current->lconn_pblock);
  }

  ldap_free_connections(ld->ld_servers);
  ld->ld_servers = nullptr;
  // The default connection is cleared together with the list, so the steps below find no pointer
  // to a freed record.
  ld->ld_defconn = nullptr;
  ldap_sockets_stop();

  free(ld->ld_sasl_mech);
  ber_free_berval(ld->ld_sasl_cred);
  ldap_control_free(ld->ld_sctrls);
  ldap_control_free(ld->ld_cctrls);
  if (ld->ld_ssl_env_ref != nullptr) ldap_ssl_env_release(ld->ld_ssl_env_ref);
  free(ld->ld_ssl_cipher);
  free(ld->ld_ssl_cipher_ex);
  free(ld->ld_ssl_protocol);
  free(ld->ssl_cert_label);
  free(ld->ld_defhost);
  free(ld->ld_conn_timeout);
  ldap_conn_walk_free(ld->ld_last_walk);

  destroy_session_locks(ld);
  ldap_free_thread_errors(ld);
  free_thread_conns(ld);
  free(ld);
}

// Lets callers release strings with the library's own allocator, such as the response name from an
// extended operation. Null is allowed, as with free.
void ldap_memfree(void *p) { free(p); }

}  // extern "C"
