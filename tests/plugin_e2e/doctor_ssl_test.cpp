// kvo-auth doctor over LDAPS: the handshake step with the build's SSL
// toolkit, against the right and a wrong certificate authority.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_test_util.h"
#include "slapd_fixture.h"
#include "ssl_support.h"

namespace {

using dz::test::SlapdServer;
using plugin_test::RunResult;

class DoctorSslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_e2e::use_build_toolkit(); }

  RunResult doctor(const std::filesystem::path &keydb) {
    const SlapdServer &ds = SlapdServer::shared_tls();
    std::string config = (dir_ / "DIDIZUVOSecurity.ini").string();
    plugin_test::write_file(config, plugin_e2e::ssl_config_for(ds.ldaps_host_port(), keydb,
                                                               ds.certs().keydb_password()));
    return plugin_test::run_program({KVO_AUTH_EXE, "doctor", "--user", "alice", config}, "",
                                    {{"KVOLDAPSecurityConfig", std::nullopt}, {"KVOLDAP_TIMEOUT", std::nullopt}});
  }
  plugin_test::TempDir dir_;
};

TEST_F(DoctorSslTest, HandshakeWithTheRightCaPasses) {
  RunResult r = doctor(SlapdServer::shared_tls().certs().keydb());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(plugin_e2e::holds(r.out, "SSL handshake with " + SlapdServer::shared_tls().ldaps_host_port() +
                                           " ... pass"))
      << r.out;
  EXPECT_TRUE(plugin_e2e::holds(r.out, "TLSV1")) << r.out;
  EXPECT_TRUE(plugin_e2e::holds(r.out, "certificate verified, subject CN '")) << r.out;
  EXPECT_FALSE(plugin_e2e::holds(r.out, SlapdServer::shared_tls().certs().keydb_password()));
}

TEST_F(DoctorSslTest, CertificateOfAnotherCaFailsTheHandshake) {
  RunResult r = doctor(SlapdServer::shared_tls().certs().keydb_other_ca());
  EXPECT_EQ(r.exit_code, 16) << r.out << r.err;
  EXPECT_TRUE(plugin_e2e::holds(r.out, "SSL handshake with " + SlapdServer::shared_tls().ldaps_host_port() +
                                           " ... FAIL"))
      << r.out;
  EXPECT_TRUE(plugin_e2e::holds(r.out, "what to do: the server's certificate must be issued by a CA in SSL_KEYFILE"))
      << r.out;
  EXPECT_FALSE(plugin_e2e::holds(r.out, "bind as")) << r.out;
}

}  // namespace
