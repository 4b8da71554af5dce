// Threads: creation, join and detach, exit, cancellation at the layer's
// waits, attributes and priorities.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <vector>

#include "pt_test_util.h"
#include "pthread/pthread_layer.h"

namespace {

using namespace std::chrono_literals;
using pt_test::eventually;
using pt_test::LayerThread;

// Exercises the layer's threads from creation to their end, along with attributes, priorities,
// system cancellation and fork. Many tests wrap a lambda in LayerThread, whose object and captured
// locals must outlive the thread, so a test joins it or polls until it is gone. The usual probe
// for a vanished thread is dzpt_cancel returning ESRCH. Flags such as release and stop_blocker
// keep a thread alive until the state under test has been checked.
void *return_arg(void *arg) { return arg; }

TEST(ThreadTest, JoinHandsBackTheRoutinesResult) {
  int token = 0;
  dzpt_t t;
  ASSERT_EQ(dzpt_create(&t, nullptr, return_arg, &token), 0);
  EXPECT_NE(t, 0);
  void *value = nullptr;
  ASSERT_EQ(dzpt_join(t, &value), 0);
  EXPECT_EQ(value, &token);
  // Joined threads are gone.
  EXPECT_EQ(dzpt_join(t, nullptr), ESRCH);
  EXPECT_EQ(dzpt_detach(t), ESRCH);
  EXPECT_EQ(dzpt_cancel(t), ESRCH);
}

// Global so that report_self can compare the ID the creator stored with the one it sees for
// itself.
dzpt_t g_handed_out = 0;
void *report_self(void *) {
  // The creator has stored the ID before the routine runs.
  EXPECT_TRUE(dzpt_equal(g_handed_out, dzpt_self()));
  return reinterpret_cast<void *>(static_cast<intptr_t>(dzpt_self()));
}

TEST(ThreadTest, IdIsHandedOutBeforeTheRoutineRuns) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dzpt_create(&g_handed_out, nullptr, report_self, nullptr), 0);
    void *value = nullptr;
    dzpt_t id = g_handed_out;
    ASSERT_EQ(dzpt_join(id, &value), 0);
    EXPECT_EQ(static_cast<dzpt_t>(reinterpret_cast<intptr_t>(value)), id);
  }
  EXPECT_FALSE(dzpt_equal(dzpt_self(), g_handed_out));
  EXPECT_TRUE(dzpt_equal(dzpt_self(), dzpt_self()));
}

TEST(ThreadTest, IdsOfLiveThreadsDiffer) {
  std::atomic<bool> go{false};
  std::vector<std::unique_ptr<LayerThread>> threads;
  // Starts with the calling thread's own ID, so eight distinct new ones make nine.
  std::set<dzpt_t> ids{dzpt_self()};
  for (int i = 0; i < 8; ++i) {
    // The layer keeps the object's address as the thread argument. Holding it by unique_ptr keeps
    // that address fixed when the vector grows.
    auto t = std::make_unique<LayerThread>();
    t->fn = [&]() -> void * {
      // Keeps all eight alive together; an ID is only required to be unique among live threads.
      while (!go.load())
        std::this_thread::yield();
      return nullptr;
    };
    ASSERT_EQ(t->start(), 0);
    ids.insert(t->id);
    threads.push_back(std::move(t));
  }
  go = true;
  for (auto &t : threads)
    t->join();
  EXPECT_EQ(ids.size(), 9u);
}

