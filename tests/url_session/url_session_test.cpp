// Sessions whose host list is an LDAP URL, against a real slapd.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "slapd_fixture.h"

namespace {

using dz::test::SlapdServer;
namespace users = dz::test::users;

struct SessionCloser {
  void operator()(LDAP *ld) const { ldap_unbind_s(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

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
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, users::alice.password), LDAP_SUCCESS);
    EXPECT_EQ(count_people(ld.get()), 1);
  }
}

TEST(UrlSession, WrongPasswordThroughUrlSession) {
  Session ld(ldap_init(SlapdServer::shared().uri().c_str(), 0));
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::alice.dn, "not-the-password"), LDAP_INVALID_CREDENTIALS);
}

TEST(UrlSession, UrlWithoutHostOrBadUrlGivesNoSession) {
  // Server location through DNS is not available: such a URL makes no session.
  for (const char *url : {"ldap:///dc=example,dc=com", "ldap://127.0.0.1:99999/", "ldap://[::1/"}) {
    SCOPED_TRACE(url);
    LDAP *ld = ldap_init(url, 0);
    EXPECT_EQ(ld, nullptr);
    if (ld != nullptr) ldap_unbind_s(ld);
  }
}

}  // namespace
