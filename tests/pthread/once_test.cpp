// Once-controls raced by many threads, and their refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pthread/pthread_layer.h"

namespace {

// Runs routines through dzpt_once and checks how often they ran and what each caller got back. A
// routine takes no argument, so it reports through globals, which each test that reads them resets
// first.
std::atomic<int> g_runs{0};
std::atomic<bool> g_finished{false};

void slow_routine() {
  g_runs.fetch_add(1);
  // Long enough that the other callers arrive while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Set after the sleep, so a caller that returned while the routine was still running would read
  // false and be counted in saw_unfinished.
  g_finished.store(true);
}

TEST(OnceTest, RunsOnceAndEveryCallerReturnsAfterIt) {
  dzpt_once_t once = DZPT_ONCE_INIT;
  g_runs = 0;
  g_finished = false;
  constexpr int kThreads = 16;
  std::atomic<int> at_start{0};
  std::atomic<int> saw_unfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      at_start.fetch_add(1);
      while (at_start.load() < kThreads)
        std::this_thread::yield();
      EXPECT_EQ(dzpt_once(&once, slow_routine), 0);
      if (!g_finished.load())
        saw_unfinished.fetch_add(1);
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(g_runs.load(), 1);
  EXPECT_EQ(saw_unfinished.load(), 0);
  EXPECT_EQ(dzpt_once(&once, slow_routine), 0);
  EXPECT_EQ(g_runs.load(), 1);
}

TEST(OnceTest, Refusals) {
  dzpt_once_t zeroed{};
  dzpt_once_t once = DZPT_ONCE_INIT;
  // A zero-filled control is not the same as one set from DZPT_ONCE_INIT and is refused.
  EXPECT_EQ(dzpt_once(&zeroed, slow_routine), EINVAL);
  EXPECT_EQ(dzpt_once(nullptr, slow_routine), EINVAL);
  EXPECT_EQ(dzpt_once(&once, nullptr), EINVAL);
}

dzpt_once_t g_recursive;
int g_inner_rc = -1;
void recursive_routine() { g_inner_rc = dzpt_once(&g_recursive, recursive_routine); }

TEST(OnceTest, RoutineCallingItsOwnControlDoesNotHang) {
  g_recursive = DZPT_ONCE_INIT;
  g_inner_rc = -1;
  EXPECT_EQ(dzpt_once(&g_recursive, recursive_routine), 0);
  // Only the nested call is refused; the outer one returns 0 because the routine itself finished.
  EXPECT_EQ(g_inner_rc, EDEADLK);
}

int g_attempts = 0;
void failing_first_time() {
  if (++g_attempts == 1)
    throw std::runtime_error("set-up failed");
}

TEST(OnceTest, RoutineThatFailsIsRunAgainByTheNextCaller) {
  dzpt_once_t once = DZPT_ONCE_INIT;
  g_attempts = 0;
  // The exception stays inside dzpt_once and becomes EINTR. The second call runs the routine again
  // and completes the control, the third runs nothing, hence two attempts.
  EXPECT_EQ(dzpt_once(&once, failing_first_time), EINTR);
  EXPECT_EQ(dzpt_once(&once, failing_first_time), 0);
  EXPECT_EQ(dzpt_once(&once, failing_first_time), 0);
  EXPECT_EQ(g_attempts, 2);
}

}  // namespace
