// Session creation (ldap_init, ldap_open), connection records, session
// validation and the operation count that lets ldap_unbind wait.
#include "libldap/ldap_xlate.h"
#include "libldap/ldap_init.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "libdebug/debug.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_free.h"
#include "libldap/ldap_table.h"
#include "libldap/ldap_unbind.h"
#include "libldap/ldap_url.h"
#include "platform/env.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_init.cpp";
constexpr size_t kHostNameMax = 256;

std::atomic<int> g_sockets_started{0};

// Reaction to an invalid handle: -1 until the first one is seen.
std::atomic<int> g_invalid_handle_level{-1};

// Unset, empty, negative or non-numeric text gives 0, and "7x" gives 7. The cap keeps the cast to
// int in range, and no result is -1, which g_invalid_handle_level uses for "not read yet".
int invalid_level_from_env() {
  auto value = dz::platform::env_get("DIDIZUVO_HANDLE_INVALID_LEVEL");
  if (!value || value->empty()) return 0;
  long level = std::strtol(value->c_str(), nullptr, 10);
  if (level < 0) return 0;
  return level > 1000000 ? 1000000 : static_cast<int>(level);
}

// The eyecatcher fills its eight bytes without a terminator, so it is compared by length and not
// as a string. ld must not be null.
bool has_eyecatcher(const LDAP *ld) {
  return std::memcmp(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, LDAP_EYECATCHER_LEN) == 0;
}

// Copied instead of read through a cast pointer, because the address comes from a handle already
// found invalid and may not be aligned.
unsigned long first_word(const void *p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// NUVDIR tells the codeset library where its tables are; a session must
// find it set, so a missing one is taken from the installation.
void ensure_nuvdir() {
  // A value already in the environment wins. Without WEX_LDAP_HOME the literal text "undefined" is
  // stored.
  if (dz::platform::env_is_set("NUVDIR")) return;
  auto home = dz::platform::env_get("WEX_LDAP_HOME");
  dz::platform::env_set("NUVDIR", home ? home->c_str() : "undefined");
}

// Strips spaces only, not tabs. For "  a b " the first kept index is 2 and the last 4, so 3
// characters remain: "a b". A blank list returns early, as substr would throw for npos.
std::string trimmed(const char *hosts) {
  std::string text(hosts);
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The outer spaces are gone before the search, so "a " is one entry and "a b" is several.
bool holds_several_entries(const char *hosts) { return trimmed(hosts).find(' ') != std::string::npos; }

// The host list to create the session for: a URL host list resolved, the
// local host name when none is given. NULL on failure (traced).
char *resolve_host_list(const char *host, int *port) {
  if (host == nullptr) {
    // The buffer is zeroed and one byte longer than the size passed on, so the name is terminated
    // even when gethostname cuts it short.
    char name[kHostNameMax + 1] = {0};
    if (gethostname(name, kHostNameMax) != 0) {
      LDAP_TRACE(LDAP_DBG_API, "ldap_init: can't get hostname\n");
      LDAP_TRACE(LDAP_DBG_API, "ldap_init: failed to get hostname\n");
      return nullptr;
    }
    return ldap_strdup(name);
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_init: parsing the passing hostname\n");
  // A list of several entries is walked entry by entry, URLs among them.
  if (!dz::ldap::hostlist_holds_url(host) || holds_several_entries(host)) return ldap_strdup(host);
  std::string url = trimmed(host);
  dz::ldap::UrlHostList parsed;
  int rc = dz::ldap::hostlist_from_url(url.c_str(), parsed);
  if (rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_init: bad URL host list, rc=%d\n", rc);
    return nullptr;
  }
  // A URL without a port leaves the caller's port in place, so `ldap_init` may pass its default in
  // and read the final port back.
  if (parsed.port > 0) *port = parsed.port;
  // An ldaps URL keeps its scheme, so that the walk never connects it
  // without SSL.
  if (parsed.ssl && parsed.named) return ldap_strdup(url.c_str());
  return ldap_strdup(parsed.hosts.c_str());
}

// Creates the session's locks; on failure the handle keeps the ones made
// (ld_locks_made) so that freeing destroys exactly those.
bool make_session_locks(LDAP *ld) {
  struct Lock {
    dzpt_mutex_t *mutex;
    unsigned bit;
  };
  // ld_lock stays first in this table: discard_half_built takes its missing bit to mean that no
  // session lock was made.
  const Lock locks[] = {{&ld->ld_lock, LDAP_LOCK_LD},
                        {&ld->ld_conn_lock, LDAP_LOCK_CONN},
                        {&ld->ld_error_lock, LDAP_LOCK_ERROR}};
  for (const Lock &lock : locks) {
    int rc = LDAP_MUTEX_INIT(lock.mutex);
    if (rc != 0) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc,
                 kSourcePath, __LINE__);
      return false;
    }
    // Set only after the mutex exists. If the second mutex fails, ld_locks_made holds LDAP_LOCK_LD
    // alone.
    ld->ld_locks_made |= lock.bit;
  }
  int rc = LDAP_COND_INIT(&ld->ld_op_cond);
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "ldap_init: failed to initialize conditional variable, rc=%d - File %s line %d\n", rc,
               kSourcePath, __LINE__);
    return false;
  }
  ld->ld_locks_made |= LDAP_LOCK_OPCOND;
  rc = LDAP_MUTEX_INIT(&ld->ld_thread_lock);
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc,
               kSourcePath, __LINE__);
    return false;
  }
  ld->ld_locks_made |= LDAP_LOCK_THREAD;
  return true;
}

