/* Thread primitives of the library: mutexes, condition variables,
 * once-controls, thread-specific keys and threads, in a POSIX-like form
 * under the dzpt_ prefix so that they never clash with the system's
 * pthread names.
 *
 * Every operation returns 0 or an errno value (EINVAL, EDEADLK, EBUSY, ...);
 * no exception leaves the layer except the unwinding by which dzpt_exit and
 * cancellation end a thread. Objects begin with a 16-bit kind tag that every
 * operation tests, so a zeroed, destroyed or foreign object gives EINVAL
 * instead of undefined behaviour. The fields below are private to the
 * layer: they are spelt out only so that objects can live in static storage
 * and be set up with the initialisers. */
#ifndef DZ_PTHREAD_PTHREAD_LAYER_H
#define DZ_PTHREAD_PTHREAD_LAYER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kind tags. */
#define DZPT_KIND_ATTR      66
#define DZPT_KIND_MUTEXATTR 67
#define DZPT_KIND_MUTEX     68
#define DZPT_KIND_COND      69
#define DZPT_KIND_ONCE      70

/* Thread ID: the kernel thread ID (as gettid() reports it), never 0. */
typedef int32_t dzpt_t;

/* Mutex types. Every type behaves as an error-checking mutex: a second lock
 * by the owner gives EDEADLK, whatever the type says. */
#define DZPT_MUTEX_NORMAL     0
#define DZPT_MUTEX_RECURSIVE  1
#define DZPT_MUTEX_ERRORCHECK 2
#define DZPT_MUTEX_DEFAULT    DZPT_MUTEX_NORMAL

/* Process-shared setting of mutex and condition attributes; only private
 * objects are supported (shared ones give ENOSYS at init). */
#define DZPT_PROCESS_PRIVATE 0
#define DZPT_PROCESS_SHARED  1

/* Thread attributes. */
#define DZPT_CREATE_JOINABLE 0
#define DZPT_CREATE_DETACHED 1
#define DZPT_INHERIT_SCHED   0
#define DZPT_EXPLICIT_SCHED  1

/* Exit value of a thread that was cancelled. */
#define DZPT_CANCELED ((void *)(intptr_t)-1)

typedef struct dzpt_attr {
  uint16_t kind;        /* DZPT_KIND_ATTR */
  uint16_t detachstate; /* DZPT_CREATE_JOINABLE or DZPT_CREATE_DETACHED */
  int32_t inheritsched; /* DZPT_INHERIT_SCHED or DZPT_EXPLICIT_SCHED */
  int32_t priority;     /* used with DZPT_EXPLICIT_SCHED */
  size_t stacksize;     /* 0: the system's default */
} dzpt_attr_t;

typedef struct dzpt_mutexattr {
  uint16_t kind; /* DZPT_KIND_MUTEXATTR */
  uint16_t reserved;
  int32_t pshared;
  int32_t type;
} dzpt_mutexattr_t;

typedef struct dzpt_mutex {
  uint16_t kind; /* DZPT_KIND_MUTEX */
  uint16_t type;
  int32_t lock_count; /* -1 free, 0 held, 1 held with threads perhaps asleep */
  dzpt_t owner;       /* 0 when free */
  uint32_t nesting;
  uint32_t sem; /* unused, 0 */
} dzpt_mutex_t;

typedef struct dzpt_condattr {
  int32_t pshared; /* must stay DZPT_PROCESS_PRIVATE */
} dzpt_condattr_t;

typedef struct dzpt_cond {
  uint16_t kind; /* DZPT_KIND_COND */
  uint16_t reserved;
  uint32_t guard; /* short lock over the waiter queue */
  void *head;     /* first-in-first-out queue of waiting threads */
  void *tail;
} dzpt_cond_t;

typedef struct dzpt_once_state {
  uint16_t kind; /* DZPT_KIND_ONCE */
  uint16_t reserved;
  uint32_t done;
  uint32_t in_progress;
  dzpt_t runner; /* thread running the routine, 0 when none */
} dzpt_once_t;

typedef unsigned int dzpt_key_t;

#define DZPT_MUTEX_INITIALIZER { DZPT_KIND_MUTEX, DZPT_MUTEX_DEFAULT, -1, 0, 0, 0 }
#define DZPT_COND_INITIALIZER  { DZPT_KIND_COND, 0, 0, NULL, NULL }
#define DZPT_ONCE_INIT         { DZPT_KIND_ONCE, 0, 0, 0, 0 }

/* Mutex attributes. */
int dzpt_mutexattr_init(dzpt_mutexattr_t *attr);
int dzpt_mutexattr_destroy(dzpt_mutexattr_t *attr);
int dzpt_mutexattr_settype(dzpt_mutexattr_t *attr, int type);
int dzpt_mutexattr_gettype(const dzpt_mutexattr_t *attr, int *type);
int dzpt_mutexattr_setpshared(dzpt_mutexattr_t *attr, int pshared);
int dzpt_mutexattr_getpshared(const dzpt_mutexattr_t *attr, int *pshared);

