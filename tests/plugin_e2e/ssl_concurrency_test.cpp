// Many host threads checking passwords through the module at once over
// LDAPS: every call opens its own SSL sessions in the one process-wide SSL
// environment, and every answer must be the right one.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_users.h"
#include "plugin_host.h"
#include "slapd_fixture.h"
#include "ssl_support.h"

namespace {

using dz::test::SlapdServer;
namespace users = dz::test::users;

struct Attempt {
  const users::User *user;
  bool good;
  uint32_t flags;
};

TEST(PluginSslConcurrency, SixteenThreadsMixingUsersAndPasswordsOverLdaps) {
  constexpr int kThreads = 16;
  // Each call makes two or three TLS handshakes.
  constexpr int kCallsPerThread = 40;
  // Comes before init, which sets up the SSL client and needs the toolkit by then.
  plugin_e2e::use_build_toolkit();
  plugin_e2e::PluginHost &host = plugin_e2e::PluginHost::instance();
  const SlapdServer &ds = SlapdServer::shared_tls();
  plugin_e2e::Outcome init = host.init(
      plugin_e2e::ssl_config_for(ds.ldaps_uri(), ds.certs().keydb(), ds.certs().keydb_password()));
  ASSERT_EQ(init.rc, 0) << init.message.value_or("");
  const users::User *people[] = {&users::alice, &users::bob, &users::carol, &users::dana};
  const kvo_auth_functions &table = host.table();
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Thread 0 starts with alice, a wrong password and flags 4; thread 1 with bob, a good
        // password and flags 4. Within one thread a user always gets the same flags, as both
        // follow the parity of i, so it takes odd and even threads together to cover every mix.
        Attempt a{people[(t + i) % 4], (i + t) % 3 != 0, (i % 2 == 0) ? 4u : 0u};
        std::string password = a.good ? a.user->password : std::string("not-") + a.user->password;
        void *token = nullptr;
        char *message = nullptr;
        int32_t length = 0;
        int32_t rc = table.check_password(
            a.user->uid, static_cast<int32_t>(std::strlen(a.user->uid)), 0, nullptr, 0,
            password.data(), static_cast<int32_t>(password.size()), nullptr, 0, nullptr, 0, a.flags,
            &token, &message, &length);
        // A wrong password is an ordinary answer, -10 without a message.
        bool right = rc == (a.good ? 0 : -10) && message == nullptr;
        if (right && a.good && a.flags == 4) {
          plugin_e2e::TokenView v = plugin_e2e::view_token(token);
          // Comparing the token with this call's own user catches an answer mixed up with another
          // thread's.
          right = v.has_session && v.user_dn == a.user->dn && v.authid == a.user->authid;
        } else if (token != nullptr) {
          // A token is expected only for a good password with flags 4.
          right = false;
        }
        if (!right) {
          wrong.fetch_add(1);
          ADD_FAILURE() << a.user->uid << (a.good ? " good" : " bad") << " flags " << a.flags
                        << ": rc " << rc << " " << (message != nullptr ? message : "");
        }
        // Freed only after the failure text above has read the message.
        table.free_error_message(message);
        table.free_token(token, nullptr, nullptr);
        done.fetch_add(1);
      }
    });
  }
  // The counters are final only once every thread has ended.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads * kCallsPerThread);
  EXPECT_EQ(wrong.load(), 0);
  // About a third of the calls are refused, yet none of them may log a line.
  EXPECT_TRUE(host.log().empty());
}

}  // namespace