TEST(ThreadTest, JoinAndDetachRefusals) {
  EXPECT_EQ(dzpt_join(dzpt_self(), nullptr), EINVAL);
  EXPECT_EQ(dzpt_join(0, nullptr), ESRCH);
  EXPECT_EQ(dzpt_detach(0), ESRCH);
  // The calling thread was not started by the layer: not joinable here.
  dzpt_t main_id = dzpt_self();
  int rc = -1;
  // Joins from another thread, so that the EINVAL cannot come from the check against joining
  // oneself.
  std::thread other([&] { rc = dzpt_join(main_id, nullptr); });
  other.join();
  EXPECT_EQ(rc, EINVAL);
  EXPECT_EQ(dzpt_detach(main_id), EINVAL);

  std::atomic<bool> release{false};
  LayerThread t;
  t.fn = [&]() -> void * {
    while (!release.load())
      std::this_thread::sleep_for(1ms);
    return nullptr;
  };
  ASSERT_EQ(t.start(), 0);
  // The thread is still running here, so the two refusals below come from its detached state and
  // not from a missing record.
  EXPECT_EQ(dzpt_detach(t.id), 0);
  EXPECT_EQ(dzpt_detach(t.id), EINVAL);
  EXPECT_EQ(dzpt_join(t.id, nullptr), EINVAL);
  release = true;
  // A detached thread leaves the registry by itself when it ends.
  EXPECT_TRUE(eventually([&] { return dzpt_cancel(t.id) == ESRCH; }));
}

TEST(ThreadTest, DetachedAttributeAndDetachAfterTheEnd) {
  dzpt_attr_t a;
  ASSERT_EQ(dzpt_attr_init(&a), 0);
  ASSERT_EQ(dzpt_attr_setdetachstate(&a, DZPT_CREATE_DETACHED), 0);
  std::atomic<bool> ran{false};
  LayerThread t;
  t.fn = [&]() -> void * {
    ran = true;
    return nullptr;
  };
  ASSERT_EQ(t.start(&a), 0);
  // The ran test comes first so that no cancel request is sent before fn has started. The wait
  // also keeps t and ran alive until the detached thread has left.
  EXPECT_TRUE(eventually([&] { return ran.load() && dzpt_cancel(t.id) == ESRCH; }));

  // A joinable thread that has finished can still be detached.
  LayerThread u;
  u.fn = [&]() -> void * { return nullptr; };
  ASSERT_EQ(u.start(), 0);
  // Gives u time to finish. If it is still running, the detach succeeds just the same, so timing
  // cannot fail the test.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dzpt_detach(u.id), 0);
  EXPECT_TRUE(eventually([&] { return dzpt_cancel(u.id) == ESRCH; }));
  EXPECT_EQ(dzpt_attr_destroy(&a), 0);
}

// Counts destructor runs, to show that dzpt_exit unwinds the C++ frames below it instead of
// dropping them.
struct Unwound {
  std::atomic<int> *count;
  ~Unwound() { count->fetch_add(1); }
};

TEST(ThreadTest, ExitUnwindsToTheStartWithItsValue) {
  std::atomic<int> unwound{0};
  LayerThread t;
  t.fn = [&]() -> void * {
    Unwound guard{&unwound};
    // Control must not come back from this call: the lambda has no return statement after it.
    dzpt_exit(reinterpret_cast<void *>(7));
  };
  ASSERT_EQ(t.start(), 0);
  EXPECT_EQ(t.join(), reinterpret_cast<void *>(7));
  EXPECT_EQ(unwound.load(), 1);
}

dzpt_t g_plain_id = 0;
void *exit_from_plain_thread(void *) {
  // Known to the layer first, so that its record must go at the end.
  g_plain_id = dzpt_self();
  dzpt_exit(reinterpret_cast<void *>(9));
}

TEST(ThreadTest, ExitFromAThreadTheLayerDidNotStart) {
  pthread_t plain;
  ASSERT_EQ(pthread_create(&plain, nullptr, exit_from_plain_thread, nullptr), 0);
  void *value = nullptr;
  // The system's own join must receive the value given to dzpt_exit, since the layer did not start
  // this thread.
  ASSERT_EQ(pthread_join(plain, &value), 0);
  EXPECT_EQ(value, reinterpret_cast<void *>(9));
  EXPECT_NE(g_plain_id, 0);
  // The join has finished, so the record made by dzpt_self in the thread must already have been
  // removed.
  EXPECT_EQ(dzpt_cancel(g_plain_id), ESRCH);
}

