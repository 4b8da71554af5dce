/*
 * Checks reading, setting, removing, comparing and updating environment variables. Each test holds
 * a ScopedEnv guard that fixes the starting state and restores the variable at the end.
 * Throughout, an unset variable and an empty one are different states, and bad arguments come back
 * as EINVAL or false.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include "test_files.h"

using namespace dz::platform;
using dztest::ScopedEnv;

TEST(Env, GetSetUnset) {
  ScopedEnv guard("DZ_TEST_ENV", nullptr);
  EXPECT_FALSE(env_get("DZ_TEST_ENV"));
  EXPECT_EQ(env_set("DZ_TEST_ENV", "v1"), 0);
  EXPECT_EQ(env_get("DZ_TEST_ENV"), "v1");
  EXPECT_EQ(env_set("DZ_TEST_ENV", ""), 0);
  // An empty value is returned as an empty string, not as an absent one.
  EXPECT_EQ(env_get("DZ_TEST_ENV"), "");
  EXPECT_EQ(env_unset("DZ_TEST_ENV"), 0);
  EXPECT_FALSE(env_get("DZ_TEST_ENV"));

  EXPECT_FALSE(env_get(nullptr));
  EXPECT_EQ(env_set(nullptr, "x"), EINVAL);
  EXPECT_EQ(env_set("DZ_TEST_ENV", nullptr), EINVAL);
  // '=' separates name and value in the environment, so it cannot be part of a name.
  EXPECT_EQ(env_set("BAD=NAME", "x"), EINVAL);
  EXPECT_EQ(env_set("", "x"), EINVAL);
  EXPECT_EQ(env_unset(nullptr), EINVAL);
}

TEST(Env, PresenceAndExactValueWithoutACopy) {
  ScopedEnv guard("DZ_TEST_ENV", nullptr);
  EXPECT_FALSE(env_is_set("DZ_TEST_ENV"));
  EXPECT_FALSE(env_equals("DZ_TEST_ENV", ""));
  ASSERT_EQ(env_set("DZ_TEST_ENV", ""), 0);
  EXPECT_TRUE(env_is_set("DZ_TEST_ENV"));  // empty is still set
  EXPECT_TRUE(env_equals("DZ_TEST_ENV", ""));
  ASSERT_EQ(env_set("DZ_TEST_ENV", "FALSE"), 0);
  EXPECT_TRUE(env_equals("DZ_TEST_ENV", "FALSE"));
  EXPECT_FALSE(env_equals("DZ_TEST_ENV", "false"));
  // A mere prefix of the value is no match, and the comparison above is case-sensitive.
  EXPECT_FALSE(env_equals("DZ_TEST_ENV", "FALS"));
  EXPECT_FALSE(env_is_set(nullptr));
  EXPECT_FALSE(env_equals(nullptr, "x"));
  EXPECT_FALSE(env_equals("DZ_TEST_ENV", nullptr));
}

TEST(Env, UpdateSeesTheOldValueAndMayLeaveIt) {
  ScopedEnv guard("DZ_TEST_ENV", "old");
  // Building a string from old is valid only because the guard set the variable; for an unset one
  // old would be null.
  EXPECT_EQ(env_update("DZ_TEST_ENV", [](const char *old) -> std::optional<std::string> {
              return std::string(old) + "+new";
            }),
            0);
  EXPECT_EQ(env_get("DZ_TEST_ENV"), "old+new");
  // An empty optional means leave the variable alone, and still counts as success.
  EXPECT_EQ(env_update("DZ_TEST_ENV", [](const char *) { return std::optional<std::string>(); }), 0);
  EXPECT_EQ(env_get("DZ_TEST_ENV"), "old+new");
  EXPECT_EQ(env_update("DZ_TEST_ENV", nullptr), EINVAL);
}
