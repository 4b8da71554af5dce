// The plug-in with START_TLS=true, through the harness (one process per
// case: the SSL environment is made once per process). Whatever goes wrong
// with StartTLS, no bind request, and so no password, leaves in the clear.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "ldap_pdu.h"
#include "platform/username.h"
#include "plugin_host.h"
#include "plugin_test_util.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"
#include "ssl_support.h"

namespace {

using dz::test::PeerContext;
using dz::test::ScriptedPeer;
using dz::test::SlapdServer;
using plugin_test::RunResult;
namespace pdu = dz::test::pdu;
namespace step = dz::test::step;
namespace users = dz::test::users;

// The two secrets that expect_no_password looks for in logs and in captured traffic.
const std::string kUserPassword = users::alice.password;
const std::string kSearchPassword = users::search.password;

class PluginStartTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string me;
    ASSERT_EQ(dz::platform::current_user_name(me), 0);
    // Gives both servers an entry whose uid is the account running the tests, so that whoami can
    // map that account to STARTTLS_ME. The servers are shared, so this happens once for the suite
    // and not once per test.
    for (SlapdServer *ds : {&SlapdServer::shared_tls(), &SlapdServer::shared()})
      ds->add_ldif("dn: cn=starttls-me,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
                   "objectClass: kvoUser\nsn: Me\n" + dz::test::ldif_attr("uid", me) + "kvoAuthID: STARTTLS_ME\n");
  }

  // extra goes in last, after SSL_PW, and has to bring its own newline.
  std::string config(const std::string &host_port, const std::filesystem::path &keydb,
                     const std::string &extra = "") const {
    return plugin_e2e::config_for(host_port, "START_TLS=true\nSSL_KEYFILE=" + keydb.string() +
                                                 "\nSSL_PW=" + certs_.keydb_password() + "\n" + extra);
  }

  // Writes the configuration to the same file in the test's directory on each call, then starts
  // the host program as a new process. The module option is added behind the caller's arguments,
  // so args begins with the command.
  RunResult run(const std::string &config_text, const std::vector<std::string> &args,
                const std::string &input = "") {
    std::string file = (dir_ / "DIDIZUVOSecurity.ini").string();
    plugin_test::write_file(file, config_text);
    std::vector<std::string> argv{KVO_AUTH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--module", KVO_AUTH_MODULE});
    return plugin_test::run_program(
        argv, input,
        {{"KVOLDAPSecurityConfig", file},
         {"KVOPATH", std::nullopt},
         {"KVOLDAP_TIMEOUT", "5"},
         {"DIDIZUVO_REGISTRY", plugin_e2e::toolkit_registry().string()},
         {"ZEKIT_CLIENT_VERSION", std::nullopt},
         {"ZEKIT_LOCAL_INSTALL_MODE", std::nullopt}});
  }

  // The password goes in through standard input with a newline, as --password-stdin expects, and
  // so stays out of the argument list.
  RunResult check_alice(const std::string &config_text, const std::string &password = kUserPassword) {
    return run(config_text, {"check-password", "--password-stdin", "alice"}, password + "\n");
  }

  // Looks for the search account's password as well as the user's, since the plug-in's own bind
  // could leak just as a user's could.
  static void expect_no_password(const std::string &seen, const std::string &where) {
    for (const std::string &secret : {kUserPassword, kSearchPassword})
      EXPECT_FALSE(plugin_e2e::holds(seen, secret)) << secret << " reached " << where << ":\n" << seen;
  }

  const dz::test::TestCerts &certs_ = dz::test::test_certs();
  plugin_test::TempDir dir_;
};

TEST_F(PluginStartTls, WhoAmIAndPasswordChecks) {
  std::string text = config(SlapdServer::shared_tls().host_port(), certs_.keydb_ca_only(), "DEBUG=true\n");
  RunResult who = run(text, {"whoami"});
  EXPECT_EQ(who.exit_code, 0) << who.err;
  EXPECT_NE(who.out.find("AuthID: STARTTLS_ME\n"), std::string::npos) << who.out;
  // The text stops at TLSV1, so it matches TLSV12 and TLSV13 too.
  EXPECT_NE(who.err.find("InitLDAP: SSL session: protocol TLSV1"), std::string::npos) << who.err;

  RunResult good = run(text, {"check-password", "--password-stdin", "--flags", "4", "alice"}, kUserPassword + "\n");
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_NE(good.out.find("token AuthID: ALICE\n"), std::string::npos) << good.out;
  // Code 10 and not 16: the session came up and the password itself was turned down.
  EXPECT_EQ(check_alice(text, "Not-Alices-1").exit_code, 10);
  expect_no_password(who.err + good.err, "the log");
}