/* Mutexes. Never recursive; lock and unlock are no cancellation points. */
int dzpt_mutex_init(dzpt_mutex_t *mutex, const dzpt_mutexattr_t *attr);
int dzpt_mutex_destroy(dzpt_mutex_t *mutex);
int dzpt_mutex_lock(dzpt_mutex_t *mutex);
int dzpt_mutex_trylock(dzpt_mutex_t *mutex);
int dzpt_mutex_unlock(dzpt_mutex_t *mutex);

/* Condition attributes and condition variables. Waiters are woken in the
 * order they started to wait. The timed wait takes an absolute
 * CLOCK_REALTIME time and gives EAGAIN when that time passes first. */
int dzpt_condattr_init(dzpt_condattr_t *attr);
int dzpt_condattr_destroy(dzpt_condattr_t *attr);
int dzpt_condattr_setpshared(dzpt_condattr_t *attr, int pshared);
int dzpt_condattr_getpshared(const dzpt_condattr_t *attr, int *pshared);
int dzpt_cond_init(dzpt_cond_t *cond, const dzpt_condattr_t *attr);
int dzpt_cond_destroy(dzpt_cond_t *cond);
int dzpt_cond_signal(dzpt_cond_t *cond);
int dzpt_cond_broadcast(dzpt_cond_t *cond);
int dzpt_cond_wait(dzpt_cond_t *cond, dzpt_mutex_t *mutex);
int dzpt_cond_timedwait(dzpt_cond_t *cond, dzpt_mutex_t *mutex, const struct timespec *abstime);

/* Runs routine once in the process; every caller returns after it ended. */
int dzpt_once(dzpt_once_t *once, void (*routine)(void));

/* Thread-specific keys; a key's destructor runs at the end of each thread
 * that holds a non-null value for it. */
int dzpt_key_create(dzpt_key_t *key, void (*destructor)(void *));
int dzpt_key_delete(dzpt_key_t key);
int dzpt_setspecific(dzpt_key_t key, const void *value);
int dzpt_getspecific(dzpt_key_t key, void **value);

/* Thread attributes. */
int dzpt_attr_init(dzpt_attr_t *attr);
int dzpt_attr_destroy(dzpt_attr_t *attr);
int dzpt_attr_setdetachstate(dzpt_attr_t *attr, int state);
int dzpt_attr_getdetachstate(const dzpt_attr_t *attr, int *state);
int dzpt_attr_setstacksize(dzpt_attr_t *attr, size_t size);
int dzpt_attr_getstacksize(const dzpt_attr_t *attr, size_t *size);
int dzpt_attr_setinheritsched(dzpt_attr_t *attr, int inherit);
int dzpt_attr_getinheritsched(const dzpt_attr_t *attr, int *inherit);
int dzpt_attr_setprio(dzpt_attr_t *attr, int priority);
int dzpt_attr_getprio(const dzpt_attr_t *attr, int *priority);

/* Threads. The condition waits, join, delay and testcancel are the
 * cancellation points: a pending cancel ends the thread there with exit
 * value DZPT_CANCELED. */
int dzpt_create(dzpt_t *thread, const dzpt_attr_t *attr, void *(*routine)(void *), void *arg);
int dzpt_join(dzpt_t thread, void **value);
int dzpt_detach(dzpt_t thread);
void dzpt_exit(void *value) __attribute__((noreturn));
int dzpt_cancel(dzpt_t thread);
void dzpt_testcancel(void);
int dzpt_delay(const struct timespec *interval);
dzpt_t dzpt_self(void);
int dzpt_equal(dzpt_t a, dzpt_t b);

/* Scheduling priority of a thread within its current policy, as far as the
 * system lets this process change it. */
int dzpt_getprio(dzpt_t thread, int *priority);
int dzpt_setprio(dzpt_t thread, int priority);

#ifdef __cplusplus
}

namespace dz::pt {
/* The calling thread's ID, as dzpt_self gives it, without making the thread
 * a record: for callers that lock and unlock the same mutex and need the ID
 * only once for both. */
dzpt_t current_thread();
/* dzpt_mutex_lock and dzpt_mutex_unlock for a caller that is thread `self`
 * (from current_thread); the same results and errors. */
int mutex_lock_as(dzpt_mutex_t *mutex, dzpt_t self);
int mutex_unlock_as(dzpt_mutex_t *mutex, dzpt_t self);
/* False when dzpt_mutex_lock by the calling thread would fail at once: not
 * a mutex, or one the caller holds already. A mutex nobody holds is answered
 * without looking the thread up (operations ask this on every call). */
bool mutex_lockable_by_caller(dzpt_mutex_t *mutex);
}  // namespace dz::pt
#endif

#endif
