// A session for engine tests that look inside it: closed with ldap_unbind
// when the test is done, its default connection at hand.
#pragma once

#include <string>

#include "libldap/ldap_int.h"

namespace dz::test {

struct RawSession {
  explicit RawSession(const std::string &hosts) : ld(ldap_init(hosts.c_str(), 0)) {}
  ~RawSession() {
    if (ld != nullptr) ldap_unbind(ld);
  }
  RawSession(const RawSession &) = delete;
  RawSession &operator=(const RawSession &) = delete;
  LDAPConn *conn() const { return ld->ld_defconn; }
  LDAP *ld;
};

}  // namespace dz::test
