// Thread-specific keys: values per thread and destructors at thread end,
// for threads the layer started and for threads it did not.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "pt_test_util.h"
#include "pthread/pthread_layer.h"

namespace {

// Atomic because the destructor runs on the thread that is ending, while the test reads the
// results from its own.
std::atomic<int> g_destroyed{0};
std::atomic<intptr_t> g_last_value{0};

void count_destructor(void *value) {
  g_destroyed.fetch_add(1);
  g_last_value.store(reinterpret_cast<intptr_t>(value));
}

// Thread body for both kinds of thread. The first get must succeed with null, which shows that a
// new thread does not see its creator's value; 0x42 is then left behind for the destructor. The
// argument points at the creator's key, so the creator has to join before that variable goes away.
void *set_value(void *arg) {
  auto key = *static_cast<dzpt_key_t *>(arg);
  void *v = nullptr;
  EXPECT_EQ(dzpt_getspecific(key, &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(dzpt_setspecific(key, reinterpret_cast<void *>(0x42)), 0);
  EXPECT_EQ(dzpt_getspecific(key, &v), 0);
  EXPECT_EQ(v, reinterpret_cast<void *>(0x42));
  return nullptr;
}

TEST(KeyTest, DestructorRunsAtTheEndOfEveryKindOfThread) {
  dzpt_key_t key;
  ASSERT_EQ(dzpt_key_create(&key, count_destructor), 0);
  // Zeroed so that the totals can be checked exactly: 1 after the layer's thread, 2 after the
  // plain one.
  g_destroyed = 0;

  dzpt_t layer_thread;
  ASSERT_EQ(dzpt_create(&layer_thread, nullptr, set_value, &key), 0);
  ASSERT_EQ(dzpt_join(layer_thread, nullptr), 0);
  // Join returns only once the thread has ended, destructors included.
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(g_last_value.load(), 0x42);

  // Started without the layer, which first meets this thread when it calls dzpt_getspecific.
  pthread_t plain;
  ASSERT_EQ(pthread_create(&plain, nullptr, set_value, &key), 0);
  ASSERT_EQ(pthread_join(plain, nullptr), 0);
  EXPECT_EQ(g_destroyed.load(), 2);

  // A thread that left its value null gets no destructor call.
  ASSERT_EQ(pthread_create(&plain, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
  ASSERT_EQ(pthread_join(plain, nullptr), 0);
  EXPECT_EQ(g_destroyed.load(), 2);
  EXPECT_EQ(dzpt_key_delete(key), 0);
}

TEST(KeyTest, ValuesArePerThread) {
  dzpt_key_t key;
  ASSERT_EQ(dzpt_key_create(&key, nullptr), 0);
  // Set before the other thread starts: if values were shared, set_value would find &key instead
  // of null, and its 0x42 would show up here afterwards.
  ASSERT_EQ(dzpt_setspecific(key, &key), 0);
  dzpt_t t;
  ASSERT_EQ(dzpt_create(&t, nullptr, set_value, &key), 0);
  ASSERT_EQ(dzpt_join(t, nullptr), 0);
  void *v = nullptr;
  EXPECT_EQ(dzpt_getspecific(key, &v), 0);
  EXPECT_EQ(v, &key);
  EXPECT_EQ(dzpt_key_delete(key), 0);
}

TEST(KeyTest, UnknownAndDeletedKeysAreRefused) {
  dzpt_key_t key;
  ASSERT_EQ(dzpt_key_create(&key, nullptr), 0);
  ASSERT_EQ(dzpt_key_delete(key), 0);
  void *v = nullptr;
  // A key that was once valid and numbers that were not handed out here must be refused alike by
  // all three calls.
  for (dzpt_key_t k : {key, static_cast<dzpt_key_t>(100000), static_cast<dzpt_key_t>(-1)}) {
    EXPECT_EQ(dzpt_key_delete(k), EINVAL);
    EXPECT_EQ(dzpt_setspecific(k, &v), EINVAL);
    EXPECT_EQ(dzpt_getspecific(k, &v), EINVAL);
  }
  EXPECT_EQ(dzpt_key_create(nullptr, nullptr), EINVAL);
  // A valid key again, so the EINVAL below can only be due to the null result pointer.
  ASSERT_EQ(dzpt_key_create(&key, nullptr), 0);
  EXPECT_EQ(dzpt_getspecific(key, nullptr), EINVAL);
  EXPECT_EQ(dzpt_key_delete(key), 0);
}

}  // namespace
