/*
 * Checks that env_update performs its read and write as one step when several threads change the
 * same variable. Each thread appends distinct elements to a shared colon-separated list and also
 * reads it, so readers and writers overlap. After the join, the list is split and counted.
 */
#include "platform/env.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "test_files.h"

using namespace dz::platform;
using dztest::ScopedEnv;

// Each thread appends its own element; a read and write that were not one
// step would lose some of them.
TEST(EnvThreads, ConcurrentUpdatesLoseNothing) {
  ScopedEnv guard("DZ_TEST_LIST", nullptr);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string item = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // The first update sees null because the guard removed the variable; it then stores the
        // item without a leading colon.
        env_update("DZ_TEST_LIST", [&](const char *old) {
          return std::optional<std::string>(old ? std::string(old) + ":" + item : item);
        });
        (void)env_get("DZ_TEST_LIST");
      }
    });
  }
  for (auto &th : threads) th.join();
  std::optional<std::string> list = env_get("DZ_TEST_LIST");
  ASSERT_TRUE(list);
  // 8 threads times 50 items gives 400 elements, and one lost update would make it fewer.
  EXPECT_EQ(path_list_split(*list, ':').size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(path_list_contains(*list, ':', "/t" + std::to_string(t) + "/" + std::to_string(kEach - 1)));
}