// Frees a handle whose set-up failed part way.
void discard_half_built(LDAP *ld) {
  // With ld_lock made, the handle goes the normal way through ldap_unbind. Without it there is no
  // session lock to work with, so the handle is freed directly.
  if (ld->ld_locks_made & LDAP_LOCK_LD)
    ldap_unbind(ld);
  else
    ldap_ld_free(ld);
}

}  // namespace

extern "C" {

/* ---- helpers ---- */

uint32_t ldap_thread_id(void) { return static_cast<uint32_t>(dzpt_self()); }

// Callers see only LDAP_SUCCESS or LDAP_COULD_NOT_LOCK; the thread layer's own error number goes
// no further than the trace.
int ldap_mutex_lock_at(dzpt_mutex_t *m, const char *file, int line) {
  int rc = dzpt_mutex_lock(m);
  return rc == 0 ? LDAP_SUCCESS : dz::ldap::ldap_mutex_lock_failed(rc, file, line);
}

// A failed unlock is only traced, and the caller carries on without learning of it.
void ldap_mutex_unlock_at(dzpt_mutex_t *m, const char *file, int line) {
  int rc = dzpt_mutex_unlock(m);
  if (rc != 0) dz::ldap::ldap_mutex_unlock_failed(rc, file, line);
}

// Unlike the lock call, this hands back the raw error number and traces only success. Reporting a
// failure is left to the caller.
int ldap_mutex_init_at(dzpt_mutex_t *m, const char *file, int line) {
  int rc = dzpt_mutex_init(m, nullptr);
  if (rc == 0) LDAP_TRACE(LDAP_DBG_MUTEX, "MUTEX %p %s %d\n", static_cast<void *>(m), file, line);
  return rc;
}

int ldap_cond_init_at(dzpt_cond_t *c, const char *file, int line) {
  int rc = dzpt_cond_init(c, nullptr);
  if (rc == 0) LDAP_TRACE(LDAP_DBG_MUTEX, "MUTEX %p %s %d\n", static_cast<void *>(c), file, line);
  return rc;
}

char *ldap_strdup(const char *s) { return s == nullptr ? nullptr : strdup(s); }

void ldap_sockets_start(void) { g_sockets_started.fetch_add(1); }
void ldap_sockets_stop(void) {
  int n = g_sockets_started.load();
  // A failed exchange reloads n, so the loop ends at 0 at the latest. With a count of 1 and two
  // threads stopping at once, one stores 0 and the other then sees 0 and leaves it alone.
  while (n > 0 && !g_sockets_started.compare_exchange_weak(n, n - 1)) {
  }
}
int ldap_sockets_active(void) { return g_sockets_started.load(); }

/* ---- connection records ---- */

LDAPConn *ldap_lc_init(const char *host, int port, int rows) {
  auto *lc = static_cast<LDAPConn *>(calloc(1, sizeof(LDAPConn)));
  if (lc == nullptr) return nullptr;
  // calloc left 0 here, which is a valid descriptor number; -1 marks a record without a socket.
  lc->lconn_sb.sb_sd = -1;
  lc->lconn_table = ldap_msg_table_init(rows);
  lc->lconn_host = ldap_strdup(host != nullptr ? host : "localhost");
  // Both allocations are checked together, so either one may be the missing one when the clean-up
  // runs.
  if (lc->lconn_table == nullptr || lc->lconn_host == nullptr) {
    ldap_msg_table_free(lc->lconn_table);
    free(lc->lconn_host);
    free(lc);
    return nullptr;
  }
  // The table keeps this address, so the record must not be moved or copied to another place
  // afterwards.
  lc->lconn_table->mt_conn = lc;
  lc->lconn_port = port;
  lc->lconn_closed = 0;

  dzpt_mutex_t *locks[] = {&lc->lconn_read_lock, &lc->lconn_write_lock, &lc->lconn_ctrl_lock};
  for (size_t i = 0; i < 3; i++) {
    int rc = LDAP_MUTEX_INIT(locks[i]);
    if (rc != 0) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_lc_init: failed to initialize mutex rc = %d - File %s line %d\n", rc,
                 kSourcePath, __LINE__);
      // Destroys just the mutexes made before the failing one: with i at 2, the read and write
      // locks.
      for (size_t j = 0; j < i; j++) dzpt_mutex_destroy(locks[j]);
      ldap_msg_table_free(lc->lconn_table);
      free(lc->lconn_host);
      free(lc);
      return nullptr;
    }
  }
  // lconn_ld and lconn_next are still null. The caller attaches the record to a session, as
  // ldap_init does.
  return lc;
}

