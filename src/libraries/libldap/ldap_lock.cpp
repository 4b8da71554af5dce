/* The library's four process-wide mutexes, created together through one
 * once-control the first time any of them is needed. */
#include "libldap/ldap_lock.h"

#include <atomic>
#include <cstdint>

#include "libdebug/debug.h"
#include "pthread/pthread_layer.h"

namespace {

// Traced in place of __FILE__, which would carry the build machine's path.
constexpr const char *kSourcePath = "src/libraries/libldap/ldap_lock";

dzpt_once_t g_mutex_once = DZPT_ONCE_INIT;
std::atomic<int32_t> g_mutexes_created{0};

// Zeroed until created: a lock that was never created then fails with
// EINVAL instead of working on garbage.
dzpt_mutex_t g_plugin_mutex;
dzpt_mutex_t g_global_mutex;
dzpt_mutex_t g_ssl_mutex;
dzpt_mutex_t g_xlate_mutex;

bool create_mutex(dzpt_mutex_t *m, int line) {
  LDAP_TRACE(LDAP_DBG_MUTEX, "MUTEX %p %s %d\n", static_cast<void *>(m), kSourcePath, line);
  int rc = dzpt_mutex_init(m, nullptr);
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR,
               "ldap_init_all_mutex_once: pthread_mutex_init failed at File %s, Line %d, errno %d\n",
               kSourcePath, line, rc);
  return rc == 0;
}

void lock(dzpt_mutex_t *m, int line) {
  if (g_mutexes_created.load(std::memory_order_acquire) == 0)
    ldap_ensure_mutexes();
  int rc = dzpt_mutex_lock(m);
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n",
               kSourcePath, line, rc);
}

void unlock(dzpt_mutex_t *m, int line) {
  int rc = dzpt_mutex_unlock(m);
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "Error in pthread_mutex_unlock at File %s, Line %d, errno %d\n",
               kSourcePath, line, rc);
}

}  // namespace

extern "C" {

void ldap_init_all_mutex_once(void) {
  // In creation order; the first failure leaves the rest uncreated.
  if (!create_mutex(&g_plugin_mutex, __LINE__))
    return;
  if (!create_mutex(&g_global_mutex, __LINE__))
    return;
  if (!create_mutex(&g_ssl_mutex, __LINE__))
    return;
  create_mutex(&g_xlate_mutex, __LINE__);
}

void ldap_ensure_mutexes(void) {
  dzpt_once(&g_mutex_once, ldap_init_all_mutex_once);
  g_mutexes_created.store(1, std::memory_order_release);
}

void ldap_lock_plugin(void) { lock(&g_plugin_mutex, __LINE__); }
void ldap_unlock_plugin(void) { unlock(&g_plugin_mutex, __LINE__); }
void ldap_lock_global(void) { lock(&g_global_mutex, __LINE__); }
void ldap_unlock_global(void) { unlock(&g_global_mutex, __LINE__); }
void ldap_lock_ssl(void) { lock(&g_ssl_mutex, __LINE__); }
void ldap_unlock_ssl(void) { unlock(&g_ssl_mutex, __LINE__); }
void ldap_lock_xlate(void) { lock(&g_xlate_mutex, __LINE__); }
void ldap_unlock_xlate(void) { unlock(&g_xlate_mutex, __LINE__); }

}  // extern "C"
