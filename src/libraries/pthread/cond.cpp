/* Condition variables: a first-in-first-out queue of waiting threads'
 * records under the variable's guard word. A waiter sleeps on its own
 * record; signal takes the head of the queue and wakes exactly that one. */
#include <atomic>

#include "pthread/exc_handling.h"
#include "pthread/pthread_layer.h"
#include "pthread/thread_record.h"
#include "pthread/word_lock.h"

namespace {

using dzpt::ThreadRecord;

bool is_cond(dzpt_cond_t *c) {
  return c && std::atomic_ref<uint16_t>(c->kind).load(std::memory_order_relaxed) == DZPT_KIND_COND;
}

bool is_mutex(dzpt_mutex_t *m) {
  return m && std::atomic_ref<uint16_t>(m->kind).load(std::memory_order_relaxed) == DZPT_KIND_MUTEX;
}

// The queue functions run under the variable's guard.
void enqueue(dzpt_cond_t *c, ThreadRecord &r) {
  r.cond_on = c;
  r.cond_next = nullptr;
  if (c->tail)
    static_cast<ThreadRecord *>(c->tail)->cond_next = &r;
  else
    c->head = &r;
  c->tail = &r;
}

ThreadRecord *dequeue_head(dzpt_cond_t *c) {
  auto *r = static_cast<ThreadRecord *>(c->head);
  if (!r)
    return nullptr;
  c->head = r->cond_next;
  if (!c->head)
    c->tail = nullptr;
  r->cond_on = nullptr;
  r->cond_next = nullptr;
  return r;
}

// False when r is no longer queued: a signal has taken it off already.
bool remove(dzpt_cond_t *c, ThreadRecord &r) {
  if (r.cond_on != c)
    return false;
  ThreadRecord *prev = nullptr;
  for (auto *it = static_cast<ThreadRecord *>(c->head); it; prev = it, it = it->cond_next) {
    if (it != &r)
      continue;
    if (prev)
      prev->cond_next = r.cond_next;
    else
      c->head = r.cond_next;
    if (c->tail == &r)
      c->tail = prev;
    break;
  }
  r.cond_on = nullptr;
  r.cond_next = nullptr;
  return true;
}

// The wake flag is set under the guard, so once a waiter has seen under the
// guard that it was taken off, no late wake-up for this round can follow.
void wake_one(dzpt_cond_t *c) {
  dzpt::WordGuard g(c->guard);
  if (ThreadRecord *r = dequeue_head(c))
    r->set_wake();
}

// Takes the waiter off the queue if it leaves the wait by unwinding (the
// system's own thread cancellation, or a failure): a queued record of a
// thread that is gone would be woken after it was freed.
class QueueLeave {
 public:
  QueueLeave(dzpt_cond_t *c, ThreadRecord &r) : c_(c), r_(r) {}
  ~QueueLeave() {
    if (armed_) {
      dzpt::WordGuard g(c_->guard);
      remove(c_, r_);
    }
  }
  void disarm() { armed_ = false; }
  QueueLeave(const QueueLeave &) = delete;
  QueueLeave &operator=(const QueueLeave &) = delete;

