// Many host threads checking passwords through the module at once over
// LDAPS: every call opens its own SSL sessions in the one process-wide SSL
// environment, and every answer must be the right one.
#include <gtest/gtest.h>

#include "mixed_checks.h"
#include "slapd_fixture.h"
#include "ssl_support.h"

namespace {

TEST(PluginSslConcurrency, SixteenThreadsMixingUsersAndPasswordsOverLdaps) {
  plugin_e2e::use_build_toolkit();
  plugin_e2e::PluginHost &host = plugin_e2e::PluginHost::instance();
  const dz::test::SlapdServer &ds = dz::test::SlapdServer::shared_tls();
  plugin_e2e::Outcome init = host.init(
      plugin_e2e::ssl_config_for(ds.ldaps_uri(), ds.certs().keydb(), ds.certs().keydb_password()));
  ASSERT_EQ(init.rc, 0) << init.message.value_or("");
  // Each call makes two or three TLS handshakes.
  plugin_e2e::CheckTally tally = plugin_e2e::run_mixed_checks(host, 16, 40);
  EXPECT_EQ(tally.done, 16 * 40);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_TRUE(host.log().empty());
}

}  // namespace
