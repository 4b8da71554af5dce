// Helpers for the search tests: sessions on the test servers, entry
// walking, and the first request a scripted peer received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "slapd_fixture.h"

namespace dz::test {

struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, LdapCloser>;

struct MsgFreer {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Result = std::unique_ptr<LDAPMessage, MsgFreer>;

inline Session open_session(const std::string& host_port) {
  Session ld(ldap_init(host_port.c_str(), 0));
  EXPECT_NE(ld, nullptr) << host_port;
  return ld;
}

// A session bound as the search identity (no size limit).
inline Session search_identity_session(const SlapdServer& ds) {
  Session ld = open_session(ds.host_port());
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), users::search.dn, users::search.password), LDAP_SUCCESS);
  return ld;
}

// The DNs of the entries of a result chain, in order.
inline std::vector<std::string> entry_dns(LDAP* ld, LDAPMessage* res) {
  std::vector<std::string> out;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    out.emplace_back(dn != nullptr ? dn : "<no dn>");
    ldap_memfree(dn);
  }
  return out;
}

// The values of attr in an entry, as strings.
inline std::vector<std::string> values_of(LDAP* ld, LDAPMessage* entry, const char* attr) {
  std::vector<std::string> out;
  struct berval** vals = ldap_get_values_len(ld, entry, attr);
  for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) out.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
  ldap_value_free_len(vals);
  return out;
}

}  // namespace dz::test
