/*
 * Checks that the current user's name is taken from the password database and how it is handed
 * out, as a string or into a caller's buffer. The expected name is looked up here through the
 * effective user id, so the tests need an account entry for the user who runs them.
 */
#include "platform/username.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "test_files.h"

using namespace dz::platform;
using dztest::ScopedEnv;

namespace {
std::string expected_name() {
  struct passwd *pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}
}  // namespace

TEST(UserName, ComesFromThePasswordDatabaseNotTheEnvironment) {
  ScopedEnv user("USER", "someone-else");
  ScopedEnv logname("LOGNAME", "someone-else");
  std::string name;
  ASSERT_EQ(current_user_name(name), 0);
  EXPECT_EQ(name, expected_name());
  EXPECT_NE(name, "someone-else");
}

TEST(UserName, SizeCountsTheNul) {
  std::string want = expected_name();
  ASSERT_FALSE(want.empty());
  // For a four-letter name this is 5, the letters plus the NUL.
  const uint32_t exact = static_cast<uint32_t>(want.size() + 1);

  char buf[4096];
  // The size goes in as the buffer's capacity and comes back as the bytes needed.
  uint32_t size = sizeof buf;
  ASSERT_EQ(current_user_name(buf, &size), 0);
  EXPECT_EQ(size, exact);
  EXPECT_STREQ(buf, want.c_str());

  // Exactly the size needed is enough; one byte less is not, and the
  // buffer is left alone.
  std::memset(buf, 'x', sizeof buf);
  size = exact;
  EXPECT_EQ(current_user_name(buf, &size), 0);
  EXPECT_STREQ(buf, want.c_str());
  std::memset(buf, 'x', sizeof buf);
  // After ERANGE the size holds the full need, so a caller can enlarge the buffer and try again.
  size = exact - 1;
  EXPECT_EQ(current_user_name(buf, &size), ERANGE);
  EXPECT_EQ(size, exact);
  EXPECT_EQ(buf[0], 'x');

  EXPECT_EQ(current_user_name(nullptr, &size), EINVAL);
  EXPECT_EQ(current_user_name(buf, nullptr), EINVAL);
}