TEST_F(PluginStartTls, ServerWithoutTlsFailsTheCallback) {
  RunResult r = check_alice(config(SlapdServer::shared().host_port(), certs_.keydb_ca_only()));
  EXPECT_EQ(r.exit_code, 16) << r.err;
  // The text ends at "rc=" because the code that follows is the server's choice.
  EXPECT_NE(r.err.find("InitLDAP: StartTLS refused by the server rc="), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PluginStartTls, UntrustedCertificateFailsTheCallback) {
  RunResult r = check_alice(config(SlapdServer::shared_tls().host_port(), certs_.keydb_other_ca()));
  EXPECT_EQ(r.exit_code, 16) << r.err;
  EXPECT_NE(r.err.find("InitLDAP: StartTLS failed rc=116 (Failed to connect to ssl server.)"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// A plain listener in the directory's place: it refuses StartTLS, or agrees
// and then speaks LDAP instead of TLS. Either way it never gets a bind.
TEST_F(PluginStartTls, PlainListenerNeverGetsABind) {
  // Builds a reply that echoes the request's message id, as LDAP requires for the client to match
  // it. Agreement (code 0) names the StartTLS operation, a refusal leaves the name empty.
  auto answer = [](int code) {
    return step::reply([code](const PeerContext &c) {
      return pdu::extended_response(c.last_message_id, code, code == 0 ? LDAP_EXOP_START_TLS : "");
    });
  };
  struct Case {
    const char *name;
    std::vector<dz::test::PeerStep> script;
  };
  // In the second script the peer waits for one byte after agreeing, the start of the client's
  // handshake, and then sends a successful bind response in the clear.
  const std::vector<Case> cases = {
      {"refuses", {step::read_pdu(), answer(LDAP_PROTOCOL_ERROR), step::never_answer()}},
      {"agrees, then LDAP", {step::read_pdu(), answer(0), step::read_bytes(1), step::send(pdu::bind_response(2, 0)),
                             step::never_answer()}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One peer serves both commands of a case, so its records cover at least two connections.
    ScriptedPeer peer(c.script);
    for (const char *command : {"whoami", "check-password"}) {
      RunResult r = std::string(command) == "whoami" ? run(config(peer.host_port(), certs_.keydb_ca_only()), {command})
                                                     : check_alice(config(peer.host_port(), certs_.keydb_ca_only()));
      EXPECT_EQ(r.exit_code, 16) << command << "\n" << r.err;
      // Cut after "StartTLS " so that it fits both the refused and the failed message.
      EXPECT_NE(r.err.find("InitLDAP: StartTLS "), std::string::npos) << r.err;
    }
    peer.stop();
    for (size_t i = 0; i < peer.connections(); ++i) {
      // The tag check finds a bind that parsed as a request; the search of the raw bytes below
      // also finds a password in data that did not.
      for (const dz::test::PeerPdu &p : peer.pdus(i)) EXPECT_NE(p.op_tag, pdu::kBindRequest) << "connection " << i;
      expect_no_password(peer.received(i), "the listener");
    }
    // Without this, a plug-in that never connected would pass, because the loop above would have
    // nothing to check.
    EXPECT_GE(peer.connections(), 2u);
  }
}

TEST_F(PluginStartTls, EnableSslWithStartTlsIsAConfigurationError) {
  std::string text = plugin_e2e::config_for(SlapdServer::shared_tls().host_port(), "ENABLE_SSL=true\nSTART_TLS=true\n");
  RunResult r = check_alice(text);
  EXPECT_EQ(r.exit_code, 25) << r.err;
  EXPECT_NE(r.err.find("kvoldapReadConfig: START_TLS=true on line 9 of "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot be used with ENABLE_SSL=true"), std::string::npos) << r.err;
  // Either false: no error.
  text = plugin_e2e::config_for(SlapdServer::shared().host_port(), "ENABLE_SSL=false\nSTART_TLS=false\n");
  // With both switches off the password check has to succeed over the plain connection.
  EXPECT_EQ(check_alice(text).exit_code, 0);
}

}  // namespace
