// Secure connections of SSL sessions against real servers on loopback:
// slapd's ldaps port, openssl s_server with chosen certificates and
// versions, a listener that never answers and a relay that cuts a record.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_ssl_sockio.h"
#include "libldap/ldap_ssl_toolkit.h"
#include "openssl_server.h"
#include "slapd_fixture.h"
#include "ssl_peers.h"
#include "ssl_session.h"
#include "test_paths.h"
#include "test_net.h"
#include "test_process.h"
#include "test_tempdir.h"

namespace {

using dz::test::OpensslServer;
using dz::test::SlapdServer;
using dz::test::test_certs;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace users = dz::test::users;

constexpr int kHandshakeFailed = 0x74;

using dz::test::localhost;
using dz::test::Session;
using dz::test::ssl_session;

std::string text_option(LDAP *ld, int option) {
  char *v = nullptr;
  if (ldap_get_option(ld, option, &v) != 0 || v == nullptr) return "(none)";
  std::string s = v;
  ldap_memfree(v);
  return s;
}

int int_option(LDAP *ld, int option, int preset = -7) {
  int v = preset;
  ldap_get_option(ld, option, &v);
  return v;
}

int bind_alice(LDAP *ld) { return ldap_simple_bind_s(ld, users::alice.dn, users::alice.password); }

// Certificates the shared set lacks, signed on the spot.
class ExtraCerts {
 public:
  ExtraCerts() {
    const auto &c = test_certs();
    dz::test::write_file(dir_.path() / "ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    make("expired", c.ca_cert(), c.dir / "ca.key", "-1");
    make("other-ca", c.other_ca_cert(), c.dir / "other-ca.key", "30");
  }
  fs::path cert(const std::string &name) const { return dir_.path() / (name + ".pem"); }
  fs::path key(const std::string &name) const { return dir_.path() / (name + ".key"); }

 private:
  void make(const std::string &name, const fs::path &ca, const fs::path &ca_key, const std::string &days) {
    auto d = dir_.path();
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key(name).string(), "-subj", "/CN=localhost", "-out", (d / (name + ".csr")).string()});
    run({"openssl", "x509", "-req", "-in", (d / (name + ".csr")).string(), "-CA", ca.string(), "-CAkey",
         ca_key.string(), "-CAcreateserial", "-CAserial", (d / "serial").string(), "-days", days, "-extfile",
         (d / "ext").string(), "-out", cert(name).string()});
  }
  static void run(const std::vector<std::string> &argv) {
    auto r = dz::test::run_command(argv, std::chrono::seconds(30));
    if (!r.ok()) throw std::runtime_error(r.describe(argv));
  }
  dz::test::TempDir dir_{"ssl_conn_certs"};
};

const ExtraCerts &extra_certs() {
  static ExtraCerts certs;
  return certs;
}

OpensslServer s_server(const fs::path &cert, const fs::path &key, std::vector<std::string> more = {"-www"}) {
  std::vector<std::string> a = {"-cert", cert.string(), "-key", key.string()};
  a.insert(a.end(), more.begin(), more.end());
  return OpensslServer(a);
}

class SecureConnection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dz::test::ssl_client_init_once(), 0); }
};

TEST_F(SecureConnection, BindAndSearchOverLdaps) {
  SlapdServer &ds = SlapdServer::shared_tls();
  Session ld = ssl_session(localhost(ds.ldaps_port()));
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(int_option(ld.get(), LDAP_OPT_SSL_IN_USE), -7);  // no connection yet: left alone
  ASSERT_EQ(bind_alice(ld.get()), 0);
  LDAPMessage *res = nullptr;
  char attr[] = "uid";
  char *attrs[] = {attr, nullptr};
  ASSERT_EQ(ldap_search_s(ld.get(), "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=bob)", attrs, 0, &res), 0);
  EXPECT_EQ(ldap_count_entries(ld.get(), res), 1);
  ldap_msgfree(res);

  EXPECT_EQ(int_option(ld.get(), LDAP_OPT_SSL_IN_USE), 1);
  EXPECT_EQ(text_option(ld.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL), "TLSV13");
  EXPECT_NE(text_option(ld.get(), LDAP_OPT_SSL_NEGOTIATED_CIPHER), "(none)");
  EXPECT_EQ(text_option(ld.get(), LDAP_OPT_SSL_CERT_ELEMENT_673), "localhost");  // the first alternative name
  EXPECT_EQ(text_option(ld.get(), LDAP_OPT_SSL_CERT_ELEMENT_610), "localhost");

  // A plain session has no secure socket to ask.
  Session plain(ldap_init(ds.host().c_str(), ds.port()));
  ASSERT_EQ(bind_alice(plain.get()), 0);
  char *v = nullptr;
  EXPECT_EQ(ldap_get_option(plain.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL, &v), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_option(plain.get(), LDAP_OPT_SSL_CERT_ELEMENT_673, &v), LDAP_PARAM_ERROR);
  EXPECT_EQ(int_option(plain.get(), LDAP_OPT_SSL_IN_USE), -7);
}

