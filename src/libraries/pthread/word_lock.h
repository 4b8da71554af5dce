/* A lock in one 32-bit word (0 free, 1 held, 2 held with waiters), for the
 * short critical sections inside the layer's own objects. Being a plain
 * word it can sit in a statically initialised C struct. */
#ifndef DZ_PTHREAD_WORD_LOCK_H
#define DZ_PTHREAD_WORD_LOCK_H

#include <atomic>
#include <cstdint>

namespace dzpt {

class WordGuard {
 public:
  explicit WordGuard(uint32_t &word) : word_(word) {
    uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire))
      return;
    if (c != 2)
      c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      word_.wait(2, std::memory_order_relaxed);
      c = word_.exchange(2, std::memory_order_acquire);
    }
  }
  ~WordGuard() {
    if (word_.exchange(0, std::memory_order_release) == 2)
      word_.notify_one();
  }
  WordGuard(const WordGuard &) = delete;
  WordGuard &operator=(const WordGuard &) = delete;

 private:
  std::atomic_ref<uint32_t> word_;
};

}  // namespace dzpt

#endif
