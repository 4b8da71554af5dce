/* Threads and their attributes.
 *
 * A thread started here stays alive after its routine until it is joined or
 * detached, so that its thread ID cannot be reused by a new thread while the
 * registry still knows it. */
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <memory>

#include "pthread/exc_handling.h"
#include "pthread/pthread_layer.h"
#include "pthread/thread_record.h"

namespace {

using dzpt::ThreadRecord;

bool is_attr(const dzpt_attr_t *a) { return a && a->kind == DZPT_KIND_ATTR; }

size_t min_stack() {
  long v = sysconf(_SC_THREAD_STACK_MIN);
  return v > 0 ? static_cast<size_t>(v) : 16384;
}

// The end of a started thread: publish the exit value, wake a joiner and
// wait to be joined or detached.
void finish_thread(ThreadRecord &rec, void *value) {
  std::unique_lock<std::mutex> l(rec.m);
  rec.exit_value = value;
  rec.finished = true;
  if (rec.joiner)
    rec.joiner->set_wake();
  rec.cv.wait(l, [&] { return rec.released; });
  bool detached = rec.detached;
  l.unlock();
  // A joiner takes the record out itself before it lets the thread go.
  if (detached)
    dzpt::unregister_thread(rec);
}

void *run_routine(ThreadRecord &rec) {
  dzpt::set_in_routine(true);
  void *value;
  try {
    value = rec.routine(rec.arg);
  } catch (const dzpt::ThreadExit &e) {
    value = e.value;
  } catch (abi::__forced_unwind &) {
    // pthread_exit or pthread_cancel called directly: the value is beyond
    // reach, but a joiner must not wait forever.
    dzpt::set_in_routine(false);
    finish_thread(rec, DZPT_CANCELED);
    throw;
  }
  dzpt::set_in_routine(false);
  return value;
}

void *thread_start(void *p) {
  std::shared_ptr<ThreadRecord> rec(std::move(*static_cast<std::shared_ptr<ThreadRecord> *>(p)));
  delete static_cast<std::shared_ptr<ThreadRecord> *>(p);
  dzpt::adopt_current(rec);
  {
    // The creator hands out the thread ID before the routine may run.
    std::unique_lock<std::mutex> l(rec->m);
    rec->started = true;
    rec->cv.notify_all();
    rec->cv.wait(l, [&] { return rec->resumed; });
  }
  void *value = run_routine(*rec);
  finish_thread(*rec, value);
  return value;
}

void prepare_attr(pthread_attr_t &pa, const dzpt_attr_t *attr) {
  if (attr->stacksize)
    if (int rc = pthread_attr_setstacksize(&pa, attr->stacksize))
      dzpt::raise(rc);
  if (attr->detachstate == DZPT_CREATE_DETACHED)
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
  if (attr->inheritsched == DZPT_EXPLICIT_SCHED) {
    // Explicit priority within the creator's own policy.
    int policy;
    sched_param sp{};
    if (int rc = pthread_getschedparam(pthread_self(), &policy, &sp))
      dzpt::raise(rc);
    sp.sched_priority = attr->priority;
    if (int rc = pthread_attr_setinheritsched(&pa, PTHREAD_EXPLICIT_SCHED))
      dzpt::raise(rc);
    if (int rc = pthread_attr_setschedpolicy(&pa, policy))
      dzpt::raise(rc);
    if (int rc = pthread_attr_setschedparam(&pa, &sp))
      dzpt::raise(rc);
  }
}

struct AttrGuard {
  pthread_attr_t pa;
  AttrGuard() {
    if (int rc = pthread_attr_init(&pa))
      dzpt::raise(rc);
  }
  ~AttrGuard() { pthread_attr_destroy(&pa); }
};

int create_thread(dzpt_t *thread, const dzpt_attr_t *attr, void *(*routine)(void *), void *arg) {
  auto rec = std::make_shared<ThreadRecord>();
  rec->routine = routine;
  rec->arg = arg;
  rec->layer_created = true;
  AttrGuard pa;
  if (attr) {
    prepare_attr(pa.pa, attr);
    rec->detached = rec->released = attr->detachstate == DZPT_CREATE_DETACHED;
  }
  auto start = std::make_unique<std::shared_ptr<ThreadRecord>>(rec);
  pthread_t handle;
  if (int rc = pthread_create(&handle, &pa.pa, thread_start, start.get()))
    return rc;
  start.release();
  std::unique_lock<std::mutex> l(rec->m);
  rec->cv.wait(l, [&] { return rec->started; });
  *thread = rec->id;
  rec->resumed = true;
  rec->cv.notify_all();
  return 0;
}

// A joiner's claim on its target. Given up when the joiner leaves the wait
// any other way than by the target's end; kept after a join, so that a late
// detach of the same thread is refused.
class JoinClaim {
 public:
  explicit JoinClaim(ThreadRecord &target) : target_(target) {}
  ~JoinClaim() {
    if (armed_)
      drop();
  }
  void drop() {
    armed_ = false;
    std::lock_guard<std::mutex> l(target_.m);
    target_.joiner = nullptr;
  }
  void keep() { armed_ = false; }
  JoinClaim(const JoinClaim &) = delete;
  JoinClaim &operator=(const JoinClaim &) = delete;

