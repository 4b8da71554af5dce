// Mutexes: the error codes, ownership across threads, and exclusion under
// contention (which ThreadSanitizer checks for races on the guarded data).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "pthread/pthread_layer.h"

namespace {

// Checks the layer's mutex calls by their return codes, then by counters that several threads
// increment under one mutex. The Mutex holder initialises with default attributes and destroys at
// scope end, ignoring the result of the destroy, so a test that cares about that result calls
// dzpt_mutex_destroy itself. Ownership belongs to a thread, which is why the tests run some
// operations through on_other_thread and compare its code with the owner's.
struct Mutex {
  dzpt_mutex_t m;
  Mutex() { EXPECT_EQ(dzpt_mutex_init(&m, nullptr), 0); }
  ~Mutex() { dzpt_mutex_destroy(&m); }
};

// Joins before returning, so rc is read after the write and op may capture locals by reference.
// The initial -1 keeps an op that never ran from passing as success.
int on_other_thread(const std::function<int()> &op) {
  int rc = -1;
  std::thread t([&] { rc = op(); });
  t.join();
  return rc;
}

TEST(MutexTest, OwnerRulesAreNeverRecursive) {
  Mutex mx;
  EXPECT_EQ(dzpt_mutex_lock(&mx.m), 0);
  EXPECT_EQ(dzpt_mutex_lock(&mx.m), EDEADLK);
  EXPECT_EQ(dzpt_mutex_trylock(&mx.m), EDEADLK);
  EXPECT_EQ(on_other_thread([&] { return dzpt_mutex_unlock(&mx.m); }), EPERM);
  EXPECT_EQ(on_other_thread([&] { return dzpt_mutex_trylock(&mx.m); }), EBUSY);
  // A refused destroy leaves the mutex intact: the owner's unlock on the next line still succeeds.
  EXPECT_EQ(dzpt_mutex_destroy(&mx.m), EBUSY);
  EXPECT_EQ(dzpt_mutex_unlock(&mx.m), 0);
  EXPECT_EQ(dzpt_mutex_unlock(&mx.m), EPERM);
  EXPECT_EQ(on_other_thread([&] {
              // The same thread must also unlock, since no other thread could release the mutex
              // for it.
              int rc = dzpt_mutex_trylock(&mx.m);
              return rc != 0 ? rc : dzpt_mutex_unlock(&mx.m);
            }),
            0);
}

TEST(MutexTest, RecursiveTypeStillRefusesASecondLock) {
  dzpt_mutexattr_t a;
  ASSERT_EQ(dzpt_mutexattr_init(&a), 0);
  ASSERT_EQ(dzpt_mutexattr_settype(&a, DZPT_MUTEX_RECURSIVE), 0);
  dzpt_mutex_t m;
  ASSERT_EQ(dzpt_mutex_init(&m, &a), 0);
  EXPECT_EQ(dzpt_mutex_lock(&m), 0);
  EXPECT_EQ(dzpt_mutex_lock(&m), EDEADLK);
  EXPECT_EQ(dzpt_mutex_unlock(&m), 0);
  EXPECT_EQ(dzpt_mutex_destroy(&m), 0);
  EXPECT_EQ(dzpt_mutexattr_destroy(&a), 0);
}

TEST(MutexTest, EveryOperationRefusesADestroyedOrForeignMutex) {
  dzpt_mutex_t destroyed;
  ASSERT_EQ(dzpt_mutex_init(&destroyed, nullptr), 0);
  ASSERT_EQ(dzpt_mutex_destroy(&destroyed), 0);
  dzpt_mutex_t zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  dzpt_mutex_t wrong_kind = DZPT_MUTEX_INITIALIZER;
  // Changes just the kind tag of an otherwise valid mutex, so the refusals below must come from
  // checking that tag.
  wrong_kind.kind = DZPT_KIND_COND;

  // The cast gives the null entry the same type as the others; without it the list's element type
  // could not be deduced.
  for (dzpt_mutex_t *m : {&destroyed, &zeroed, &wrong_kind, static_cast<dzpt_mutex_t *>(nullptr)}) {
    EXPECT_EQ(dzpt_mutex_lock(m), EINVAL);
    EXPECT_EQ(dzpt_mutex_trylock(m), EINVAL);
    EXPECT_EQ(dzpt_mutex_unlock(m), EINVAL);
    EXPECT_EQ(dzpt_mutex_destroy(m), EINVAL);
  }
}

TEST(MutexTest, InitChecksItsAttributes) {
  dzpt_mutex_t m;
  dzpt_mutexattr_t a;
  ASSERT_EQ(dzpt_mutexattr_init(&a), 0);
  EXPECT_EQ(dzpt_mutexattr_settype(&a, 3), EINVAL);
  EXPECT_EQ(dzpt_mutexattr_settype(&a, -1), EINVAL);
  EXPECT_EQ(dzpt_mutexattr_setpshared(&a, 2), EINVAL);
  int v = -1;
  // The refused settype calls must not have altered the stored type.
  EXPECT_EQ(dzpt_mutexattr_gettype(&a, &v), 0);
  EXPECT_EQ(v, DZPT_MUTEX_DEFAULT);

  // Fields set behind the setters' back are still checked at init.
  a.type = 7;
  EXPECT_EQ(dzpt_mutex_init(&m, &a), EINVAL);
  a.type = DZPT_MUTEX_ERRORCHECK;
  ASSERT_EQ(dzpt_mutexattr_setpshared(&a, DZPT_PROCESS_SHARED), 0);
  // The setter accepts the shared setting; it is init that turns it down, with ENOSYS rather than
  // EINVAL.
  EXPECT_EQ(dzpt_mutex_init(&m, &a), ENOSYS);
  ASSERT_EQ(dzpt_mutexattr_setpshared(&a, DZPT_PROCESS_PRIVATE), 0);
  ASSERT_EQ(dzpt_mutex_init(&m, &a), 0);
  EXPECT_EQ(dzpt_mutex_destroy(&m), 0);

  ASSERT_EQ(dzpt_mutexattr_destroy(&a), 0);
  // A destroyed attribute object is an error, whereas a null attribute pointer, as in the Mutex
  // constructor, selects the defaults.
  EXPECT_EQ(dzpt_mutex_init(&m, &a), EINVAL);
  EXPECT_EQ(dzpt_mutexattr_settype(&a, 0), EINVAL);
  EXPECT_EQ(dzpt_mutexattr_destroy(&a), EINVAL);
  EXPECT_EQ(dzpt_mutex_init(nullptr, nullptr), EINVAL);
  EXPECT_EQ(dzpt_mutexattr_init(nullptr), EINVAL);
}

TEST(MutexTest, StaticInitializerIsUsable) {
  static dzpt_mutex_t m = DZPT_MUTEX_INITIALIZER;
  EXPECT_EQ(dzpt_mutex_lock(&m), 0);
  EXPECT_EQ(dzpt_mutex_unlock(&m), 0);
}

// A plain counter guarded only by the layer's mutex: a lost update shows a
// broken exclusion, and ThreadSanitizer reports a race if the hand-over
// between threads carried no happens-before edge.
TEST(MutexTest, ExcludesUnderContention) {
  Mutex mx;
  long counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // A failing ASSERT in the lambda ends this thread's loop, not the test; the total below
        // then falls short of 8 * 20000 = 160000.
        ASSERT_EQ(dzpt_mutex_lock(&mx.m), 0);
        ++counter;
        ASSERT_EQ(dzpt_mutex_unlock(&mx.m), 0);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  // With no holder and no waiter left, lock_count must be back at -1.
  EXPECT_EQ(mx.m.lock_count, -1);
}

TEST(MutexTest, TrylockAndLockMixedExclude) {
  Mutex mx;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < 5000; ++r) {
        if (i % 2 == 0) {
          ASSERT_EQ(dzpt_mutex_lock(&mx.m), 0);
        } else {
          int rc;
          // Only EBUSY is retried; another error leaves the loop and fails the assertion, so the
          // thread cannot spin on it forever.
          while ((rc = dzpt_mutex_trylock(&mx.m)) == EBUSY)
            std::this_thread::yield();
          ASSERT_EQ(rc, 0);
        }
        ++counter;
        ASSERT_EQ(dzpt_mutex_unlock(&mx.m), 0);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(counter, 4 * 5000);
}

}  // namespace
