/* The trace facility's own lock: a recursive mutex taken around every trace
 * line and dump. The library's other global locks live with the thread layer. */
#ifndef DZ_LIBDEBUG_LOCK_H
#define DZ_LIBDEBUG_LOCK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a recursive mutex that is taken over (not left locked for ever)
 * when its owner thread dies holding it. Returns 0 or an errno value. */
int ldap_mutex_create(pthread_mutex_t *mutex);

/* 0 once the caller holds the mutex (again, if it already did), else 82. */
int ldap_mutex_lock(pthread_mutex_t *mutex);
/* 0, or 82 when the caller does not hold the mutex. */
int ldap_mutex_unlock(pthread_mutex_t *mutex);

#ifdef __cplusplus
}
#endif

#endif
