/* Per-thread records of the thread layer and the process-wide registry
 * that finds them by thread ID. Internal to the layer. */
#ifndef DZ_PTHREAD_THREAD_RECORD_H
#define DZ_PTHREAD_THREAD_RECORD_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "pthread/pthread_layer.h"

namespace dzpt {

using Clock = std::chrono::steady_clock;

struct ThreadRecord {
  // Fixed before anyone else can see the record.
  void *(*routine)(void *) = nullptr;
  void *arg = nullptr;
  bool layer_created = false;
  // Written by the thread itself before it is registered.
  dzpt_t id = 0;
  pthread_t handle{};

  // Every wait of the layer blocks the waiting thread on its own record:
  // a wake-up, a cancel and a deadline are then all seen in one place.
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m.
  bool wake = false;  // auto-reset: set by signal, broadcast, a joined thread
  bool cancel_pending = false;
  bool started = false;  // creation handshake
  bool resumed = false;
  bool finished = false;
  bool detached = false;
  bool released = false;  // joined or detached: the thread may end
  ThreadRecord *joiner = nullptr;
  void *exit_value = nullptr;

  // Guarded by the guard word of the condition variable in cond_on.
  dzpt_cond_t *cond_on = nullptr;
  ThreadRecord *cond_next = nullptr;

  void set_wake();
};

enum class WaitEnd { woken, timed_out, cancelled };

// Blocks on the caller's own record until its wake flag is set (and
// clears it), a cancel is pending or the deadline, if any, has passed.
WaitEnd wait_wake(ThreadRecord &self, const Clock::time_point *deadline);
// Takes a pending cancel off the record; true when there was one.
bool take_cancel(ThreadRecord &self);

dzpt_t current_id();
// The caller's record, made and registered on first use by a thread that
// the layer did not start.
ThreadRecord &current_record();
ThreadRecord *current_record_if_any();
// Runs in a thread the layer started, before its routine.
void adopt_current(const std::shared_ptr<ThreadRecord> &rec);
void set_in_routine(bool on);
// Ends the calling thread with value: unwinds to the start routine of a
// thread the layer started, else through pthread_exit.
[[noreturn]] void exit_current(void *value);

std::shared_ptr<ThreadRecord> find_thread(dzpt_t id);
void unregister_thread(const ThreadRecord &rec);
// Runs work(rec) under the registry lock, so that the thread cannot end
// meanwhile; ESRCH when no such thread is known.
int with_live_thread(dzpt_t id, const std::function<int(ThreadRecord &)> &work);

bool multiprocessor();

// Steady-clock deadline for an absolute CLOCK_REALTIME time; false when
// that time has passed already. EINVAL is raised for a malformed time.
bool deadline_from_realtime(const struct timespec &abstime, Clock::time_point &deadline);
// Steady-clock deadline for a relative interval.
Clock::time_point deadline_after(const struct timespec &interval);

}  // namespace dzpt

#endif
