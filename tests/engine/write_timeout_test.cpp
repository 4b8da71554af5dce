// LDAP_LIB_WRITE_TIMEOUT is read once per process, so every case runs in a
// child process of its own that sets the variable first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "engine_util.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_request.h"
#include "platform/env.h"
#include "test_net.h"

using namespace dz::engine_test;

namespace {

using Clock = std::chrono::steady_clock;

// The cases check how long a blocked write may last and how LDAP_LIB_WRITE_TIMEOUT is read. Each
// body runs inside EXPECT_EXIT and reports through its exit status, since the library keeps the
// first value it reads for the life of the process. The variable must therefore be set or unset
// before the child's first library call. The blocked write itself comes from a listener that never
// reads, shared by the first three cases.
class WriteTimeout : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for the child instead of only forking, so
  // no value already read in the parent is carried over.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A server whose kernel accepts the connection but that never reads: a
// large enough request fills both socket buffers and the write waits.
int write_to_a_server_that_never_reads(const struct timeval *caller_timeout, bool *closed) {
  uint16_t port = 0;
  // Nothing calls accept; the kernel completes the handshake from the listen backlog. The listener
  // has to stay open until the function returns, or the write would fail for another reason than
  // the timeout.
  dz::test::UniqueFd listener = dz::test::listen_tcp("127.0.0.1", 0, port);
  LDAP *ld = ldap_init(("127.0.0.1:" + std::to_string(port)).c_str(), 0);
  if (ld == nullptr) return -1;
  // 32 << 20 is 33554432 bytes, 32 MiB, sent as one filter value.
  std::string huge(32 << 20, 'w');
  int rc = 0;
  send_search(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, eq("description", huge), {}, caller_timeout, &rc);
  *closed = ldap_conn_is_closed(ld->ld_defconn);
  // Unbinding ends the session, so the closed state is read before it.
  ldap_unbind(ld);
  return rc;
}

TEST_F(WriteTimeout, OverrideBoundsAWriteWithoutCallerTimeout) {
  // The caller gives no limit, so the one-second override has to end the write. The 30-second
  // bound is loose to tolerate a slow machine.
  EXPECT_EXIT(
      {
        dz::platform::env_set("LDAP_LIB_WRITE_TIMEOUT", "1");
        bool closed = false;
        auto start = Clock::now();
        int rc = write_to_a_server_that_never_reads(nullptr, &closed);
        bool bounded = Clock::now() - start < std::chrono::seconds(30);
        std::exit(rc == LDAP_SERVER_DOWN && closed && bounded && ldap_write_timeout_override() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WriteTimeout, OverrideReplacesALongerCallerTimeout) {
  // The caller allows 3600 seconds; ending within 30 shows that the override's 1 second was used
  // instead.
  EXPECT_EXIT(
      {
        dz::platform::env_set("LDAP_LIB_WRITE_TIMEOUT", "1");
        struct timeval hour = tv(3600);
        bool closed = false;
        auto start = Clock::now();
        int rc = write_to_a_server_that_never_reads(&hour, &closed);
        bool bounded = Clock::now() - start < std::chrono::seconds(30);
        std::exit(rc == LDAP_SERVER_DOWN && bounded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WriteTimeout, CallerTimeoutWithoutOverride) {
  // Unsetting the variable shields the case from the environment the tests run in. An override of
  // 0 means none is in force, so the caller's own second applies.
  EXPECT_EXIT(
      {
        dz::platform::env_unset("LDAP_LIB_WRITE_TIMEOUT");
        struct timeval second = tv(1);
        bool closed = false;
        int rc = write_to_a_server_that_never_reads(&second, &closed);
        std::exit(rc == LDAP_SERVER_DOWN && closed && ldap_write_timeout_override() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each parameter pairs the variable's text with the number of seconds it must be read as.
class WriteTimeoutValue : public ::testing::TestWithParam<std::pair<const char *, int>> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(WriteTimeoutValue, IsReadAs) {
  auto [text, seconds] = GetParam();
  EXPECT_EXIT(
      {
        dz::platform::env_set("LDAP_LIB_WRITE_TIMEOUT", text);
        int first = ldap_write_timeout_override();
        dz::platform::env_set("LDAP_LIB_WRITE_TIMEOUT", "9");  // read once: no effect now
        std::exit(first == seconds && ldap_write_timeout_override() == seconds ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Only a whole, non-negative number counts: "5" gives 5, but "5x" gives 0 rather than 5, and "-3"
// and "abc" give 0 as well.
INSTANTIATE_TEST_SUITE_P(Values, WriteTimeoutValue,
                         ::testing::Values(std::make_pair("5", 5), std::make_pair("0", 0), std::make_pair("-3", 0),
                                           std::make_pair("abc", 0), std::make_pair("5x", 0),
                                           std::make_pair("", 0)));

}  // namespace
