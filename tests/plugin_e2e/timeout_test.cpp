// A directory server that accepts connections and never answers: the
// plug-in gives up after its wait (KVOLDAP_TIMEOUT) instead of holding the
// database client for ever. Each case runs the harness in a process of its
// own, since the wait is read once per process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../connect/connect_util.h"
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

// Connection failures name each host and port tried and why it failed, in
// a line after the message, for the search identity's bind and for an
// anonymous search alike.
TEST_F(SilentServerTest, UnreachableServersSayWhatWasTried) {
  dz::connect_test::FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not fill the listener's queue";
  std::string refused = "127.0.0.1:" + std::to_string(dz::test::free_port());
  std::string silent = "127.0.0.1:" + std::to_string(full.port());
  std::string hosts = refused + " " + silent + " no-such-host.invalid";
  std::string tried = "\ntried " + refused + " (connection refused), " + silent +
                      " (timed out), no-such-host.invalid:389 (name not found)";

  RunResult bind = run(plugin_e2e::config_for(hosts), {"check-password", "--password-stdin", "alice"},
                       "alice-pw-1\n");
  EXPECT_EQ(bind.exit_code, 16) << bind.err;
  EXPECT_NE(bind.err.find("InitLDAP: bind failed rc=81 (Can't contact LDAP server)\n"
                          "SearchDN='cn=search,ou=services,dc=example,dc=com'" + tried),
            std::string::npos)
      << bind.err;
  EXPECT_EQ(bind.err.find("alice-pw-1"), std::string::npos);
  EXPECT_EQ(bind.err.find("search-pw"), std::string::npos);

  RunResult search = run(plugin_e2e::config_for(hosts, "", {"SEARCH_DN", "SEARCH_PW"}), {"whoami"}, "");
  EXPECT_EQ(search.exit_code, 1) << search.err;
  EXPECT_NE(search.err.find("kvoldapFindAttrib: unexpected LDAP rc=81 (Can't contact LDAP server)" + tried),
            std::string::npos)
      << search.err;
}

}  // namespace