// Each layer wait that is a cancellation point, with a thread blocked in it.
TEST(ThreadTest, CancelEndsAThreadAtEachWait) {
  dzpt_mutex_t m;
  dzpt_cond_t c;
  ASSERT_EQ(dzpt_mutex_init(&m, nullptr), 0);
  ASSERT_EQ(dzpt_cond_init(&c, nullptr), 0);
  std::atomic<bool> stop_blocker{false};
  LayerThread blocker;
  blocker.fn = [&]() -> void * {
    while (!stop_blocker.load())
      std::this_thread::sleep_for(1ms);
    return nullptr;
  };
  // Runs through all the cases so that the join case has a live thread to block on.
  ASSERT_EQ(blocker.start(), 0);

  struct Case {
    const char *name;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"cond_wait",
       [&] {
         dzpt_mutex_lock(&m);
         dzpt_cond_wait(&c, &m);
       }},
      {"cond_timedwait",
       [&] {
         dzpt_mutex_lock(&m);
         // A minute is far beyond the test's running time, so a timeout cannot be mistaken for the
         // cancellation.
         struct timespec late = pt_test::realtime_after(60s);
         dzpt_cond_timedwait(&c, &m, &late);
       }},
      {"delay",
       [] {
         struct timespec long_time = {60, 0};
         dzpt_delay(&long_time);
       }},
      {"join", [&] { dzpt_join(blocker.id, nullptr); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Becomes true only if the wait returns normally, which a cancelled thread must never see.
    std::atomic<bool> returned{false};
    LayerThread t;
    t.fn = [&]() -> void * {
      k.wait();
      returned = true;
      return nullptr;
    };
    ASSERT_EQ(t.start(), 0);
    // Lets the thread reach its wait. A cancel that comes sooner stays pending and is acted on at
    // the wait, so the result is the same.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dzpt_cancel(t.id), 0);
    EXPECT_EQ(t.join(), DZPT_CANCELED);
    EXPECT_FALSE(returned.load());
    // The thread left neither the mutex held nor itself queued.
    EXPECT_EQ(dzpt_mutex_trylock(&m), 0);
    // Releases the probe's own hold, so the next case's thread can lock m.
    EXPECT_EQ(dzpt_mutex_unlock(&m), 0);
  }
  EXPECT_EQ(dzpt_cond_destroy(&c), 0);
  EXPECT_EQ(dzpt_mutex_destroy(&m), 0);
  // A cancelled joiner gave its claim up: the blocker can still be joined.
  stop_blocker = true;
  EXPECT_EQ(blocker.join(), nullptr);
}

TEST(ThreadTest, CancelIsActedOnOnlyAtCancellationPoints) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> passed_lock{false};
  dzpt_mutex_t m = DZPT_MUTEX_INITIALIZER;
  LayerThread t;
  t.fn = [&]() -> void * {
    // Waits until the cancel request has been made, so the mutex calls below run with it already
    // pending.
    while (!cancelled.load())
      std::this_thread::sleep_for(1ms);
    // Mutex operations are no cancellation points.
    dzpt_mutex_lock(&m);
    dzpt_mutex_unlock(&m);
    passed_lock = true;
    // The first cancellation point the thread meets; if it returned, join would yield null instead
    // of DZPT_CANCELED.
    dzpt_testcancel();
    return nullptr;
  };
  ASSERT_EQ(t.start(), 0);
  EXPECT_EQ(dzpt_cancel(t.id), 0);
  cancelled = true;
  EXPECT_EQ(t.join(), DZPT_CANCELED);
  EXPECT_TRUE(passed_lock.load());
}

