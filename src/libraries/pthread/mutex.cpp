/* Mutexes and their attributes.
 *
 * The lock word: -1 free, 0 held, 1 held and a thread may be asleep on it.
 * A locker spins briefly, then marks the word contended and sleeps on it
 * (a futex) until an unlock wakes it; the woken thread competes for the
 * word again, so a running thread may take the mutex before it (no convoy
 * of sleepers handing it on). Ownership is by thread ID and is never
 * recursive. */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "pthread/exc_handling.h"
#include "pthread/pthread_layer.h"
#include "pthread/thread_record.h"

namespace {

constexpr int32_t kFree = -1;
constexpr int32_t kHeld = 0;
constexpr int32_t kContended = 1;
// About a microsecond or two of pauses: long enough for a short critical
// section on another processor to end, short enough that a thread whose
// holder was preempted soon sleeps instead of burning its time slice.
constexpr int kSpinLimit = 100;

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

// Sleeps while the word still reads `expected`; a wake-up, a signal or a
// changed word all return, and the caller looks again.
void futex_wait(int32_t *word, int32_t expected) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(int32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

bool try_take(dzpt_mutex_t *m) {
  int32_t expected = kFree;
  return counter(m).compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

// Spinning pays only when the holder can run at the same time. Reads
// first, so that spinners do not pull the line away from the holder.
bool spin_take(dzpt_mutex_t *m) {
  if (!dzpt::multiprocessor())
    return false;
  for (int i = 0; i < kSpinLimit; ++i) {
    if (counter(m).load(std::memory_order_relaxed) == kFree && try_take(m))
      return true;
    cpu_relax();
  }
  return false;
}

// Taken as contended: the unlock then wakes one sleeper, if any is left.
void sleep_take(dzpt_mutex_t *m) {
  while (counter(m).exchange(kContended, std::memory_order_acquire) != kFree)
    futex_wait(&m->lock_count, kContended);
}

// Out of line, so that the uncontended lock and unlock stay small enough
// to need no saved registers or stack frame.
[[gnu::noinline, gnu::cold]] void contended_take(dzpt_mutex_t *m) {
  if (!spin_take(m))
    sleep_take(m);
}

[[gnu::noinline, gnu::cold]] void wake_one_sleeper(dzpt_mutex_t *m) { futex_wake_one(&m->lock_count); }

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
  mutex->lock_count = kFree;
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
  if (counter(mutex).load(std::memory_order_acquire) != kFree)
    return EBUSY;
  std::atomic_ref<uint16_t>(mutex->kind).store(0, std::memory_order_relaxed);
  return 0;
}

int dzpt_mutex_lock(dzpt_mutex_t *mutex) { return dz::pt::mutex_lock_as(mutex, dzpt::current_id()); }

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

int dzpt_mutex_unlock(dzpt_mutex_t *mutex) { return dz::pt::mutex_unlock_as(mutex, dzpt::current_id()); }

}  // extern "C"

namespace dz::pt {

dzpt_t current_thread() { return dzpt::current_id(); }

int mutex_lock_as(dzpt_mutex_t *mutex, dzpt_t self) {
  if (!is_mutex(mutex))
    return EINVAL;
  if (owner(mutex).load(std::memory_order_relaxed) == self)
    return EDEADLK;
  if (!try_take(mutex))
    contended_take(mutex);
  become_owner(mutex, self);
  return 0;
}

// Only self ever stores self as the owner, so a relaxed read is exact.
bool mutex_lockable_by_caller(dzpt_mutex_t *mutex) {
  if (!is_mutex(mutex))
    return false;
  // Only the owner itself can see its own ID here, so any other value means
  // another thread holds it, or nobody.
  dzpt_t held_by = owner(mutex).load(std::memory_order_relaxed);
  return held_by == 0 || held_by != current_thread();
}

int mutex_unlock_as(dzpt_mutex_t *mutex, dzpt_t self) {
  if (!is_mutex(mutex))
    return EINVAL;
  if (owner(mutex).load(std::memory_order_relaxed) != self)
    return EPERM;
  if (--mutex->nesting != 0)
    return 0;
  owner(mutex).store(0, std::memory_order_relaxed);
  if (counter(mutex).exchange(kFree, std::memory_order_release) == kContended)
    wake_one_sleeper(mutex);
  return 0;
}

}  // namespace dz::pt
