// The trace facility's own recursive lock, with its failure reports.
#include "libdebug/lock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug_internal.h"

namespace {

// These texts cannot go through the trace call: it needs the very lock
// that failed. They go straight to the trace stream instead.
__attribute__((format(printf, 1, 2))) void report(const char *format, ...) {
  char text[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  dz::debug::write_unlocked(text);
}

}  // namespace

extern "C" {

int ldap_mutex_create(pthread_mutex_t *mutex) {
  if (mutex == nullptr) return EINVAL;
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int ldap_mutex_lock(pthread_mutex_t *mutex) {
  int rc = mutex != nullptr ? pthread_mutex_lock(mutex) : EINVAL;
  if (rc == EOWNERDEAD) {
    // The last owner died holding it; what it guarded is only a stream
    // position, so the lock is simply taken over.
    rc = pthread_mutex_consistent(mutex);
  }
  if (rc == 0) return LDAP_SUCCESS;
  report("ldap_mutex_lock: Error on WaitForSingleObject, errno = %d\n", rc);
  return LDAP_LOCAL_ERROR;
}

int ldap_mutex_unlock(pthread_mutex_t *mutex) {
  int rc = mutex != nullptr ? pthread_mutex_unlock(mutex) : EINVAL;
  if (rc == 0) return LDAP_SUCCESS;
  report("ldap_mutex_unlock: Error on ReleaseMutex, errno = %d\n", rc);
  return LDAP_LOCAL_ERROR;
}

}  // extern "C"
