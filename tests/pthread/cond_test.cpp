// Condition variables: wake-up order, timed waits, the queue left behind by
// timeouts, and their error codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "pt_test_util.h"
#include "pthread/pthread_layer.h"

namespace {

using namespace std::chrono_literals;
using pt_test::eventually;
using pt_test::LayerThread;
using pt_test::realtime_after;

// Gives each test a fresh mutex and condition variable. TearDown is a check as well: destroying
// the variable must return 0, so a test that leaves a waiter queued fails there.
struct CondFixture : ::testing::Test {
  dzpt_mutex_t m;
  dzpt_cond_t c;
  void SetUp() override {
    ASSERT_EQ(dzpt_mutex_init(&m, nullptr), 0);
    ASSERT_EQ(dzpt_cond_init(&c, nullptr), 0);
  }
  void TearDown() override {
    EXPECT_EQ(dzpt_cond_destroy(&c), 0);
    EXPECT_EQ(dzpt_mutex_destroy(&m), 0);
  }
  // A waiter counts itself in under the mutex and gives the mutex up only
  // once it is queued, so a count seen under the mutex means "queued".
  bool queued(const int &count, int want) {
    return eventually([&] {
      dzpt_mutex_lock(&m);
      bool ok = count >= want;
      // Given up between probes, or a waiter still on its way could never take the mutex to count
      // itself in.
      dzpt_mutex_unlock(&m);
      return ok;
    });
  }
};

TEST_F(CondFixture, SignalWakesWaitersInTheOrderTheyQueued) {
  constexpr int kWaiters = 5;
  int ready = 0;
  std::vector<int> order;
  std::vector<std::unique_ptr<LayerThread>> threads;
  for (int i = 0; i < kWaiters; ++i) {
    auto t = std::make_unique<LayerThread>();
    // i is captured by copy, because the loop has moved on by the time the thread appends it; the
    // rest is shared by reference and touched under the mutex.
    t->fn = [&, i]() -> void * {
      dzpt_mutex_lock(&m);
      ++ready;
      EXPECT_EQ(dzpt_cond_wait(&c, &m), 0);
      order.push_back(i);
      dzpt_mutex_unlock(&m);
      return nullptr;
    };
    ASSERT_EQ(t->start(), 0);
    // Each waiter is queued before the next one starts, which fixes the queue as 0 to 4. Starting
    // them together would leave the order to the scheduler.
    ASSERT_TRUE(queued(ready, i + 1));
    threads.push_back(std::move(t));
  }
  for (int i = 0; i < kWaiters; ++i) {
    // One signal, then a pause until order has grown to i + 1. Two waiters awake at once could
    // take the mutex in either order and append out of turn.
    ASSERT_EQ(dzpt_cond_signal(&c), 0);
    ASSERT_TRUE(eventually([&] {
      dzpt_mutex_lock(&m);
      bool ok = order.size() == static_cast<size_t>(i + 1);
      dzpt_mutex_unlock(&m);
      return ok;
    }));
  }
  for (auto &t : threads)
    t->join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(CondFixture, BroadcastWakesEveryWaiter) {
  int ready = 0;
  int woken = 0;
  std::vector<std::unique_ptr<LayerThread>> threads;
  for (int i = 0; i < 4; ++i) {
    auto t = std::make_unique<LayerThread>();
    t->fn = [&]() -> void * {
      dzpt_mutex_lock(&m);
      ++ready;
      EXPECT_EQ(dzpt_cond_wait(&c, &m), 0);
      ++woken;
      dzpt_mutex_unlock(&m);
      return nullptr;
    };
    ASSERT_EQ(t->start(), 0);
    threads.push_back(std::move(t));
  }
  // The order of arrival does not matter here, so one check for all four is enough. A broadcast
  // sent earlier could miss a thread that was not queued yet, and its join would never return.
  ASSERT_TRUE(queued(ready, 4));
  EXPECT_EQ(dzpt_cond_broadcast(&c), 0);
  for (auto &t : threads)
    t->join();
  EXPECT_EQ(woken, 4);
  // Nothing queued: a signal now wakes no one and is not kept.
  EXPECT_EQ(dzpt_cond_signal(&c), 0);
  ASSERT_EQ(dzpt_mutex_lock(&m), 0);
  struct timespec soon = realtime_after(20ms);
  // A stored signal would make this wait return 0. It runs to its 20 ms limit instead, and this
  // layer reports a timeout as EAGAIN, not ETIMEDOUT.
  EXPECT_EQ(dzpt_cond_timedwait(&c, &m, &soon), EAGAIN);
  EXPECT_EQ(dzpt_mutex_unlock(&m), 0);
}

TEST_F(CondFixture, TimedWaitTimesOutWithTheMutexHeldAgain) {
  ASSERT_EQ(dzpt_mutex_lock(&m), 0);
  // Taken before the deadline is computed, so a wait that lasts until the deadline measures at
  // least 30 ms.
  auto before = std::chrono::steady_clock::now();
  struct timespec soon = realtime_after(30ms);
  EXPECT_EQ(dzpt_cond_timedwait(&c, &m, &soon), EAGAIN);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  // Held again and taken off the queue (TearDown's destroy would say EEXIST).
  EXPECT_EQ(dzpt_mutex_lock(&m), EDEADLK);
  EXPECT_EQ(dzpt_mutex_unlock(&m), 0);
}

TEST_F(CondFixture, TimedWaitOnAPassedTimeReturnsAtOnce) {
  ASSERT_EQ(dzpt_mutex_lock(&m), 0);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // A moment just gone, the epoch, and an hour ago with the largest legal nanosecond part,
  // 999999999, which must count as past and not as malformed.
  const struct timespec passed[] = {now, {0, 0}, {now.tv_sec - 3600, 999999999}};
  for (const auto &t : passed)
    EXPECT_EQ(dzpt_cond_timedwait(&c, &m, &t), EAGAIN);
  EXPECT_EQ(dzpt_mutex_unlock(&m), 0);
}

TEST_F(CondFixture, TimedWaitEndsEarlyOnSignal) {
  int ready = 0;
  int rc = -1;
  LayerThread t;
  t.fn = [&]() -> void * {
    dzpt_mutex_lock(&m);
    ++ready;
    // A minute is far longer than the signal should take, so the 0 checked after the join stands
    // for a wake-up and not for a timeout. The initial -1 rules out a result that was never
    // written.
    struct timespec late = realtime_after(60s);
    rc = dzpt_cond_timedwait(&c, &m, &late);
    dzpt_mutex_unlock(&m);
    return nullptr;
  };
  ASSERT_EQ(t.start(), 0);
  ASSERT_TRUE(queued(ready, 1));
  EXPECT_EQ(dzpt_cond_signal(&c), 0);
  t.join();
  EXPECT_EQ(rc, 0);
}

TEST_F(CondFixture, DestroyWithAQueuedWaiterIsRefused) {
  int ready = 0;
  LayerThread t;
  t.fn = [&]() -> void * {
    dzpt_mutex_lock(&m);
    ++ready;
    EXPECT_EQ(dzpt_cond_wait(&c, &m), 0);
    dzpt_mutex_unlock(&m);
    return nullptr;
  };
  ASSERT_EQ(t.start(), 0);
  ASSERT_TRUE(queued(ready, 1));
  // The refusal must leave the variable working: the signal that follows still has to reach the
  // waiter, or the join would hang.
  EXPECT_EQ(dzpt_cond_destroy(&c), EEXIST);
  EXPECT_EQ(dzpt_cond_signal(&c), 0);
  t.join();
}

TEST_F(CondFixture, WaitErrors) {
  // Not the owner of the mutex: nothing can be unlocked for the wait.
  EXPECT_EQ(dzpt_cond_wait(&c, &m), EINVAL);
  // Held from here on, so in the calls that pass m the EINVAL comes from the other argument and
  // not from missing ownership.
  ASSERT_EQ(dzpt_mutex_lock(&m), 0);
  // One step outside each end of the legal nanosecond range, 0 to 999999999.
  const struct timespec bad[] = {{0, -1}, {0, 1000000000L}};
  for (const auto &t : bad)
    EXPECT_EQ(dzpt_cond_timedwait(&c, &m, &t), EINVAL);
  EXPECT_EQ(dzpt_cond_timedwait(&c, &m, nullptr), EINVAL);
  // Zero-filled but never passed to dzpt_mutex_init, so it does not count as a mutex.
  dzpt_mutex_t bogus{};
  EXPECT_EQ(dzpt_cond_wait(&c, &bogus), EINVAL);
  dzpt_cond_t dead;
  ASSERT_EQ(dzpt_cond_init(&dead, nullptr), 0);
  ASSERT_EQ(dzpt_cond_destroy(&dead), 0);
  EXPECT_EQ(dzpt_cond_wait(&dead, &m), EINVAL);
  EXPECT_EQ(dzpt_cond_signal(&dead), EINVAL);
  EXPECT_EQ(dzpt_cond_broadcast(&dead), EINVAL);
  EXPECT_EQ(dzpt_cond_destroy(&dead), EINVAL);
  EXPECT_EQ(dzpt_cond_signal(nullptr), EINVAL);
  // The failed calls left the mutex with its owner.
  EXPECT_EQ(dzpt_mutex_unlock(&m), 0);
}

TEST(CondAttrTest, OnlyPrivateVariablesAreSupported) {
  dzpt_condattr_t a;
  ASSERT_EQ(dzpt_condattr_init(&a), 0);
  dzpt_cond_t c;
  ASSERT_EQ(dzpt_cond_init(&c, &a), 0);
  EXPECT_EQ(dzpt_cond_destroy(&c), 0);
  EXPECT_EQ(dzpt_condattr_setpshared(&a, 5), EINVAL);
  ASSERT_EQ(dzpt_condattr_setpshared(&a, DZPT_PROCESS_SHARED), 0);
  // The attribute accepts the shared setting; it is creating a variable from it that is refused.
  EXPECT_EQ(dzpt_cond_init(&c, &a), ENOSYS);
  EXPECT_EQ(dzpt_condattr_destroy(&a), 0);
  EXPECT_EQ(dzpt_cond_init(nullptr, nullptr), EINVAL);
  // Usable straight from its initializer, with no init call before the signal.
  static dzpt_cond_t s = DZPT_COND_INITIALIZER;
  EXPECT_EQ(dzpt_cond_signal(&s), 0);
}

// Producers and consumers, some of them with short timed waits, through one
// variable: every item must arrive once, and nobody may be left asleep.
TEST_F(CondFixture, ProducersAndConsumersLoseNothing) {
  constexpr int kItems = 2000;
  constexpr int kConsumers = 4;
  int available = 0;
  int consumed = 0;
  int timeouts = 0;
  std::vector<std::unique_ptr<LayerThread>> threads;
  for (int i = 0; i < kConsumers; ++i) {
    auto t = std::make_unique<LayerThread>();
    // Consumers 0 and 2 use timed waits, 1 and 3 wait without limit, so timeouts keep taking
    // waiters off the queue while others stay on it.
    t->fn = [&, timed = i % 2 == 0]() -> void * {
      dzpt_mutex_lock(&m);
      while (consumed < kItems) {
        if (available == 0) {
          if (!timed) {
            EXPECT_EQ(dzpt_cond_wait(&c, &m), 0);
          } else {
            struct timespec soon = realtime_after(1ms);
            int rc = dzpt_cond_timedwait(&c, &m, &soon);
            EXPECT_TRUE(rc == 0 || rc == EAGAIN) << rc;
            timeouts += rc == EAGAIN;
          }
          // Every wake-up goes back to the loop condition, since another consumer may have taken
          // the item meanwhile or the last one may be gone.
          continue;
        }
        --available;
        ++consumed;
        // No more items will come after the last, and the untimed consumers have no limit to wake
        // them. Whoever takes it must wake them all, so that they see the final count and leave.
        if (consumed == kItems)
          dzpt_cond_broadcast(&c);
      }
      dzpt_mutex_unlock(&m);
      return nullptr;
    };
    ASSERT_EQ(t->start(), 0);
    threads.push_back(std::move(t));
  }
  for (int i = 0; i < kItems; ++i) {
    dzpt_mutex_lock(&m);
    // The count carries the item, not the signal. When nobody is queued the signal is lost, but
    // the next consumer finds available above 0 and takes the item without waiting.
    ++available;
    dzpt_cond_signal(&c);
    dzpt_mutex_unlock(&m);
  }
  for (auto &t : threads)
    t->join();
  EXPECT_EQ(consumed, kItems);
  EXPECT_EQ(available, 0);
}

}  // namespace
