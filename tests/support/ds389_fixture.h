// A throwaway 389 Directory Server for tests: an instance created with the
// package's own set-up tool (dscreate, systemd detection off) under a
// private prefix in a temporary directory, run in the foreground as our
// child (ns-slapd -D DIR -i PIDFILE -d 0) on free loopback ports, with its
// own suffix, a search identity, users and the global password policy on.
//
//   if (std::string why = dz::test::Ds389Server::unavailable(); !why.empty())
//     GTEST_SKIP() << why;
//   auto& ds = dz::test::Ds389Server::shared();     // one per test process
//   ds.modify_ldif(...);
//
// Creating and starting an instance takes about 6 s. Construction throws
// std::runtime_error with the tools' output when it fails; destruction
// stops the server (SIGTERM, bounded wait, SIGKILL) and removes its files.
// Start it from the test's main thread, as with SlapdServer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {

inline constexpr const char* kDsSuffix = "dc=ds389,dc=test";
inline constexpr const char* kDsPeopleBase = "ou=people,dc=ds389,dc=test";
inline constexpr const char* kDsSearchDn = "uid=search,ou=services,dc=ds389,dc=test";
inline constexpr const char* kDsSearchPassword = "ds-search-pw";
inline constexpr const char* kDsAuthIdAttribute = "employeeNumber";
// The global policy: this many wrong passwords lock an account.
inline constexpr int kDsMaxFailures = 3;

// A user of the standard data: uid=<uid>,ou=people,... with employeeNumber
// <authid> and password <password>.
struct DsUser {
  const char* uid;
  const char* authid;
  const char* password;
};
inline constexpr DsUser kDsPlainUser{"ds-plain", "DSPLAIN", "ds-plain-pw-1"};
inline constexpr DsUser kDsExpiringUser{"ds-expiring", "DSEXPIRING", "ds-expiring-pw-1"};
inline constexpr DsUser kDsExpiredUser{"ds-expired", "DSEXPIRED", "ds-expired-pw-1"};
inline constexpr DsUser kDsLockUser{"ds-lock", "DSLOCK", "ds-lock-pw-1"};

std::string ds_user_dn(const DsUser& user);

struct Ds389Options {
  // Extra LDIF added (as Directory Manager) after the standard data.
  std::string extra_ldif;
  std::chrono::milliseconds create_timeout{120000};
  std::chrono::milliseconds start_timeout{30000};
};

class Ds389Server {
 public:
  explicit Ds389Server(Ds389Options options = Ds389Options());
  ~Ds389Server();
  Ds389Server(const Ds389Server&) = delete;
  Ds389Server& operator=(const Ds389Server&) = delete;

  // Empty when 389 Directory Server can run here; otherwise why not (the
  // package is missing, or the tests do not run as root), for GTEST_SKIP.
  static std::string unavailable();
  // Started on first use, stopped at exit.
  static Ds389Server& shared();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  uint16_t port() const { return port_; }
  std::string host_port() const;
  std::string uri() const;
  std::string root_dn() const { return "cn=Directory Manager"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // ldap-utils against this server, bound as Directory Manager unless
  // `as_root` is false; bounded to 60 s.
  CommandResult ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                          bool as_root = true) const;
  // Apply LDIF as Directory Manager; throw with the tool's output on failure.
  void add_ldif(const std::string& ldif) const;
  void modify_ldif(const std::string& ldif) const;

  // Sets a user's passwordExpirationTime (a GeneralizedTime such as
  // "20200101000000Z") as Directory Manager.
  void set_password_expiry(const std::string& dn, const std::string& when) const;

  std::string log() const;  // the server's error log and console output

 private:
  void write_paths();
  void create_instance();
  void launch_and_wait();
  void load_data();
  bool answers() const;
  std::filesystem::path config_dir() const;

  Ds389Options options_;
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::string root_password_;
  Child child_;
};

}  // namespace dz::test
