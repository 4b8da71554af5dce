// A throwaway OpenLDAP slapd for tests: its own slapd.conf (no cn=config),
// an mdb database in a temporary directory, the data of tests/fixtures
// loaded with slapadd before start, listening on free loopback ports.
//
//   auto& ds = dz::test::SlapdServer::shared();      // one per test process
//   ldap_init(ds.host_port().c_str(), 0) ...
//   ds.add_ldif("dn: uid=x,ou=people,dc=example,dc=com\n...");
//
//   dz::test::SlapdOptions o;                        // or one of your own
//   o.tls = true;
//   dz::test::SlapdServer tls_ds(o);
//
// Construction returns once the server answers an LDAP bind (bounded by
// start_timeout) and throws std::runtime_error with slapd's log otherwise;
// destruction stops it (SIGTERM, bounded wait, SIGKILL) and removes its
// directory. Start servers from the test's main thread: a server is killed
// when the thread that started it ends, and so never outlives a test
// process that dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {

// Standard data files (tests/fixtures/ldif); ".in" files are templates whose
// @PORT@ becomes the server's plain port.
inline constexpr const char* kBaseLdif = "base.ldif";
inline constexpr const char* kEdgeUsersLdif = "edge-users.ldif";
inline constexpr const char* kReferralsLdif = "referrals.ldif.in";

inline constexpr const char* kSuffix = "dc=example,dc=com";
inline constexpr const char* kPeopleBase = "ou=people,dc=example,dc=com";
inline constexpr const char* kGroupsBase = "ou=groups,dc=example,dc=com";
inline constexpr const char* kBulkBase = "ou=bulk,dc=example,dc=com";
inline constexpr const char* kRootDn = "cn=admin,dc=example,dc=com";
inline constexpr const char* kAuthIdAttribute = "kvoAuthID";
inline constexpr int kBulkEntries = 20000;

struct SlapdOptions {
  std::vector<std::string> ldif{kBaseLdif, kEdgeUsersLdif, kReferralsLdif};
  // Also load ou=bulk with kBulkEntries entries uid=bulk00000 ... (generated
  // once per build, cached in the build tree).
  bool bulk = false;
  // An ldaps port, and StartTLS on the plain port, with the certificates of
  // scripts/gen-test-certs.sh (generated once per build).
  bool tls = false;
  std::string tls_verify_client = "never";  // TLSVerifyClient: never, allow, try, demand
  // Also listen on [::1] (same port number) when the host has IPv6 loopback.
  bool ipv6 = false;
  // sizelimit for everyone but the root DN and the search identity.
  long size_limit = 1000;
  // Lines appended to the database section of slapd.conf.
  std::vector<std::string> extra_config;
  // Access lines placed before the standard ones (the first that matches
  // an attribute decides), e.g. to let the search identity read passwords.
  std::vector<std::string> access_first;
  std::chrono::milliseconds start_timeout{10000};
};

// The certificate set of scripts/gen-test-certs.sh.
struct TestCerts {
  std::filesystem::path dir;
  std::filesystem::path ca_cert() const { return dir / "ca.pem"; }
  std::filesystem::path server_cert() const { return dir / "server.pem"; }
  std::filesystem::path server_key() const { return dir / "server.key"; }
  std::filesystem::path client_cert() const { return dir / "client.pem"; }
  std::filesystem::path client_key() const { return dir / "client.key"; }
  std::filesystem::path wrong_host_cert() const { return dir / "wrong-host.pem"; }
  std::filesystem::path wrong_host_key() const { return dir / "wrong-host.key"; }
  std::filesystem::path other_ca_cert() const { return dir / "other-ca.pem"; }
  std::filesystem::path keydb() const { return dir / "keydb.p12"; }  // labels "client", "ca"
  std::filesystem::path keydb_ca_only() const { return dir / "keydb-ca-only.p12"; }
  std::filesystem::path keydb_other_ca() const { return dir / "keydb-other-ca.p12"; }
  std::filesystem::path keydb_password_file() const { return dir / "keydb.pw"; }
  std::string keydb_password() const;
};

// The build's certificates, generated on first use (shared by all tests).
const TestCerts& test_certs();

// The build's bulk LDIF (ou=bulk and kBulkEntries entries), generated on
// first use.
std::filesystem::path bulk_ldif();

class SlapdServer {
 public:
  explicit SlapdServer(SlapdOptions options = SlapdOptions());
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Lazily started servers shared by a test process, stopped at exit:
  // the standard data; the same with TLS; the same with ou=bulk.
  static SlapdServer& shared();
  static SlapdServer& shared_tls();
  static SlapdServer& shared_bulk();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t port() const { return port_; }
  std::string host_port() const;                      // "127.0.0.1:PORT"
  std::string uri() const;                            // "ldap://127.0.0.1:PORT"
  bool has_ipv6() const { return ipv6_; }
  std::string uri6() const;                           // "ldap://[::1]:PORT"
  bool has_tls() const { return options_.tls; }
  uint16_t ldaps_port() const { return ldaps_port_; }
  std::string ldaps_host_port() const;
  std::string ldaps_uri() const;
  const TestCerts& certs() const { return test_certs(); }

  std::string suffix() const { return kSuffix; }
  std::string root_dn() const { return kRootDn; }
  const std::string& root_password() const { return root_password_; }
  // The root password in a 0600 file, for ldap-utils' -y.
  std::filesystem::path root_password_file() const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  const SlapdOptions& options() const { return options_; }

  // Runs an ldap-utils program (ldapsearch, ldapadd, ldapmodify, ldapdelete,
  // ldapwhoami, ...) against this server with -x -H uri (default uri()),
  // bound as the root DN unless `as_root` is false; bounded to 60 s. With
  // TLS, LDAPTLS_CACERT names the test CA (see tool_environment()).
  CommandResult ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                          bool as_root = true, const std::string& uri = "") const;
  // ldapsearch -LLL -b base -s scope filter attrs..., as the root DN.
  CommandResult search(const std::string& base, const std::string& filter,
                       const std::vector<std::string>& attrs = {},
                       const std::string& scope = "sub") const;
  // Adds entries / applies changes in LDIF, as the root DN; throws with
  // the tool's output on failure.
  void add_ldif(const std::string& ldif) const;
  void modify_ldif(const std::string& ldif) const;

  // Stops the server, keeping its data; start() brings it back on the same
  // ports. suspend()/resume() freeze it (SIGSTOP/SIGCONT): connections stay
  // open and nothing answers.
  void stop();
  void start();
  void suspend();
  void resume();
  bool running();

  std::string log() const;  // slapd's stderr (errors only, "-d none")

 private:
  void write_config();
  void load_data();
  void launch_and_wait();
  std::string listen_uris() const;
  bool answers() const;

  SlapdOptions options_;
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  uint16_t ldaps_port_ = 0;
  bool ipv6_ = false;
  std::string root_password_;
  Child child_;
};

// The environment ldap_tool() runs ldap-utils with: no user ldaprc,
// certificates verified, against the test CA when `tls`.
std::vector<std::string> tool_environment(bool tls);

// "name: value" for LDIF, base64 ("name:: ...") when the value is not a
// safe string (RFC 2849).
std::string ldif_attr(const std::string& name, const std::string& value);

}  // namespace dz::test
