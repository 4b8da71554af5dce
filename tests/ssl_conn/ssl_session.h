// SSL sessions for the secure-connection tests: the process's client
// initialisation with the test key database and the toolkit of this build,
// and sessions that unbind themselves.
#pragma once
#include <cstdlib>
#include <memory>
#include <string>

#include "didizuvo/ldap.h"
#include "slapd_fixture.h"
#include "test_paths.h"

namespace dz::test {

// 0 once the process's SSL client environment is ready.
inline int ssl_client_init_once() {
  static int rc = [] {
    setenv("ZEKIT_LOCAL_INSTALL_MODE", "1", 1);
    std::string path = (binary_dir() / "toolkit").string();
    if (const char *old = std::getenv("PATH")) path += std::string(":") + old;
    setenv("PATH", path.c_str(), 1);
    int reason = 0;
    return ldap_ssl_client_init(test_certs().keydb().c_str(), test_certs().keydb_password().c_str(), 0, &reason);
  }();
  return rc;
}

struct Unbind {
  void operator()(LDAP *ld) const { ldap_unbind_s(ld); }
};
using Session = std::unique_ptr<LDAP, Unbind>;

inline Session ssl_session(const std::string &hosts, const char *protocol = nullptr) {
  Session ld(ldap_ssl_init(hosts.c_str(), 636, nullptr));
  if (ld == nullptr) return ld;
  int v3 = 3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v3);
  if (protocol != nullptr) ldap_set_option(ld.get(), LDAP_OPT_SSL_PROTOCOL, protocol);
  return ld;
}

inline std::string localhost(uint16_t port) { return "localhost:" + std::to_string(port); }

}  // namespace dz::test