/* ---- sessions ---- */

LDAP *ldap_init(const char *host, int port) {
  ldap_debug_init();
  ldap_xlate_register();
  LDAP_TRACE(LDAP_DBG_API, "ldap_init: defhost=%s, defport=%d\n", host ? host : "(null)", port);
  if (port < 0) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_init: bad port (%d)\n", port);
    return nullptr;
  }
  // Done before the host list is resolved, so that a URL without a port gets LDAP_PORT too, while
  // a port in the URL replaces it.
  if (port == 0) port = LDAP_PORT;
  ensure_nuvdir();

  char *hosts = resolve_host_list(host, &port);
  if (hosts == nullptr) return nullptr;
  if (hosts[0] == '\0') {
    LDAP_TRACE(LDAP_DBG_API, "ldap_init: invalid hostname (blank) is used\n");
    free(hosts);
    return nullptr;
  }

  auto *ld = static_cast<LDAP *>(calloc(1, sizeof(LDAP)));
  if (ld == nullptr) {
    free(hosts);
    return nullptr;
  }
  // Counted only once the handle exists, because ldap_ld_free takes the count back on the failure
  // paths below.
  ldap_sockets_start();
  // Must be in place before the first call of ldap_ld_free, which does nothing for a handle
  // without it.
  std::memcpy(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, LDAP_EYECATCHER_LEN);
  LDAP_TRACE(LDAP_DBG_API, "ldap_init: defhost(%s) defport(%d)\n", hosts, port);
  // The handle owns the string from here on, so the later failure paths do not free `hosts`
  // themselves.
  ld->ld_defhost = hosts;
  ld->ld_defport = port;

  ld->ld_defconn = ldap_lc_init(hosts, port, LDAP_DEFAULT_TABLE_ROWS);
  // No session lock has been made yet, so the handle is freed directly and not unbound.
  if (ld->ld_defconn == nullptr) {
    ldap_ld_free(ld);
    return nullptr;
  }
  ld->ld_defconn->lconn_ld = ld;
  // The default connection is also the first record of the server list. Both pointers name one
  // record, which must be freed only once.
  ld->ld_servers = ld->ld_defconn;

  if (!make_session_locks(ld)) {
    discard_half_built(ld);
    return nullptr;
  }
  ld->ld_unbinding = 0;
  ld->ld_version = LDAP_VERSION3;
  ld->ld_utf8 = 1;
  ld->ld_options |= LDAP_BITOPT_REFERRALS;
  ld->ld_refhoplimit = LDAP_DEFAULT_REFHOPLIMIT;
  return ld;
}

// Unlike ldap_init, this connects before it returns, so null can also mean that no host of the
// list could be reached.
LDAP *ldap_open(const char *host, int port) {
  ldap_debug_init();
  LDAP_TRACE(LDAP_DBG_API, "ldap_open: host=%s, port=%d\n", host ? host : "(null)", port);
  LDAP *ld = ldap_init(host, port);
  if (ld == nullptr) return nullptr;

  auto version = dz::platform::env_get("LDAP_VERSION");
  // Only the exact text "3" keeps version 3. An unset variable, "2" or "3.0" gives version 2,
  // replacing the default set by ldap_init.
  ld->ld_version = (version && *version == "3") ? LDAP_VERSION3 : LDAP_VERSION2;

  if (open_ldap_connection(ld, ld->ld_defconn) != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_open: open_default_connection failed");
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

}  // extern "C"

namespace {

// Counts the calling thread out; an unbind waiting for the count to drop
// is woken under ld_lock, so that the wake-up cannot fall between its
// count and its wait.
void leave_operation(LDAP *ld) {
  auto ops = dz::ldap::active_ops(ld);
  uint32_t n = ops.load();
  // Stops at 0, because a further decrement of the unsigned count would wrap to 4294967295 and
  // keep an unbind waiting.
  while (n > 0 && !ops.compare_exchange_weak(n, n - 1)) {
  }
  // Read after the count was lowered. Either the unbind sees the lower count, or this thread sees
  // the mark and wakes it. While no unbind is running, the lock is not taken at all.
  if (dz::ldap::unbinding_mark(ld).load() == 0) return;
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return;
  }
  // A session whose set-up failed part way may be unbound with ld_lock made but no condition, so
  // the bit is checked first.
  if (ld->ld_locks_made & LDAP_LOCK_OPCOND) dzpt_cond_broadcast(&ld->ld_op_cond);
}

// The bracket taken under ld_lock, for a thread whose lock of it fails.
int start_operation_locked(LDAP *ld) {
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  // The mark is checked before counting, so a refusal has nothing to undo. The path without the
  // lock counts first and has to count itself out again.
  if (dz::ldap::unbinding_mark(ld).load()) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_start_operation: unbind started\n");
    return LDAP_PARAM_ERROR;
  }
  dz::ldap::active_ops(ld).fetch_add(1);
  return LDAP_SUCCESS;
}