TEST(ThreadTest, DelayWaitsAndChecksItsInterval) {
  auto before = std::chrono::steady_clock::now();
  // 20 * 1000 * 1000 ns is 20 ms. It is measured on the steady clock, so a change of the wall
  // clock cannot upset the comparison.
  struct timespec short_time = {0, 20 * 1000 * 1000};
  EXPECT_EQ(dzpt_delay(&short_time), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  // Nanoseconds run from 0 to 999999999, so 1000000000 is the first value too large.
  const struct timespec bad[] = {{-1, 0}, {0, -1}, {0, 1000000000L}};
  for (const auto &b : bad)
    EXPECT_EQ(dzpt_delay(&b), EINVAL);
  EXPECT_EQ(dzpt_delay(nullptr), EINVAL);
  struct timespec zero = {0, 0};
  EXPECT_EQ(dzpt_delay(&zero), 0);
}

TEST(ThreadTest, AttributeRefusals) {
  dzpt_attr_t a;
  ASSERT_EQ(dzpt_attr_init(&a), 0);
  EXPECT_EQ(dzpt_attr_setdetachstate(&a, 2), EINVAL);
  EXPECT_EQ(dzpt_attr_setinheritsched(&a, 2), EINVAL);
  EXPECT_EQ(dzpt_attr_setstacksize(&a, 1), EINVAL);
  EXPECT_EQ(dzpt_attr_setstacksize(&a, 1 << 20), 0);
  size_t size = 0;
  EXPECT_EQ(dzpt_attr_getstacksize(&a, &size), 0);
  EXPECT_EQ(size, size_t{1} << 20);
  int v = -1;
  // The refused setters above must have left the defaults in place.
  EXPECT_EQ(dzpt_attr_getdetachstate(&a, &v), 0);
  EXPECT_EQ(v, DZPT_CREATE_JOINABLE);
  EXPECT_EQ(dzpt_attr_getinheritsched(&a, &v), 0);
  EXPECT_EQ(v, DZPT_INHERIT_SCHED);

  dzpt_t t;
  // The attributes are valid at this point, so the refusals are due to the null routine and the
  // null ID pointer.
  EXPECT_EQ(dzpt_create(&t, &a, nullptr, nullptr), EINVAL);
  EXPECT_EQ(dzpt_create(nullptr, &a, return_arg, nullptr), EINVAL);
  ASSERT_EQ(dzpt_create(&t, &a, return_arg, nullptr), 0);
  EXPECT_EQ(dzpt_join(t, nullptr), 0);
  ASSERT_EQ(dzpt_attr_destroy(&a), 0);
  EXPECT_EQ(dzpt_create(&t, &a, return_arg, nullptr), EINVAL);
  EXPECT_EQ(dzpt_attr_setprio(&a, 0), EINVAL);
  EXPECT_EQ(dzpt_attr_destroy(&a), EINVAL);
}

TEST(ThreadTest, PrioritiesAsFarAsThePolicyAllows) {
  // The policy is read at run time because the allowed range depends on it. Under Linux's default
  // policy the range is 0 to 0, so the maximum plus one is 1.
  int policy;
  sched_param sp{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &sp), 0);
  int prio = -1;
  ASSERT_EQ(dzpt_getprio(dzpt_self(), &prio), 0);
  EXPECT_EQ(prio, sp.sched_priority);
  EXPECT_EQ(dzpt_setprio(dzpt_self(), prio), 0);
  EXPECT_EQ(dzpt_setprio(dzpt_self(), sched_get_priority_max(policy) + 1), EINVAL);
  EXPECT_EQ(dzpt_getprio(0, &prio), ESRCH);
  EXPECT_EQ(dzpt_getprio(dzpt_self(), nullptr), EINVAL);

  // An explicit priority is checked against the creator's policy.
  dzpt_attr_t a;
  ASSERT_EQ(dzpt_attr_init(&a), 0);
  ASSERT_EQ(dzpt_attr_setinheritsched(&a, DZPT_EXPLICIT_SCHED), 0);
  ASSERT_EQ(dzpt_attr_setprio(&a, sp.sched_priority), 0);
  dzpt_t t;
  ASSERT_EQ(dzpt_create(&t, &a, return_arg, nullptr), 0);
  EXPECT_EQ(dzpt_join(t, nullptr), 0);
  // The setter takes the out-of-range number; dzpt_create is what checks it against the policy and
  // refuses.
  ASSERT_EQ(dzpt_attr_setprio(&a, sched_get_priority_max(policy) + 1), 0);
  EXPECT_EQ(dzpt_create(&t, &a, return_arg, nullptr), EINVAL);
  EXPECT_EQ(dzpt_attr_destroy(&a), 0);
}

