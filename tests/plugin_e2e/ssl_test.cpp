// The plug-in over LDAPS in one host process: the real module, the build's
// SSL toolkit, slapd's ldaps port, and a host that uses OpenSSL itself.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fixture_users.h"
#include "platform/username.h"
#include "plugin_host.h"
#include "slapd_fixture.h"
#include "ssl_support.h"
#include "test_net.h"

namespace {

using dz::test::SlapdServer;
namespace users = dz::test::users;

// Both members are references to process-wide objects, so the module and the directory carry their
// state from one test to the next.
class PluginSslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plugin_e2e::use_build_toolkit();
    std::string me;
    ASSERT_EQ(dz::platform::current_user_name(me), 0);
    // whoami() looks up the operating system user, so that user needs an entry of their own.
    // SSL_ME is the answer the test then expects.
    SlapdServer::shared_tls().add_ldif(
        "dn: cn=ssl-me,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
        "objectClass: kvoUser\nsn: Me\n" + dz::test::ldif_attr("uid", me) + "kvoAuthID: SSL_ME\n");
  }

  plugin_e2e::PluginHost &host_ = plugin_e2e::PluginHost::instance();
  const SlapdServer &ds_ = SlapdServer::shared_tls();
};

// Used both as failure output and as the text searched for secrets, so it has to include every
// line whatever its level.
std::string log_text(const plugin_e2e::PluginHost &host) {
  std::string all;
  for (const plugin_e2e::LogLine &line : host.log())
    all += "level " + std::to_string(line.level) + ": " + line.text + "\n";
  return all;
}

TEST_F(PluginSslTest, WhoAmIAndPasswordChecksOverLdaps) {
  const dz::test::TestCerts &certs = ds_.certs();
  // Both forms of host: an ldaps URL, and host:port with ENABLE_SSL.
  for (const std::string &hosts : {ds_.ldaps_uri(), ds_.ldaps_host_port()}) {
    SCOPED_TRACE(hosts);
    // ssl_config_for writes ENABLE_SSL=true in both rounds, so the URL form is also tried with
    // that setting present.
    plugin_e2e::Outcome init = host_.init(
        plugin_e2e::ssl_config_for(hosts, certs.keydb(), certs.keydb_password(), "DEBUG=true\n"));
    ASSERT_EQ(init.rc, 0) << init.message.value_or("");

    plugin_e2e::WhoAmI who = host_.whoami();
    EXPECT_EQ(who.rc, 0) << who.message.value_or("") << log_text(host_);
    EXPECT_EQ(who.authid, "SSL_ME");

    plugin_e2e::Check good = host_.check({users::alice.uid, users::alice.password, 4});
    EXPECT_EQ(good.rc, 0) << good.message.value_or("") << log_text(host_);
    // An ASSERT, because the lines below dereference the token.
    ASSERT_TRUE(good.token.has_value());
    EXPECT_TRUE(good.token->has_session);
    EXPECT_EQ(good.token->user_dn, users::alice.dn);
    EXPECT_EQ(good.token->authid, "ALICE");

    plugin_e2e::Check bad = host_.check({users::alice.uid, "Not-Alices-1"});
    EXPECT_EQ(bad.rc, -10) << bad.message.value_or("");

    // DEBUG shows what the handshake settled on; never a password.
    std::string log = log_text(host_);
    // The needle stops after TLSV1, so longer protocol names that begin this way match too.
    EXPECT_TRUE(plugin_e2e::holds(log, "InitLDAP: SSL session: protocol TLSV1")) << log;
    // Covers the key database's password, the right and the wrong user password, and the search
    // identity's.
    for (const std::string &secret : {certs.keydb_password(), std::string(users::alice.password),
                                     std::string("Not-Alices-1"), std::string(users::search.password)})
      EXPECT_FALSE(plugin_e2e::holds(log, secret)) << secret;
  }
}

// The host's own TLS client, verifying slapd's certificate against the
// test CA, and a digest: OpenSSL as the database client itself uses it.
std::string host_tls_round(uint16_t port, const std::string &ca) {
  // Returns an empty string on success, otherwise a description of the problem. Later steps run
  // only while problem is empty, so an early failure is not overwritten by its consequences.
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return "SSL_CTX_new failed";
  std::string problem;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) problem = "CA not loaded";
  // SSL_set_fd does not take ownership of the descriptor. UniqueFd closes it on return, after
  // SSL_shutdown and SSL_free have finished with it.
  dz::test::UniqueFd fd = dz::test::connect_tcp("127.0.0.1", port, std::chrono::milliseconds(5000));
  SSL *ssl = problem.empty() ? SSL_new(ctx) : nullptr;
  if (problem.empty() && ssl == nullptr) problem = "SSL_new failed";
  if (ssl != nullptr) {
    SSL_set_fd(ssl, fd.get());
    // Without this call the handshake would check only the certificate chain, not whether the
    // certificate was issued for this address.
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) problem = "handshake failed: " + std::to_string(ERR_get_error());
    else if (SSL_get_verify_result(ssl) != X509_V_OK) problem = "not verified";
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // A digest needs no network, so it tests the host's OpenSSL apart from the connection. SHA-256
  // of "abc" is 32 bytes, beginning with ba and ending with ad.
  if (problem.empty() && EVP_Digest("abc", 3, md, &md_len, EVP_sha256(), nullptr) != 1) problem = "digest failed";
  if (problem.empty() && (md_len != 32 || md[0] != 0xba || md[31] != 0xad)) problem = "wrong digest";
  return problem;
}

TEST_F(PluginSslTest, HostThatUsesOpenSslKeepsWorking) {
  const std::string ca = ds_.certs().ca_cert().string();
  // A round before this test's init() shows that the host's TLS works, so a failure in the loop
  // points to what the plug-in did in between.
  ASSERT_EQ(host_tls_round(ds_.ldaps_port(), ca), "");
  ASSERT_EQ(host_.init(plugin_e2e::ssl_config_for(ds_.ldaps_uri(), ds_.certs().keydb(),
                                                  ds_.certs().keydb_password()))
                .rc,
            0);
  // Plug-in and host take turns in one process, so any OpenSSL state that a check disturbs shows
  // up in the next handshake.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host_.check({users::bob.uid, users::bob.password}).rc, 0);
    EXPECT_EQ(host_tls_round(ds_.ldaps_port(), ca), "") << "after check " << i;
  }
}

}  // namespace
