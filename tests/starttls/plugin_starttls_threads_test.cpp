// Sixteen host threads checking passwords through the module at once, every
// session upgraded with StartTLS in the one process-wide SSL environment.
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

TEST(PluginStartTlsConcurrency, SixteenThreadsMixingUsersAndPasswords) {
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 30;
  plugin_e2e::use_build_toolkit();
  plugin_e2e::PluginHost &host = plugin_e2e::PluginHost::instance();
  const SlapdServer &ds = SlapdServer::shared_tls();
  const dz::test::TestCerts &certs = ds.certs();
  plugin_e2e::Outcome init = host.init(plugin_e2e::config_for(
      ds.host_port(), "START_TLS=true\nSSL_KEYFILE=" + certs.keydb_ca_only().string() + "\nSSL_PW=" +
                          certs.keydb_password() + "\n"));
  ASSERT_EQ(init.rc, 0) << init.message.value_or("");
  const users::User *people[] = {&users::alice, &users::bob, &users::carol, &users::dana};
  const kvo_auth_functions &table = host.table();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const users::User *u = people[(t + i) % 4];
        bool good = (i + t) % 3 != 0;
        uint32_t flags = i % 2 == 0 ? 4u : 0u;
        std::string password = good ? u->password : std::string("not-") + u->password;
        void *token = nullptr;
        char *message = nullptr;
        int32_t length = 0;
        int32_t rc = table.check_password(u->uid, static_cast<int32_t>(std::strlen(u->uid)), 0, nullptr, 0,
                                          password.data(), static_cast<int32_t>(password.size()), nullptr, 0,
                                          nullptr, 0, flags, &token, &message, &length);
        bool right = rc == (good ? 0 : -10) && message == nullptr;
        if (right && good && flags == 4) {
          plugin_e2e::TokenView v = plugin_e2e::view_token(token);
          right = v.has_session && v.user_dn == u->dn && v.authid == u->authid;
        } else if (token != nullptr) {
          right = false;
        }
        if (!right) {
          wrong.fetch_add(1);
          ADD_FAILURE() << u->uid << (good ? " good" : " bad") << " flags " << flags << ": rc " << rc << " "
                        << (message != nullptr ? message : "");
        }
        table.free_error_message(message);
        table.free_token(token, nullptr, nullptr);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(host.log().empty());
}

}  // namespace