// The system's own cancellation of a thread that waits in the layer: the
// thread must leave no record behind in the queue it waited in.
struct CancelledWaiter {
  dzpt_mutex_t m = DZPT_MUTEX_INITIALIZER;
  dzpt_cond_t c = DZPT_COND_INITIALIZER;
  std::atomic<bool> waiting{false};

  static void *wait(void *p) {
    auto *self = static_cast<CancelledWaiter *>(p);
    dzpt_mutex_lock(&self->m);
    // Set while m is held. The test can therefore lock m only after dzpt_cond_wait has released
    // it, which means the waiter is queued.
    self->waiting = true;
    dzpt_cond_wait(&self->c, &self->m);
    return nullptr;
  }
};

TEST(ThreadTest, SystemCancelOfAWaitingThreadLeavesNothingQueued) {
  CancelledWaiter w;
  pthread_t plain;
  ASSERT_EQ(pthread_create(&plain, nullptr, CancelledWaiter::wait, &w), 0);
  ASSERT_TRUE(eventually([&] { return w.waiting.load(); }));
  ASSERT_EQ(dzpt_mutex_lock(&w.m), 0);  // the waiter is queued once this succeeds
  ASSERT_EQ(dzpt_mutex_unlock(&w.m), 0);
  // Goes past dzpt_cancel to the system call, so the layer has to clean up during the thread's
  // unwinding.
  ASSERT_EQ(pthread_cancel(plain), 0);
  void *value = nullptr;
  ASSERT_EQ(pthread_join(plain, &value), 0);
  EXPECT_EQ(value, PTHREAD_CANCELED);
  EXPECT_EQ(dzpt_mutex_trylock(&w.m), 0);
  EXPECT_EQ(dzpt_mutex_unlock(&w.m), 0);
  // With the queue empty the signal wakes nobody, yet it still succeeds, as does the destroy.
  EXPECT_EQ(dzpt_cond_signal(&w.c), 0);
  EXPECT_EQ(dzpt_cond_destroy(&w.c), 0);
}

// The child of a fork has only the forking thread, under a new thread ID.
TEST(ThreadTest, ForkedChildKnowsItsOwnThread) {
  dzpt_t parent_id = dzpt_self();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Failures in the child are gathered as bits, because its test assertions would not reach the
    // parent: 1 for the ID, 2 for the registry, 4 for starting threads. An exit status of 6 would
    // mean the last two failed.
    int status = 0;
    // On Linux the sole thread of a new process has a thread ID equal to the process ID, so a
    // cached parent ID would be caught.
    if (dzpt_self() != static_cast<dzpt_t>(getpid()) || dzpt_self() == parent_id)
      status |= 1;
    int prio;
    if (dzpt_getprio(dzpt_self(), &prio) != 0 || dzpt_getprio(parent_id, &prio) != ESRCH)
      status |= 2;
    dzpt_t t;
    void *value = nullptr;
    if (dzpt_create(&t, nullptr, return_arg, &status) != 0 || dzpt_join(t, &value) != 0 ||
        value != &status)
      status |= 4;
    // Leaves without exit handlers or stream flushing, so output buffered before the fork is not
    // printed twice and the child does not go on to later tests.
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
