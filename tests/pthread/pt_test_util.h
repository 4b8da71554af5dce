// Helpers shared by the thread layer tests.
#ifndef DZ_TESTS_PTHREAD_PT_TEST_UTIL_H
#define DZ_TESTS_PTHREAD_PT_TEST_UTIL_H

#include <time.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pthread/pthread_layer.h"

namespace pt_test {

inline struct timespec realtime_after(std::chrono::milliseconds ms) {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  auto ns = static_cast<long long>(t.tv_nsec) + std::chrono::nanoseconds(ms).count();
  t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return t;
}

// Polls pred for at most limit; true once it holds.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs fn on a thread the layer starts; fn's result is the exit value.
struct LayerThread {
  std::function<void *()> fn;
  dzpt_t id = 0;

  static void *trampoline(void *p) { return static_cast<LayerThread *>(p)->fn(); }
  int start(const dzpt_attr_t *attr = nullptr) { return dzpt_create(&id, attr, trampoline, this); }
  void *join() {
    void *value = nullptr;
    EXPECT_EQ(dzpt_join(id, &value), 0);
    return value;
  }
};

}  // namespace pt_test

#endif