// Opens the session's connection with an anonymous bind request, without
// waiting for an answer (s_server speaks no LDAP): the request's result.
int open_connection_of(LDAP *ld) { return ldap_simple_bind(ld, "", "") > 0 ? 0 : ldap_get_lderrno(ld, nullptr, nullptr); }

// The handle's protocol list goes to its socket. The toolkit offers TLS 1.3
// wherever TLS 1.2 is enabled, so a TLS12 handle gets 1.2 from a 1.2 server
// and 1.3 from slapd; without TLS 1.2 nothing is left at OpenSSL's security
// level.
TEST_F(SecureConnection, HandleProtocolList) {
  SlapdServer &ds = SlapdServer::shared_tls();
  OpensslServer only12 = s_server(test_certs().server_cert(), test_certs().server_key(), {"-www", "-tls1_2"});
  struct Case {
    const char *protocols;
    uint16_t port;
    int rc;
    const char *negotiated;
  } cases[] = {
      {"TLS12", only12.port(), 0, "TLSV12"},
      {"TLS12", ds.ldaps_port(), 0, "TLSV13"},
      {"TLS10,TLS11", ds.ldaps_port(), LDAP_SERVER_DOWN, "(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.protocols) + " to " + std::to_string(c.port));
    Session ld = ssl_session(localhost(c.port), c.protocols);
    EXPECT_EQ(open_connection_of(ld.get()), c.rc);
    EXPECT_EQ(text_option(ld.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL), c.negotiated);
  }
}

// A certificate that cannot be verified fails the set-up with 0x74 (the
// toolkit's reason in the extended error) and leaves no secure socket; the
// next host is tried.
TEST_F(SecureConnection, UnverifiableCertificatesFailOverToTheNextHost) {
  SlapdServer &ds = SlapdServer::shared_tls();
  const auto &c = test_certs();
  const auto &x = extra_certs();
  struct Case {
    const char *what;
    fs::path cert, key;
    int reason;
  } cases[] = {
      {"wrong CA", x.cert("other-ca"), x.key("other-ca"), 402 /* untrusted */},
      {"wrong host", c.wrong_host_cert(), c.wrong_host_key(), 405 /* host name mismatch */},
      {"expired", x.cert("expired"), x.key("expired"), 403 /* expired */},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    OpensslServer bad = s_server(k.cert, k.key);
    {
      Session ld = ssl_session(localhost(bad.port()));
      dz::test::UniqueFd fd = dz::test::connect_tcp("127.0.0.1", bad.port(), std::chrono::seconds(5));
      ASSERT_TRUE(fd.valid());
      Sockbuf sb{};
      sb.sb_sd = fd.get();
      fcntl(sb.sb_sd, F_SETFL, fcntl(sb.sb_sd, F_GETFL) | O_NONBLOCK);
      EXPECT_EQ(dz::open_ssl_connection(ld.get(), &sb, "localhost", bad.port()), kHandshakeFailed);
      EXPECT_EQ(sb.sb_ssl_handle, nullptr);
      EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), kHandshakeFailed);
      EXPECT_EQ(int_option(ld.get(), LDAP_OPT_EXT_ERROR), k.reason);
    }
    // An operation reports the walk's 81; the reason stays readable.
    Session alone = ssl_session(localhost(bad.port()));
    EXPECT_EQ(bind_alice(alone.get()), LDAP_SERVER_DOWN);
    EXPECT_EQ(int_option(alone.get(), LDAP_OPT_EXT_ERROR), k.reason);
    EXPECT_EQ(int_option(alone.get(), LDAP_OPT_SSL_IN_USE), -7);

    Session two = ssl_session(localhost(bad.port()) + " " + localhost(ds.ldaps_port()));
    EXPECT_EQ(bind_alice(two.get()), 0);
    EXPECT_EQ(text_option(two.get(), LDAP_OPT_CONNECT_ATTEMPTS),
              localhost(bad.port()) + " (SSL set-up failed), " + localhost(ds.ldaps_port()) + " (connected)");
  }
}