void end_operation_locked(LDAP *ld) {
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return;
  }
  // Released first, because leave_operation takes ld_lock itself when an unbind has started.
  guard.unlock();
  leave_operation(ld);
}

}  // namespace

extern "C" {

int ldap_validate_ld(LDAP *ld) {
  if (ld == nullptr) return 0;
  // Reads eight bytes at ld, so even an invalid handle has to point to readable memory.
  if (has_eyecatcher(ld)) return 1;
  LDAP_TRACE(LDAP_DBG_ERROR, "ERROR: ldap_ld_free:EYECATCHER INVALID ld(%p)  [%lX]\n", static_cast<void *>(ld),
             first_word(ld));
  int level = g_invalid_handle_level.load();
  if (level < 0) {
    int expected = -1;
    // Threads that meet their first invalid handle together may each read the environment, but
    // only one value is stored. The reload below makes them all act on that one.
    g_invalid_handle_level.compare_exchange_strong(expected, invalid_level_from_env());
    level = g_invalid_handle_level.load();
  }
  if (level > 0) abort();
  return 0;
}

int ldap_start_operation(LDAP *ld) {
  // Tests the eyecatcher directly instead of calling ldap_validate_ld, so a bad handle is refused
  // here without consulting the level that can end the process.
  if (ld == nullptr || !has_eyecatcher(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Invalid ld in ldap_start_operation\n");
    return LDAP_PARAM_ERROR;
  }
  // A lock that would fail is left to the locked form, which says so.
  if (!dz::pt::mutex_lockable_by_caller(&ld->ld_lock)) return start_operation_locked(ld);
  // Counting in has to come before the look at the mark. In the other order an unbind could set
  // the mark and find a count of 0 in between, and free the session under this call.
  dz::ldap::active_ops(ld).fetch_add(1);
  if (dz::ldap::unbinding_mark(ld).load() == 0) return LDAP_SUCCESS;
  // Takes back the count just added and wakes the unbind, which may already have seen this thread
  // as active.
  leave_operation(ld);
  LDAP_TRACE(LDAP_DBG_API, "ldap_start_operation: unbind started\n");
  return LDAP_PARAM_ERROR;
}

// Call once for each successful ldap_start_operation and not after a refused one, which would take
// away another thread's count.
void ldap_end_operation(LDAP *ld) {
  if (ld == nullptr || !has_eyecatcher(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Invalid ld in ldap_start_operation\n");
    return;
  }
  if (!dz::pt::mutex_lockable_by_caller(&ld->ld_lock)) {
    end_operation_locked(ld);
    return;
  }
  leave_operation(ld);
}

BerElement *ldap_alloc_ber(LDAP *ld, int for_reading) {
  BerElement *ber = for_reading ? fber_alloc_sized(0) : fber_alloc();
  if (ber == nullptr) {
    ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return nullptr;
  }
  // Taken only to copy the two settings, so that they belong together. It is released before the
  // element is changed.
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) {
    fber_free(ber);
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return nullptr;
  }
  ber_uint_t utf8 = static_cast<ber_uint_t>(ld->ld_utf8);
  ber_int_t version = ld->ld_version;
  guard.unlock();
  // A failure here is reported as LDAP_NO_MEMORY whatever the element library returned, and the
  // element is freed, so the caller has nothing to clean up.
  if (fber_set_session_copies(ber, utf8, version) != 0) {
    fber_free(ber);
    ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return nullptr;
  }
  return ber;
}

}  // extern "C"

namespace dz::ldap {

int ldap_mutex_lock_failed(int rc, const char *file, int line) {
  // The number shown is the code the lock call returned, not the thread's errno variable.
  LDAP_TRACE(LDAP_DBG_ERROR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n", file, line, rc);
  return LDAP_COULD_NOT_LOCK;
}

void ldap_mutex_unlock_failed(int rc, const char *file, int line) {
  LDAP_TRACE(LDAP_DBG_ERROR, "Error in pthread_mutex_unlock at File %s, Line %d, errno %d\n", file, line, rc);
}

}  // namespace dz::ldap
