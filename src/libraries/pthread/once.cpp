/* Once-controls: the first caller runs the routine, every other caller
 * waits until it has finished. A routine that ends by an exception (a
 * thread exit included) leaves the control as it was, so that the next
 * caller runs it again. */
#include <atomic>

#include "pthread/exc_handling.h"
#include "pthread/pthread_layer.h"
#include "pthread/thread_record.h"

namespace {

void finish(dzpt_once_t *once, bool done) {
  if (done)
    std::atomic_ref<uint32_t>(once->done).store(1, std::memory_order_release);
  std::atomic_ref<dzpt_t>(once->runner).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint32_t> busy(once->in_progress);
  busy.store(0, std::memory_order_release);
  busy.notify_all();
}

int run_once(dzpt_once_t *once, void (*routine)(void)) {
  std::atomic_ref<uint32_t> done(once->done);
  std::atomic_ref<uint32_t> busy(once->in_progress);
  std::atomic_ref<dzpt_t> runner(once->runner);
  dzpt_t self = dzpt::current_id();
  while (done.load(std::memory_order_acquire) == 0) {
    uint32_t idle = 0;
    if (busy.compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
      if (done.load(std::memory_order_acquire) == 0) {
        runner.store(self, std::memory_order_relaxed);
        try {
          routine();
        } catch (...) {
          finish(once, false);
          throw;
        }
        finish(once, true);
      } else {
        finish(once, false);
      }
      break;
    }
    // The routine calling its own once-control would wait for itself.
    if (runner.load(std::memory_order_relaxed) == self)
      return EDEADLK;
    busy.wait(1, std::memory_order_acquire);
  }
  return 0;
}

}  // namespace

extern "C" int dzpt_once(dzpt_once_t *once, void (*routine)(void)) {
  if (!once || !routine ||
      std::atomic_ref<uint16_t>(once->kind).load(std::memory_order_relaxed) != DZPT_KIND_ONCE)
    return EINVAL;
  if (std::atomic_ref<uint32_t>(once->done).load(std::memory_order_acquire) != 0)
    return 0;
  return dzpt::guarded([&] { return run_once(once, routine); });
}