// A peer that takes the connection and never answers the ClientHello ends
// the handshake after one wait: 5 s by default, or what the variables say.
// It was sent the ClientHello and nothing of the bind.
TEST_F(SecureConnection, HandshakeTimeoutOfASilentPeer) {
  struct Case {
    const char *name, *value;
    long long want_ms;
  } cases[] = {
      {nullptr, nullptr, 5000},
      {"WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT", "1", 1000},
      {"WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "1500", 1500},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name != nullptr ? k.name : "default");
    if (k.name != nullptr) setenv(k.name, k.value, 1);
    dz::ssl::testing::reset_sockio_state();
    dz::test::SilentListener silent;
    Session ld = ssl_session(localhost(silent.port()));
    auto t0 = Clock::now();
    EXPECT_EQ(bind_alice(ld.get()), LDAP_SERVER_DOWN);
    long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, k.want_ms - 100);
    EXPECT_LT(took, k.want_ms + 2000);
    std::string got = silent.received();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], 0x16);  // a handshake record
    EXPECT_EQ(got[5], 0x01);  // ClientHello
    EXPECT_EQ(got.find(users::alice.dn), std::string::npos);
    EXPECT_EQ(got.find(users::alice.password), std::string::npos);
    if (k.name != nullptr) unsetenv(k.name);
    dz::ssl::testing::reset_sockio_state();
  }
}

// After the handshake a server that never answers (s_server waits for an
// HTTP request line that never comes) leaves the caller's own time-out in
// charge: the wait ends, nothing hangs inside the toolkit.
TEST_F(SecureConnection, ServerSilentAfterHandshake) {
  OpensslServer mute = s_server(test_certs().server_cert(), test_certs().server_key());
  Session ld = ssl_session(localhost(mute.port()));
  int id = ldap_simple_bind(ld.get(), users::alice.dn, users::alice.password);
  ASSERT_GT(id, 0);
  struct timeval limit = {1, 0};
  LDAPMessage *res = nullptr;
  auto t0 = Clock::now();
  EXPECT_EQ(ldap_result(ld.get(), id, 1, &limit, &res), 0);
  long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_LT(took, 5000);
  EXPECT_EQ(res, nullptr);
}

// The server's response record is cut half-way and the connection closed.
TEST_F(SecureConnection, PeerClosesMidRecord) {
  SlapdServer &ds = SlapdServer::shared_tls();
  dz::test::CuttingRelay relay(ds.ldaps_port());
  Session ld = ssl_session(localhost(relay.port()), "TLS12");
  auto t0 = Clock::now();
  int rc = bind_alice(ld.get());
  long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_TRUE(relay.cut());
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);
  EXPECT_LT(took, 10000);
}

int session_reused(LDAP *ld) {
  auto *holder = static_cast<LDAPSslHolder *>(ld->ld_defconn->lconn_sb.sb_ssl_handle);
  int v = -1;
  if (holder != nullptr) ldap_zek_entry_points()->zek_attribute_get_numeric_value(holder->sh_soc, ZEK_SESSION_REUSED, &v);
  return v;
}

// A session is offered again only to the host name and port that made it.
TEST_F(SecureConnection, ResumptionOnlyWithTheSameHostAndPort) {
  OpensslServer first = s_server(test_certs().server_cert(), test_certs().server_key(), {"-www", "-tls1_2"});
  OpensslServer second = s_server(test_certs().server_cert(), test_certs().server_key(), {"-www", "-tls1_2"});
  auto reused_after_handshake = [](const std::string &host) {
    Session ld = ssl_session(host);
    ldap_simple_bind(ld.get(), "", "");  // opens the connection; s_server does not answer LDAP
    return session_reused(ld.get());
  };
  EXPECT_EQ(reused_after_handshake(localhost(first.port())), 0);
  EXPECT_EQ(reused_after_handshake(localhost(first.port())), 1);
  EXPECT_EQ(reused_after_handshake("127.0.0.1:" + std::to_string(first.port())), 0);
  EXPECT_EQ(reused_after_handshake(localhost(second.port())), 0);
}

}  // namespace
