// Many host threads checking passwords through the module at once, each
// call on sessions of its own: every answer must be the right one.
#include <gtest/gtest.h>

#include "mixed_checks.h"
#include "slapd_fixture.h"

namespace {

TEST(PluginConcurrency, SixteenThreadsMixingUsersAndPasswords) {
  plugin_e2e::PluginHost &host = plugin_e2e::PluginHost::instance();
  ASSERT_EQ(host.init(plugin_e2e::config_for(dz::test::SlapdServer::shared().host_port())).rc, 0);
  plugin_e2e::CheckTally tally = plugin_e2e::run_mixed_checks(host, 16, 200);
  EXPECT_EQ(tally.done, 16 * 200);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_TRUE(host.log().empty());
}

}  // namespace
