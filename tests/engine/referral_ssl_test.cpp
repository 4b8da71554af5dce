// Referral chasing from SSL sessions: ldaps URLs are followed over SSL with
// the same environment and verification, ldap URLs are skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_util.h"
#include "openssl_server.h"
#include "slapd_fixture.h"
#include "ssl_session.h"

namespace {

using namespace dz::engine_test;
using dz::test::SlapdOptions;
using dz::test::SlapdServer;

constexpr const char *kRemote = "ou=remote,dc=example,dc=com";

std::string referral_ldif(const std::string &dn, const std::string &ou, const std::string &url) {
  return "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: " + ou + "\nref: " + url + "\n";
}

SlapdOptions tls_options() {
  SlapdOptions o;
  o.tls = true;
  return o;
}

// A refers ou=remote to B over ldaps, ou=plain to B over plain LDAP, and
// ou=wronghost to a TLS server whose certificate is not for its name.
struct Servers {
  SlapdServer b{tls_options()};
  SlapdServer a{tls_options()};
  dz::test::OpensslServer wrong{{"-cert", dz::test::test_certs().wrong_host_cert().string(), "-key",
                                 dz::test::test_certs().wrong_host_key().string(), "-www"}};
  Servers() {
    b.add_ldif("dn: " + std::string(kRemote) + "\nobjectClass: organizationalUnit\nou: remote\n\n"
               "dn: uid=secure1," + kRemote + "\nobjectClass: inetOrgPerson\nuid: secure1\ncn: s\nsn: s\n");
    a.add_ldif(referral_ldif(kRemote, "remote", b.ldaps_uri() + "/" + kRemote) + "\n" +
               referral_ldif("ou=plain,dc=example,dc=com", "plain", b.uri() + "/" + kRemote) + "\n" +
               referral_ldif("ou=wronghost,dc=example,dc=com", "wronghost",
                             "ldaps://127.0.0.1:" + std::to_string(wrong.port()) + "/" + kRemote));
  }
};

Servers &servers() {
  static Servers *s = new Servers();  // stopped by the process's end
  return *s;
}

struct Outcome {
  std::vector<std::string> dns;
  int code = -1;
  std::string text;
};

Outcome search(LDAP *ld, const std::string &base) {
  Outcome o;
  LDAPMessage *res = nullptr;
  struct timeval wait = tv(20);
  int rc = ldap_search_st(ld, base.c_str(), LDAP_SCOPE_SUBTREE, "(uid=*)", nullptr, 0, &wait, &res);
  EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
  for (LDAPMessage *m = res; m != nullptr; m = m->msg_next) {
    if (m->msg_type == LDAP_RES_SEARCH_ENTRY) o.dns.push_back(entry_dn(m));
    if (m->msg_type == LDAP_RES_SEARCH_RESULT) {
      char *text = nullptr;
      ldap_parse_result(ld, m, &o.code, nullptr, &text, nullptr, nullptr, 0);
      o.text = text != nullptr ? text : "";
      ldap_memfree(text);
    }
  }
  ldap_msgfree(res);
  return o;
}

class SslReferrals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dz::test::ssl_client_init_once(), LDAP_SUCCESS);
    ld_ = dz::test::ssl_session(servers().a.ldaps_host_port());
    ASSERT_NE(ld_, nullptr);
  }
  dz::test::Session ld_;
};

TEST_F(SslReferrals, LdapsUrlIsFollowedOverSsl) {
  Outcome o = search(ld_.get(), kRemote);
  EXPECT_EQ(o.dns, std::vector<std::string>{"uid=secure1," + std::string(kRemote)});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "");
  // The referral connection is a secure one.
  int secure = 0;
  for (LDAPConn *c = ld_->ld_servers; c != nullptr; c = c->lconn_next) secure += fber_sockbuf_is_secure(&c->lconn_sb);
  EXPECT_EQ(secure, 2);
}

TEST_F(SslReferrals, PlainUrlIsSkipped) {
  Outcome o = search(ld_.get(), "ou=plain,dc=example,dc=com");
  EXPECT_TRUE(o.dns.empty());
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "Referral:\n" + servers().b.uri() + "/" + kRemote + "??sub\n");
}

// Verification applies as for any secure connection: a certificate for
// another host ends the chase, and the URL is reported.
TEST_F(SslReferrals, CertificateForAnotherHostIsNotFollowed) {
  Outcome o = search(ld_.get(), "ou=wronghost,dc=example,dc=com");
  EXPECT_TRUE(o.dns.empty());
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "Referral:\nldaps://127.0.0.1:" + std::to_string(servers().wrong.port()) + "/" + kRemote +
                        "??sub\n");
}

}  // namespace
