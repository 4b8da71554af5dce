/* Mutexes and their attributes.
 *
 * The lock word counts: -1 free, 0 held, n > 0 held with n threads waiting.
 * A locker that finds it held waits for a permit on the mutex's own
 * semaphore word; the unlocker hands out one permit per departure while
 * waiters remain. Ownership is by thread ID and is never recursive. */
#include <sched.h>

#include <atomic>

#include "pthread/exc_handling.h"
#include "pthread/pthread_layer.h"
#include "pthread/thread_record.h"

namespace {

constexpr int kSpinPasses = 5;
constexpr int kSpinTries = 32;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

bool is_mutex(dzpt_mutex_t *m) {
  return m && std::atomic_ref<uint16_t>(m->kind).load(std::memory_order_relaxed) == DZPT_KIND_MUTEX;
}

bool is_mutexattr(const dzpt_mutexattr_t *a) { return a && a->kind == DZPT_KIND_MUTEXATTR; }

std::atomic_ref<int32_t> counter(dzpt_mutex_t *m) { return std::atomic_ref<int32_t>(m->lock_count); }
std::atomic_ref<dzpt_t> owner(dzpt_mutex_t *m) { return std::atomic_ref<dzpt_t>(m->owner); }

void sem_post(dzpt_mutex_t *m) {
  std::atomic_ref<uint32_t> s(m->sem);
  s.fetch_add(1, std::memory_order_release);
  s.notify_one();
}

void sem_wait(dzpt_mutex_t *m) {
  std::atomic_ref<uint32_t> s(m->sem);
  uint32_t v = s.load(std::memory_order_relaxed);
  for (;;) {
    if (v == 0) {
      s.wait(0, std::memory_order_relaxed);
      v = s.load(std::memory_order_relaxed);
    } else if (s.compare_exchange_weak(v, v - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
  }
}

bool try_take(dzpt_mutex_t *m) {
  int32_t expected = -1;
  return counter(m).compare_exchange_strong(expected, 0, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

// Spinning pays only when the holder can run at the same time.
bool spin_take(dzpt_mutex_t *m) {
  if (!dzpt::multiprocessor())
    return false;
  for (int pass = 0; pass < kSpinPasses; ++pass) {
    for (int i = 0; i < kSpinTries; ++i) {
      if (try_take(m))
        return true;
      cpu_relax();
    }
    sched_yield();
    if (try_take(m))
      return true;
  }
  return false;
}

void become_owner(dzpt_mutex_t *m, dzpt_t self) {
  owner(m).store(self, std::memory_order_relaxed);
  m->nesting = 1;
}

}  // namespace

extern "C" {

int dzpt_mutexattr_init(dzpt_mutexattr_t *attr) {
  if (!attr)
    return EINVAL;
  attr->kind = DZPT_KIND_MUTEXATTR;
  attr->reserved = 0;
  attr->pshared = DZPT_PROCESS_PRIVATE;
  attr->type = DZPT_MUTEX_DEFAULT;
  return 0;
}

int dzpt_mutexattr_destroy(dzpt_mutexattr_t *attr) {
  if (!is_mutexattr(attr))
    return EINVAL;
  attr->kind = 0;
  return 0;
}

int dzpt_mutexattr_settype(dzpt_mutexattr_t *attr, int type) {
  if (!is_mutexattr(attr) || type < DZPT_MUTEX_NORMAL || type > DZPT_MUTEX_ERRORCHECK)
    return EINVAL;
  attr->type = type;
  return 0;
}

int dzpt_mutexattr_gettype(const dzpt_mutexattr_t *attr, int *type) {
  if (!is_mutexattr(attr) || !type)
    return EINVAL;
  *type = attr->type;
  return 0;
}

int dzpt_mutexattr_setpshared(dzpt_mutexattr_t *attr, int pshared) {
  if (!is_mutexattr(attr) || (pshared != DZPT_PROCESS_PRIVATE && pshared != DZPT_PROCESS_SHARED))
    return EINVAL;
  attr->pshared = pshared;
  return 0;
}

int dzpt_mutexattr_getpshared(const dzpt_mutexattr_t *attr, int *pshared) {
  if (!is_mutexattr(attr) || !pshared)
    return EINVAL;
  *pshared = attr->pshared;
  return 0;
}

int dzpt_mutex_init(dzpt_mutex_t *mutex, const dzpt_mutexattr_t *attr) {
  if (!mutex)
    return EINVAL;
  int type = DZPT_MUTEX_DEFAULT;
  if (attr) {
    if (attr->kind != DZPT_KIND_MUTEXATTR)
      return EINVAL;
    if (attr->pshared != DZPT_PROCESS_PRIVATE)
      return ENOSYS;
    if (attr->type < DZPT_MUTEX_NORMAL || attr->type > DZPT_MUTEX_ERRORCHECK)
      return EINVAL;
    type = attr->type;
  }
  mutex->type = static_cast<uint16_t>(type);
  mutex->lock_count = -1;
  mutex->owner = 0;
  mutex->nesting = 0;
  mutex->sem = 0;
  std::atomic_ref<uint16_t>(mutex->kind).store(DZPT_KIND_MUTEX, std::memory_order_release);
  return 0;
}

int dzpt_mutex_destroy(dzpt_mutex_t *mutex) {
  if (!is_mutex(mutex))
    return EINVAL;
  // A held mutex may have waiters that would then sleep forever.
  if (counter(mutex).load(std::memory_order_acquire) != -1)
    return EBUSY;
  std::atomic_ref<uint16_t>(mutex->kind).store(0, std::memory_order_relaxed);
  return 0;
}

int dzpt_mutex_lock(dzpt_mutex_t *mutex) {
  if (!is_mutex(mutex))
    return EINVAL;
  dzpt_t self = dzpt::current_id();
  if (owner(mutex).load(std::memory_order_relaxed) == self)
    return EDEADLK;
  if (!spin_take(mutex)) {
    int32_t before = counter(mutex).fetch_add(1, std::memory_order_acq_rel);
    if (before != -1)
      sem_wait(mutex);
  }
  become_owner(mutex, self);
  return 0;
}

int dzpt_mutex_trylock(dzpt_mutex_t *mutex) {
  if (!is_mutex(mutex))
    return EINVAL;
  dzpt_t self = dzpt::current_id();
  if (owner(mutex).load(std::memory_order_relaxed) == self)
    return EDEADLK;
  if (!try_take(mutex))
    return EBUSY;
  become_owner(mutex, self);
  return 0;
}

int dzpt_mutex_unlock(dzpt_mutex_t *mutex) {
  if (!is_mutex(mutex))
    return EINVAL;
  if (owner(mutex).load(std::memory_order_relaxed) != dzpt::current_id())
    return EPERM;
  if (--mutex->nesting != 0)
    return 0;
  owner(mutex).store(0, std::memory_order_relaxed);
  int32_t waiting = counter(mutex).fetch_sub(1, std::memory_order_release) - 1;
  if (waiting >= 0) {
    sem_post(mutex);
    if (!dzpt::multiprocessor())
      sched_yield();
  }
  return 0;
}

}  // extern "C"