 private:
  dzpt_cond_t *c_;
  ThreadRecord &r_;
  bool armed_ = true;
};

// After a wait that did not end by a wake-up: true when a signal picked
// this thread meanwhile, so the wake-up belongs to it after all.
bool leave_queue(dzpt_cond_t *cond, ThreadRecord &self) {
  bool was_queued;
  {
    dzpt::WordGuard g(cond->guard);
    was_queued = remove(cond, self);
  }
  if (was_queued)
    return false;
  std::lock_guard<std::mutex> l(self.m);
  self.wake = false;
  return true;
}

int wait_on(dzpt_cond_t *cond, dzpt_mutex_t *mutex, const struct timespec *abstime) {
  if (!is_cond(cond) || !is_mutex(mutex))
    return EINVAL;
  ThreadRecord &self = dzpt::current_record();
  if (std::atomic_ref<dzpt_t>(mutex->owner).load(std::memory_order_relaxed) != self.id)
    return EINVAL;
  dzpt::Clock::time_point deadline;
  if (abstime && !dzpt::deadline_from_realtime(*abstime, deadline))
    return EAGAIN;

  {
    std::lock_guard<std::mutex> l(self.m);
    self.wake = false;
  }
  {
    dzpt::WordGuard g(cond->guard);
    enqueue(cond, self);
  }
  QueueLeave leave(cond, self);
  if (dzpt_mutex_unlock(mutex) != 0)
    return EINVAL;

  dzpt::WaitEnd end = dzpt::wait_wake(self, abstime ? &deadline : nullptr);
  leave.disarm();
  if (end != dzpt::WaitEnd::woken && leave_queue(cond, self)) {
    if (end == dzpt::WaitEnd::timed_out)
      end = dzpt::WaitEnd::woken;
    else
      wake_one(cond);  // a cancelled thread passes its signal on
  }
  if (end == dzpt::WaitEnd::cancelled) {
    // The thread ends without the mutex, as it was while it waited.
    dzpt::take_cancel(self);
    dzpt::exit_current(DZPT_CANCELED);
  }
  if (dzpt_mutex_lock(mutex) != 0)
    return EINVAL;
  return end == dzpt::WaitEnd::timed_out ? EAGAIN : 0;
}

}  // namespace

extern "C" {

int dzpt_condattr_init(dzpt_condattr_t *attr) {
  if (!attr)
    return EINVAL;
  attr->pshared = DZPT_PROCESS_PRIVATE;
  return 0;
}

int dzpt_condattr_destroy(dzpt_condattr_t *attr) { return attr ? 0 : EINVAL; }

int dzpt_condattr_setpshared(dzpt_condattr_t *attr, int pshared) {
  if (!attr || (pshared != DZPT_PROCESS_PRIVATE && pshared != DZPT_PROCESS_SHARED))
    return EINVAL;
  attr->pshared = pshared;
  return 0;
}

int dzpt_condattr_getpshared(const dzpt_condattr_t *attr, int *pshared) {
  if (!attr || !pshared)
    return EINVAL;
  *pshared = attr->pshared;
  return 0;
}

int dzpt_cond_init(dzpt_cond_t *cond, const dzpt_condattr_t *attr) {
  if (!cond)
    return EINVAL;
  if (attr && attr->pshared != DZPT_PROCESS_PRIVATE)
    return ENOSYS;
  cond->reserved = 0;
  cond->guard = 0;
  cond->head = nullptr;
  cond->tail = nullptr;
  std::atomic_ref<uint16_t>(cond->kind).store(DZPT_KIND_COND, std::memory_order_release);
  return 0;
}

int dzpt_cond_destroy(dzpt_cond_t *cond) {
  if (!is_cond(cond))
    return EINVAL;
  dzpt::WordGuard g(cond->guard);
  if (cond->head)
    return EEXIST;
  std::atomic_ref<uint16_t>(cond->kind).store(0, std::memory_order_relaxed);
  return 0;
}

int dzpt_cond_signal(dzpt_cond_t *cond) {
  if (!is_cond(cond))
    return EINVAL;
  return dzpt::guarded([&] {
    wake_one(cond);
    return 0;
  });
}

int dzpt_cond_broadcast(dzpt_cond_t *cond) {
  if (!is_cond(cond))
    return EINVAL;
  return dzpt::guarded([&] {
    dzpt::WordGuard g(cond->guard);
    while (ThreadRecord *r = dequeue_head(cond))
      r->set_wake();
    return 0;
  });
}

int dzpt_cond_wait(dzpt_cond_t *cond, dzpt_mutex_t *mutex) {
  return dzpt::guarded([&] { return wait_on(cond, mutex, nullptr); });
}

int dzpt_cond_timedwait(dzpt_cond_t *cond, dzpt_mutex_t *mutex, const struct timespec *abstime) {
  if (!abstime)
    return EINVAL;
  return dzpt::guarded([&] { return wait_on(cond, mutex, abstime); });
}

}  // extern "C"