 private:
  ThreadRecord &target_;
  bool armed_ = true;
};

int join_thread(dzpt_t thread, void **value) {
  ThreadRecord &self = dzpt::current_record();
  if (thread == self.id)
    return EINVAL;
  std::shared_ptr<ThreadRecord> rec = dzpt::find_thread(thread);
  if (!rec)
    return ESRCH;
  if (!rec->layer_created)
    return EINVAL;
  {
    std::lock_guard<std::mutex> l(self.m);
    self.wake = false;
  }
  {
    std::lock_guard<std::mutex> l(rec->m);
    if (rec->detached || rec->joiner)
      return EINVAL;
    rec->joiner = &self;
  }
  {
    // However the wait ends, the target must not keep a pointer to a
    // joiner that may be gone.
    JoinClaim claim(*rec);
    for (;;) {
      {
        std::lock_guard<std::mutex> l(rec->m);
        if (rec->finished)
          break;
      }
      if (dzpt::wait_wake(self, nullptr) == dzpt::WaitEnd::cancelled) {
        claim.drop();
        dzpt::take_cancel(self);
        dzpt::exit_current(DZPT_CANCELED);
      }
    }
    claim.keep();
  }
  void *result;
  dzpt::unregister_thread(*rec);
  {
    std::lock_guard<std::mutex> l(rec->m);
    result = rec->exit_value;
    rec->released = true;
    rec->cv.notify_all();
  }
  pthread_join(rec->handle, nullptr);
  if (value)
    *value = result;
  return 0;
}

int detach_thread(dzpt_t thread) {
  std::shared_ptr<ThreadRecord> rec = dzpt::find_thread(thread);
  if (!rec)
    return ESRCH;
  if (!rec->layer_created)
    return EINVAL;
  {
    std::lock_guard<std::mutex> l(rec->m);
    if (rec->detached || rec->joiner)
      return EINVAL;
    rec->detached = true;
    rec->released = true;
    rec->cv.notify_all();
  }
  // Valid even when the thread has ended already: it was never joined.
  return pthread_detach(rec->handle);
}

}  // namespace

