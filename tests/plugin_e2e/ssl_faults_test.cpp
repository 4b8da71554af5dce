// The plug-in over LDAPS when something is wrong, through the harness: each
// case runs kvo-auth in a process of its own, since the SSL environment (key
// database, password) is set up once per process. The servers that stand
// where the directory should be record what they were sent: no password may
// ever reach them, in the clear or after a handshake that should have failed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_users.h"
#include "openssl_server.h"
#include "plugin_host.h"
#include "plugin_test_util.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"
#include "ssl_support.h"
#include "stunnel_fixture.h"

namespace {

using dz::test::ScriptedPeer;
using dz::test::SlapdServer;
using plugin_test::RunResult;
namespace step = dz::test::step;
namespace users = dz::test::users;

const std::string kUserPassword = users::alice.password;
const std::string kSearchPassword = users::search.password;

class SslFaultsTest : public ::testing::Test {
 protected:
  RunResult run(const std::string &config_text, const std::vector<std::string> &args,
                const std::string &input = "", const std::string &timeout = "5") {
    std::string config = (dir_ / "DIDIZUVOSecurity.ini").string();
    plugin_test::write_file(config, config_text);
    std::vector<std::string> argv{KVO_AUTH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // check-config reads the file itself; the other commands load the module.
    if (args.front() != "check-config") argv.insert(argv.end(), {"--module", KVO_AUTH_MODULE});
    return plugin_test::run_program(
        argv, input,
        {{"KVOLDAPSecurityConfig", config},
         {"KVOPATH", std::nullopt},
         {"KVOLDAP_TIMEOUT", timeout},
         // Every trace line on standard error too: no password may be in it.
         {"LDAP_DEBUG", "-1"},
         {"DIDIZUVO_REGISTRY", registry_.string()},
         {"ZEKIT_CLIENT_VERSION", std::nullopt},
         {"ZEKIT_LOCAL_INSTALL_MODE", std::nullopt},
         {"DIDIZUVO_ALTHOME", home_.string()}});
  }

  RunResult check_alice(const std::string &config_text) {
    return run(config_text, {"check-password", "--password-stdin", "alice"}, kUserPassword + "\n");
  }

  static void expect_no_password(const std::string &seen, const std::string &where) {
    for (const std::string &secret : {kUserPassword, kSearchPassword})
      EXPECT_FALSE(plugin_e2e::holds(seen, secret)) << secret << " reached " << where << ":\n" << seen;
  }

  const dz::test::TestCerts &certs_ = dz::test::test_certs();
  plugin_test::TempDir dir_;
  std::filesystem::path registry_ = plugin_e2e::toolkit_registry();
  std::filesystem::path home_ = dir_ / "no-home";
};

// The server's certificate cannot be trusted: the handshake fails, the
// search identity's bind reports it, and the TLS server (which would print
// every byte it decrypted) saw no bind.
TEST_F(SslFaultsTest, UntrustedServerCertificatesFailBeforeAnyBind) {
  plugin_e2e::make_server_cert(dir_.path(), "expired", -30, -1, {"IP:127.0.0.1", "DNS:localhost"});
  struct Case {
    const char *name;
    std::filesystem::path cert, key, keydb;
  } cases[] = {
      {"wrong CA", certs_.server_cert(), certs_.server_key(), certs_.keydb_other_ca()},
      {"wrong host name", certs_.wrong_host_cert(), certs_.wrong_host_key(), certs_.keydb_ca_only()},
      {"expired certificate", dir_ / "expired.pem", dir_ / "expired.key", certs_.keydb_ca_only()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dz::test::OpensslServer server({"-cert", c.cert.string(), "-key", c.key.string()});
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    RunResult r = check_alice(plugin_e2e::ssl_config_for(host, c.keydb, certs_.keydb_password()));
    EXPECT_EQ(r.exit_code, 16) << r.err;
    EXPECT_NE(r.err.find("InitLDAP: bind failed rc=81 (Can't contact LDAP server)\n"
                         "SearchDN='cn=search,ou=services,dc=example,dc=com'\n"
                         "tried " + host + " (SSL set-up failed)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    expect_no_password(server.log(), "the TLS server");
    expect_no_password(r.err + r.out, "the output");
  }
}

// A listener that speaks no TLS and never answers: the first bytes it gets
// are a TLS handshake record, never an LDAP request, and the plug-in gives
// up after its own wait (1 s here, below the library's 5 s), not later.
TEST_F(SslFaultsTest, SilentListenerGetsOnlyAHandshakeAndTheWaitEnds) {
  ScriptedPeer peer({step::never_answer()});
  auto start = std::chrono::steady_clock::now();
  RunResult r = run(plugin_e2e::ssl_config_for(peer.host_port(), certs_.keydb_ca_only(),
                                                       certs_.keydb_password()),
                    {"check-password", "--password-stdin", "alice"}, kUserPassword + "\n", "1");
  EXPECT_FALSE(r.timed_out);
  // A hang bound, not a speed measurement: well below the library's wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_EQ(r.exit_code, 16) << r.err;
  EXPECT_NE(r.err.find("InitLDAP: bind failed rc="), std::string::npos) << r.err;
  ASSERT_GE(peer.connections(), 1u);
  std::string seen = peer.received(0);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x16) << "not a TLS handshake record";
  EXPECT_EQ(static_cast<unsigned char>(seen[1]), 0x03);
  expect_no_password(seen, "the listener");
}

// Key database faults stop the entry point: no connection is ever made.
TEST_F(SslFaultsTest, KeyDatabaseFaultsStopTheEntryPoint) {
  std::filesystem::path no_stash = dir_ / "no-stash.p12";
  std::filesystem::copy_file(certs_.keydb_ca_only(), no_stash);
  struct Case {
    const char *name;
    std::filesystem::path keydb;
    std::string password;
  } cases[] = {
      {"missing key database", dir_ / "missing.p12", certs_.keydb_password()},
      {"wrong key database password", certs_.keydb_ca_only(), "Wrong-Keydb-Pw-9"},
      {"no SSL_PW and no stash file", no_stash, ""},
      {"no SSL_KEYFILE and no home for the default", "", certs_.keydb_password()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({step::never_answer()});
    RunResult r = check_alice(plugin_e2e::ssl_config_for(peer.host_port(), c.keydb, c.password));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("level 2: kvoldapInitSSL: ldap_ssl_client_init failed, rc="), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kvo-auth: kvosecClientAuthPluginInit returned -1"), std::string::npos) << r.err;
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_FALSE(plugin_e2e::holds(r.err + r.out, "Wrong-Keydb-Pw-9"));
    expect_no_password(r.err + r.out, "the output");
  }
}

// Without LibPath the toolkit is not found: check-config says so, and the
// entry point fails with the library's code for it.
TEST_F(SslFaultsTest, ToolkitThatCannotBeFound) {
  registry_ = dir_ / "no-registry.reg";
  std::string config = plugin_e2e::ssl_config_for("127.0.0.1:1", certs_.keydb_ca_only(), certs_.keydb_password());
  RunResult shown = run(config, {"check-config"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("SSL toolkit: version 8, cannot be loaded (PATH and the system's library search)"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.err.find("kvo-auth: warning: the SSL toolkit cannot be loaded: add its directory as LibPath to " +
                           registry_.string()),
            std::string::npos)
      << shown.err;
  RunResult r = check_alice(config);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("kvoldapInitSSL: ldap_ssl_client_init failed, rc=118 (The SSL library cannot be loaded.), "
                       "sslrc=118"),
            std::string::npos)
      << r.err;
}

// SSL_PW or the stash file beside the key database; check-config masks
// SSL_PW and says where the password comes from.
TEST_F(SslFaultsTest, KeyDatabasePasswordOrStashFile) {
  const SlapdServer &ds = SlapdServer::shared_tls();
  std::filesystem::path keydb = dir_ / "client.p12";
  std::filesystem::copy_file(certs_.keydb_ca_only(), keydb);
  std::vector<std::string> stash{DZ_KEYDB_TOOL, "stash", keydb.string(), "--password-file",
                                 certs_.keydb_password_file().string()};
  RunResult made = plugin_test::run_program(stash, "", {});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  for (const std::string &password : {certs_.keydb_password(), std::string()}) {
    SCOPED_TRACE(password.empty() ? "stash file" : "SSL_PW");
    std::string config = plugin_e2e::ssl_config_for(ds.ldaps_host_port(), keydb, password);
    RunResult good = check_alice(config);
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(good.out, "password check: success\n");
    RunResult bad = run(config, {"check-password", "--password-stdin", "alice"}, "Not-Alices-1\n");
    EXPECT_EQ(bad.exit_code, 10) << bad.err;

    RunResult shown = run(config, {"check-config"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_NE(shown.out.find(password.empty() ? "key database password: the stash file " +
                                                    (dir_ / "client.sth").string() + ": present"
                                              : "key database password: SSL_PW=***"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("SSL toolkit: version 8, loads"), std::string::npos) << shown.out;
    for (const RunResult *r : {&good, &bad, &shown})
      EXPECT_FALSE(plugin_e2e::holds(r->out + r->err, certs_.keydb_password()));
  }
}

// Neither SSL_KEYFILE nor SSL_PW: <home>/etc/ldapkey.kdb and the stash file
// beside it, ldapkey.sth.
TEST_F(SslFaultsTest, DefaultKeyDatabaseUnderTheHome) {
  home_ = dir_ / "home";
  std::filesystem::create_directories(home_ / "etc");
  std::filesystem::path keydb = home_ / "etc" / "ldapkey.kdb";
  std::filesystem::copy_file(certs_.keydb_ca_only(), keydb);
  std::vector<std::string> stash{DZ_KEYDB_TOOL, "stash", keydb.string(), "--password-file",
                                 certs_.keydb_password_file().string()};
  ASSERT_EQ(plugin_test::run_program(stash, "", {}).exit_code, 0);
  ASSERT_TRUE(std::filesystem::exists(home_ / "etc" / "ldapkey.sth"));
  std::string config = plugin_e2e::ssl_config_for(SlapdServer::shared_tls().ldaps_host_port(), "", "");
  RunResult r = check_alice(config);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  RunResult shown = run(config, {"check-config"});
  EXPECT_NE(shown.out.find("key database: " + keydb.string() + " (the default, home from DIDIZUVO_ALTHOME): present"),
            std::string::npos)
      << shown.out;
}

// SSL_EXTN_SIGALG reaches the handshake: a list the server's RSA key can
// sign with works, one of ECDSA alone cannot be met. FIPS_MODE=false
// calls nothing and changes nothing that shows.
TEST_F(SslFaultsTest, SignatureAlgorithmsAndFipsMode) {
  const SlapdServer &ds = SlapdServer::shared_tls();
  struct Case {
    const char *extra;
    int exit_code;
  } cases[] = {
      {"SSL_EXTN_SIGALG=rsa_pss_rsae_sha256:RSA+SHA256\n", 0},
      {"SSL_EXTN_SIGALG=ECDSA+SHA256\n", 16},
      {"FIPS_MODE=false\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    RunResult r = check_alice(
        plugin_e2e::ssl_config_for(ds.ldaps_host_port(), certs_.keydb_ca_only(), certs_.keydb_password(), c.extra));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 16) {
      EXPECT_NE(r.err.find("(SSL set-up failed)"), std::string::npos) << r.err;
    }
  }
}

// SECURITY_PROTOCOL against a server that speaks TLS 1.2 at most.
TEST_F(SslFaultsTest, SecurityProtocolAgainstATls12OnlyServer) {
  dz::test::StunnelOptions o;
  o.backend_port = SlapdServer::shared().port();
  o.max_version = "TLSv1.2";
  dz::test::StunnelServer tls12(o);
  for (const char *choice : {"TLSV12", "ALL"}) {
    SCOPED_TRACE(choice);
    RunResult r = check_alice(plugin_e2e::ssl_config_for(
        tls12.host_port(), certs_.keydb_ca_only(), certs_.keydb_password(),
        std::string("SECURITY_PROTOCOL=") + choice + "\nDEBUG=true\n"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("level 3: InitLDAP: SSL session: protocol TLSV12, cipher "), std::string::npos)
        << r.err;
  }
}

}  // namespace
