// Sessions whose host list is an LDAP URL, against a real slapd.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "didizuvo/ldap.h"
#include "../platform/test_files.h"
#include "../ssl_conn/ssl_session.h"
#include "dns_fixture.h"
#include "fixture_users.h"
#include "slapd_fixture.h"

namespace {

using dz::test::SlapdServer;
namespace users = dz::test::users;

// unique_ptr skips its deleter for a null pointer, so a Session made from a failed ldap_init never
// reaches ldap_unbind_s.
struct SessionCloser {
  void operator()(LDAP *ld) const { ldap_unbind_s(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

// Gives -1 when the search fails, which keeps a failure apart from a search that finds nobody. The
// result is freed on both paths.
int count_people(LDAP *ld) {
  LDAPMessage *res = nullptr;
  int rc = ldap_search_s(ld, "ou=people,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, "(uid=alice)", nullptr, 0, &res);
  int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -1;
  ldap_msgfree(res);
  return n;
}

TEST(UrlSession, HostAndPortComeFromTheUrl) {
  const SlapdServer &server = SlapdServer::shared();
  // The port argument is overridden by the one the URL names.
  for (const std::string &url : {server.uri() + "/dc=example,dc=com", server.uri(), "URL:" + server.uri() + "/",
                                 "<" + server.uri() + "/dc=example,dc=com??sub>"}) {
    SCOPED_TRACE(url);
    Session ld(ldap_init(url.c_str(), 9));
    ASSERT_NE(ld, nullptr);
    // A handle alone does not show where the session leads. The bind and the search succeed only
    // if the URL's host and port reached the server that holds alice.
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
    EXPECT_EQ(count_people(ld.get()), 1);
  }
}

TEST(UrlSession, WrongPasswordThroughUrlSession) {
  Session ld(ldap_init(SlapdServer::shared().uri().c_str(), 0));
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, "not-the-password"), LDAP_INVALID_CREDENTIALS);
}

TEST(UrlSession, BadUrlGivesNoSession) {
  // The first port is above 65535 and the second address lacks its closing bracket.
  for (const char *url : {"ldap://127.0.0.1:99999/", "ldap://[::1/"}) {
    SCOPED_TRACE(url);
    LDAP *ld = ldap_init(url, 0);
    EXPECT_EQ(ld, nullptr);
    if (ld != nullptr) ldap_unbind_s(ld);
  }
}

// A URL without a host: the servers of its DN come from SRV records of a
// name server that the registry file names.
class UrlWithoutHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const SlapdServer &ds = SlapdServer::shared();
    std::string hp = ds.host_port();
    auto port = static_cast<uint16_t>(std::stoi(hp.substr(hp.rfind(':') + 1)));
    dz::test::DnsOptions o;
    o.local_domains = {"example.com", "plain.test"};
    // Both SRV records lead to the port of the same slapd. What tells the two hosts apart is the
    // DN in their TXT records: only ds.example.com claims dc=example,dc=com.
    o.srv.push_back({"_ldap._tcp.example.com", "ds.example.com", port, 0, 0});
    o.srv.push_back({"_ldap._tcp.example.com", "other.example.com", port, 1, 0});
    o.txt.push_back({"ds.example.com", {"service: ldap://127.0.0.1/dc=example,dc=com"}});
    o.txt.push_back({"other.example.com", {"service: ldap://127.0.0.1/o=elsewhere"}});
    // The name server has to be running before the registry file is written, because the file
    // contains its address and port.
    dns_ = std::make_unique<dz::test::DnsServer>(o);
    std::string ns = dns_->address() + ":" + std::to_string(dns_->port());
    // The search list begins with plain.test, which has no SRV records here, so the lookup must
    // carry on to example.com to find a server.
    registry_ = std::make_unique<dztest::ScopedEnv>(
        "DIDIZUVO_REGISTRY",
        dir_.write("r.reg", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
                            "\"SearchList\"=\"plain.test example.com\"\n\"NameServer\"=\"" + ns + "\"\n"));
  }
  // Members are destroyed in reverse order, so registry_ goes before the directory holding the
  // file it points to. Keep dir_ first.
  dztest::TempDir dir_;
  std::unique_ptr<dz::test::DnsServer> dns_;
  std::unique_ptr<dztest::ScopedEnv> registry_;
};

TEST_F(UrlWithoutHost, FindsItsServerThroughDns) {
  Session ld(ldap_init("ldap:///dc=example,dc=com", 0));
  ASSERT_NE(ld, nullptr) << dns_->log();
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
  EXPECT_EQ(count_people(ld.get()), 1);
}

TEST_F(UrlWithoutHost, NoServerOfTheDnOrOfSslGivesNoSession) {
  // No server holds the DN; and no server is an SSL one.
  for (const char *url : {"ldap:///dc=nowhere", "ldaps:///dc=example,dc=com"}) {
    SCOPED_TRACE(url);
    LDAP *ld = ldap_init(url, 0);
    EXPECT_EQ(ld, nullptr);
    if (ld != nullptr) ldap_unbind_s(ld);
  }
}

// ldaps:/// on an SSL session: the servers DNS names as SSL ones are
// reached over TLS, verified against the name their record gives.
TEST(UrlWithoutHostSsl, ReachesTheSslServerOfTheDn) {
  // The SSL client must be initialised before ldap_ssl_init is called; without it the rest of the
  // test would mean nothing, hence the ASSERT.
  ASSERT_EQ(dz::test::ssl_client_init_once(), LDAP_SUCCESS);
  const SlapdServer &ds = SlapdServer::shared_tls();
  dz::test::DnsOptions o;
  o.local_domains = {"example.com"};
  o.srv.push_back({"_ldap._tcp.example.com", "ds.example.com", ds.ldaps_port(), 0, 0});
  // The host here is localhost, unlike the SRV target, and this is the name the certificate is
  // verified against. The URL has no port; the test's port is given in the SRV record.
  o.txt.push_back({"ds.example.com", {"service: ldaps://localhost/dc=example,dc=com"}});
  dz::test::DnsServer dns(o);
  dztest::TempDir dir;
  std::string ns = dns.address() + ":" + std::to_string(dns.port());
  dztest::ScopedEnv registry(
      "DIDIZUVO_REGISTRY",
      dir.write("r.reg", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
                         "\"SearchList\"=\"example.com\"\n\"NameServer\"=\"" + ns + "\"\n"));
  // Declared last, so the session is closed before the registry setting, the directory and the
  // name server go away.
  Session ld(ldap_ssl_init("ldaps:///dc=example,dc=com", 0, nullptr));
  ASSERT_NE(ld, nullptr) << dns.log();
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
  EXPECT_EQ(count_people(ld.get()), 1);
  char *protocol = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL, &protocol), LDAP_SUCCESS);
  // rfind with position 0 can match only at the start, which makes this a prefix test: any
  // protocol name beginning with "TLSV1" passes, whichever version was negotiated.
  EXPECT_EQ(std::string(protocol).rfind("TLSV1", 0), 0u) << protocol;
  // The option hands out a string that the caller has to release.
  ldap_memfree(protocol);
}

}  // namespace