extern "C" {

int dzpt_attr_init(dzpt_attr_t *attr) {
  if (!attr)
    return EINVAL;
  attr->kind = DZPT_KIND_ATTR;
  attr->detachstate = DZPT_CREATE_JOINABLE;
  attr->inheritsched = DZPT_INHERIT_SCHED;
  attr->priority = 0;
  attr->stacksize = 0;
  return 0;
}

int dzpt_attr_destroy(dzpt_attr_t *attr) {
  if (!is_attr(attr))
    return EINVAL;
  attr->kind = 0;
  return 0;
}

int dzpt_attr_setdetachstate(dzpt_attr_t *attr, int state) {
  if (!is_attr(attr) || (state != DZPT_CREATE_JOINABLE && state != DZPT_CREATE_DETACHED))
    return EINVAL;
  attr->detachstate = static_cast<uint16_t>(state);
  return 0;
}

int dzpt_attr_getdetachstate(const dzpt_attr_t *attr, int *state) {
  if (!is_attr(attr) || !state)
    return EINVAL;
  *state = attr->detachstate;
  return 0;
}

int dzpt_attr_setstacksize(dzpt_attr_t *attr, size_t size) {
  if (!is_attr(attr) || (size != 0 && size < min_stack()))
    return EINVAL;
  attr->stacksize = size;
  return 0;
}

int dzpt_attr_getstacksize(const dzpt_attr_t *attr, size_t *size) {
  if (!is_attr(attr) || !size)
    return EINVAL;
  *size = attr->stacksize;
  return 0;
}

int dzpt_attr_setinheritsched(dzpt_attr_t *attr, int inherit) {
  if (!is_attr(attr) || (inherit != DZPT_INHERIT_SCHED && inherit != DZPT_EXPLICIT_SCHED))
    return EINVAL;
  attr->inheritsched = inherit;
  return 0;
}

int dzpt_attr_getinheritsched(const dzpt_attr_t *attr, int *inherit) {
  if (!is_attr(attr) || !inherit)
    return EINVAL;
  *inherit = attr->inheritsched;
  return 0;
}

int dzpt_attr_setprio(dzpt_attr_t *attr, int priority) {
  if (!is_attr(attr))
    return EINVAL;
  attr->priority = priority;
  return 0;
}

int dzpt_attr_getprio(const dzpt_attr_t *attr, int *priority) {
  if (!is_attr(attr) || !priority)
    return EINVAL;
  *priority = attr->priority;
  return 0;
}

int dzpt_create(dzpt_t *thread, const dzpt_attr_t *attr, void *(*routine)(void *), void *arg) {
  if (!thread || !routine || (attr && !is_attr(attr)))
    return EINVAL;
  return dzpt::guarded([&] { return create_thread(thread, attr, routine, arg); });
}

int dzpt_join(dzpt_t thread, void **value) {
  return dzpt::guarded([&] { return join_thread(thread, value); });
}

int dzpt_detach(dzpt_t thread) {
  return dzpt::guarded([&] { return detach_thread(thread); });
}

void dzpt_exit(void *value) {
  // A thread without a record may still have been started by the layer
  // and lost it only while ending; exit_current copes with both.
  dzpt::exit_current(value);
}

int dzpt_cancel(dzpt_t thread) {
  return dzpt::guarded([&] {
    return dzpt::with_live_thread(thread, [](ThreadRecord &rec) {
      std::lock_guard<std::mutex> l(rec.m);
      if (!rec.finished) {
        rec.cancel_pending = true;
        rec.cv.notify_all();
      }
      return 0;
    });
  });
}

void dzpt_testcancel(void) {
  ThreadRecord *self = dzpt::current_record_if_any();
  if (self && dzpt::take_cancel(*self))
    dzpt::exit_current(DZPT_CANCELED);
}

int dzpt_delay(const struct timespec *interval) {
  if (!interval)
    return EINVAL;
  return dzpt::guarded([&] {
    dzpt::Clock::time_point deadline = dzpt::deadline_after(*interval);
    ThreadRecord &self = dzpt::current_record();
    {
      std::unique_lock<std::mutex> l(self.m);
      while (!self.cancel_pending && dzpt::Clock::now() < deadline)
        self.cv.wait_until(l, deadline);
      if (!self.cancel_pending)
        return 0;
      self.cancel_pending = false;
    }
    dzpt::exit_current(DZPT_CANCELED);
  });
}

dzpt_t dzpt_self(void) {
  try {
    return dzpt::current_record().id;
  } catch (...) {
    // Without memory for a record the ID is still right; the thread is
    // just not known to cancel and the priority calls.
    return dzpt::current_id();
  }
}

int dzpt_equal(dzpt_t a, dzpt_t b) { return a == b; }

int dzpt_getprio(dzpt_t thread, int *priority) {
  if (!priority)
    return EINVAL;
  return dzpt::guarded([&] {
    return dzpt::with_live_thread(thread, [priority](ThreadRecord &rec) {
      int policy;
      sched_param sp{};
      if (int rc = pthread_getschedparam(rec.handle, &policy, &sp))
        return rc;
      *priority = sp.sched_priority;
      return 0;
    });
  });
}

int dzpt_setprio(dzpt_t thread, int priority) {
  return dzpt::guarded([&] {
    return dzpt::with_live_thread(thread, [priority](ThreadRecord &rec) {
      return pthread_setschedprio(rec.handle, priority);
    });
  });
}

}  // extern "C"
