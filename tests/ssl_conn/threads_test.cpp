// Several threads opening SSL sessions at once, the first ones while the
// per-socket record template is still being built: each binds and
// searches over ldaps on its own sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixture_users.h"
#include "libldap/ldap_ssl_sockio.h"
#include "ssl_session.h"

namespace {

TEST(SecureConnectionThreads, ConcurrentSessionsBindAndSearch) {
  ASSERT_EQ(dz::test::ssl_client_init_once(), 0);
  dz::test::SlapdServer &ds = dz::test::SlapdServer::shared_tls();
  dz::ssl::testing::reset_sockio_state();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; i++) {
        dz::test::Session ld = dz::test::ssl_session(dz::test::localhost(ds.ldaps_port()));
        if (ld == nullptr ||
            ldap_simple_bind_s(ld.get(), dz::test::users::bob.dn, dz::test::users::bob.password) != 0) {
          failures++;
          continue;
        }
        LDAPMessage *res = nullptr;
        if (ldap_search_s(ld.get(), "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=carol)", nullptr, 0, &res) != 0 ||
            ldap_count_entries(ld.get(), res) != 1)
          failures++;
        ldap_msgfree(res);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
