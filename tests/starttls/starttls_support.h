// StartTLS tests: the toolkit found through a registry file of the test's
// own, the client environment made once per test process (it can be made
// only once), sessions on the test servers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "didizuvo/ldap.h"
#include "slapd_fixture.h"
#include "test_paths.h"
#include "test_tempdir.h"

namespace dz::test::starttls {

struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, LdapCloser>;

inline Session open_session(const std::string& host_port) {
  Session ld(ldap_init(host_port.c_str(), 0));
  EXPECT_NE(ld, nullptr) << host_port;
  return ld;
}

// Points the library at the build's toolkit (before any SSL call).
inline void use_build_toolkit() {
  static TempDir dir;
  std::filesystem::path reg = dir.path() / "registry.reg";
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\n"
                        "\"LibPath\"=\""
                     << (binary_dir() / "toolkit").string() << "\"\n";
  setenv("DIDIZUVO_REGISTRY", reg.c_str(), 1);
}

// ldap_ssl_client_init with a key database of the test certificates; its
// result code.
inline int client_init(const std::filesystem::path& keydb) {
  use_build_toolkit();
  std::string pw = test_certs().keydb_password();
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  int reason = 0;
  int rc = ldap_ssl_client_init(keydb.c_str(), pw.c_str(), 0, &reason);
  EXPECT_EQ(rc, LDAP_SUCCESS) << "reason " << reason;
  return rc;
}

inline std::string whoami(LDAP* ld, int* rc) {
  struct berval* id = nullptr;
  *rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
  std::string out = id != nullptr ? std::string(id->bv_val, id->bv_len) : "<none>";
  ber_free_berval(id);
  return out;
}

inline bool secure(LDAP* ld) {
  int on = 0;
  return ldap_get_option(ld, LDAP_OPT_SSL_IN_USE, &on) == LDAP_SUCCESS && on == 1;
}

}  // namespace dz::test::starttls
