// A directory server that accepts connections and never answers: the
// plug-in gives up after its wait (KVOLDAP_TIMEOUT) instead of holding the
// database client for ever. Each case runs the harness in a process of its
// own, since the wait is read once per process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_host.h"
#include "plugin_test_util.h"
#include "scripted_peer.h"

namespace {

using dz::test::ScriptedPeer;
using plugin_test::RunResult;
namespace step = dz::test::step;

class SilentServerTest : public ::testing::Test {
 protected:
  RunResult run(const std::string &config_text, const std::vector<std::string> &args,
                const std::string &input) {
    std::string config = (dir_ / "DIDIZUVOSecurity.ini").string();
    plugin_test::write_file(config, config_text);
    std::vector<std::string> argv{KVO_AUTH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--module", KVO_AUTH_MODULE});
    return plugin_test::run_program(argv, input,
                                    {{"KVOLDAPSecurityConfig", config}, {"KVOPATH", std::nullopt},
                                     {"KVOLDAP_TIMEOUT", "1"}});
  }

  ScriptedPeer peer_{{step::read_pdu(), step::never_answer()}};
  plugin_test::TempDir dir_;
};

TEST_F(SilentServerTest, SearchIdentityBindTimesOut) {
  RunResult r = run(plugin_e2e::config_for(peer_.host_port()),
                    {"check-password", "--password-stdin", "alice"}, "alice-pw-1\n");
  EXPECT_EQ(r.exit_code, 16) << r.err;
  EXPECT_NE(r.err.find("InitLDAP: bind failed rc=85 (Timed out)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("alice-pw-1"), std::string::npos);
}

TEST_F(SilentServerTest, AnonymousSearchTimesOut) {
  RunResult r = run(plugin_e2e::config_for(peer_.host_port(), "", {"SEARCH_DN", "SEARCH_PW"}),
                    {"whoami"}, "");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("ldap_search_s failed rc=85 (Timed out)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("LDAP error while searching for AuthID."), std::string::npos) << r.err;
}

}  // namespace
