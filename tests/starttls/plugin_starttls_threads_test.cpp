// Sixteen host threads checking passwords through the module at once, every
// session upgraded with StartTLS in the one process-wide SSL environment.
#include <gtest/gtest.h>

#include "mixed_checks.h"
#include "slapd_fixture.h"
#include "ssl_support.h"

namespace {

TEST(PluginStartTlsConcurrency, SixteenThreadsMixingUsersAndPasswords) {
  plugin_e2e::use_build_toolkit();
  plugin_e2e::PluginHost &host = plugin_e2e::PluginHost::instance();
  const dz::test::SlapdServer &ds = dz::test::SlapdServer::shared_tls();
  const dz::test::TestCerts &certs = ds.certs();
  plugin_e2e::Outcome init = host.init(plugin_e2e::config_for(
      ds.host_port(), "START_TLS=true\nSSL_KEYFILE=" + certs.keydb_ca_only().string() + "\nSSL_PW=" +
                          certs.keydb_password() + "\n"));
  ASSERT_EQ(init.rc, 0) << init.message.value_or("");
  plugin_e2e::CheckTally tally = plugin_e2e::run_mixed_checks(host, 16, 30);
  EXPECT_EQ(tally.done, 16 * 30);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_TRUE(host.log().empty());
}

}  // namespace
