// The global library locks: one creation under a race of first users,
// exclusion, and failures that are traced but not reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "libdebug/debug.h"
#include "libldap/ldap_lock.h"
#include "test_tempdir.h"

namespace {

// Exercises the four library lock pairs and judges them by what they write to the debug trace. The
// lock functions return nothing, so a refused lock or unlock shows up just as text: SetUp sends
// the trace to a file in a temporary directory, and the tests count substrings in it. The mutexes
// belong to the process, not to the fixture, so each test has to leave them released, and their
// creation can be seen only by the first test to use them.
struct TracedLocks : ::testing::Test {
  dz::test::TempDir dir{"ldap_lock"};
  std::string trace_path = (dir / "trace.log").string();

  void SetUp() override {
    ASSERT_EQ(ldap_debug_set_file(trace_path.c_str()), 0);
    ldap_debug_set_mask(ldap_debug_level_bits(LDAP_DBG_MUTEX) | ldap_debug_level_bits(LDAP_DBG_ERROR));
  }
  void TearDown() override {
    ldap_debug_set_mask(0);
    ldap_debug_close_file();
  }
  int count(const std::string &needle) {
    std::string text = dz::test::read_file(trace_path);
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }
};

using LockPair = std::pair<void (*)(), void (*)()>;
const LockPair kLocks[] = {{ldap_lock_plugin, ldap_unlock_plugin},
                           {ldap_lock_global, ldap_unlock_global},
                           {ldap_lock_ssl, ldap_unlock_ssl},
                           {ldap_lock_xlate, ldap_unlock_xlate}};

// Every thread's first call is a lock operation, all at the same moment.
TEST_F(TracedLocks, FirstUsersRacingCreateTheMutexesOnce) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 500;
  std::atomic<int> at_start{0};
  long guarded[4] = {0, 0, 0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      at_start.fetch_add(1);
      // Holds each thread until all 12 have arrived, so that the first lock calls, which create
      // the mutexes, collide.
      while (at_start.load() < kThreads)
        std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Staggers the threads over the locks: thread 5 starts at lock 1, then takes 2, 3 and 0.
        int which = (t + r) % 4;
        kLocks[which].first();
        ++guarded[which];
        kLocks[which].second();
      }
    });
  for (auto &th : threads)
    th.join();
  // Each thread visits each lock 500 / 4 = 125 times, so each plain counter must reach 12 * 125 =
  // 1500; a lost update would leave it lower.
  for (long g : guarded)
    EXPECT_EQ(g, long{kThreads} * kRounds / 4);

  int created = count("MUTEX ");
  if (created == 0)
    GTEST_SKIP() << "the locks were created earlier in this process";
  EXPECT_EQ(created, 4);
  EXPECT_EQ(count(" src/libraries/libldap/ldap_lock "), 4);
  EXPECT_EQ(count("Error in"), 0);
  EXPECT_EQ(count("pthread_mutex_init failed"), 0);
}

TEST_F(TracedLocks, SecondLockOnOneThreadIsOnlyTraced) {
  ldap_lock_ssl();
  ldap_lock_ssl();
  EXPECT_EQ(count("Error in pthread_mutex_lock at File src/libraries/libldap/ldap_lock, Line "), 1);
  EXPECT_EQ(count(", errno " + std::to_string(EDEADLK) + "\n"), 1);
  // Still held once: another thread cannot have it.
  std::atomic<bool> other_has_it{false};
  std::thread other([&] {
    ldap_lock_ssl();
    other_has_it = true;
    ldap_unlock_ssl();
  });
  // A slow start of the other thread can hide a fault here but cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_has_it.load());
  // One unlock is enough, because the refused second lock added no hold.
  ldap_unlock_ssl();
  other.join();
  EXPECT_TRUE(other_has_it.load());

  ldap_unlock_ssl();
  EXPECT_EQ(count("Error in pthread_mutex_unlock at File src/libraries/libldap/ldap_lock, Line "), 1);
  EXPECT_EQ(count(", errno " + std::to_string(EPERM) + "\n"), 1);
}

TEST(LibraryLocks, EnsureIsIdempotentAndLocksAreIndependent) {
  ldap_ensure_mutexes();
  ldap_ensure_mutexes();
  // Holding all four at once: they are separate mutexes.
  for (const auto &l : kLocks)
    l.first();
  for (const auto &l : kLocks)
    l.second();
}

}  // namespace
