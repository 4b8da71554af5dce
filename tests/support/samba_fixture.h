// A throwaway Samba Active Directory domain controller for tests: a domain
// provisioned with samba-tool into a temporary directory (no DNS, only the
// LDAP service, loopback only), its users and account states written into
// the directory before start, then `samba -F -M single` as our child.
//
//   if (std::string why = dz::test::SambaDc::unavailable(); !why.empty())
//     GTEST_SKIP() << why;
//   auto& dc = dz::test::SambaDc::shared();          // one per test process
//
// Samba's LDAP ports are fixed at 389 and 636, so one instance runs per
// machine: the fixture holds an exclusive lock on kSambaLockFile while it
// lives (tests that use it are also a ctest RESOURCE_LOCK). Provisioning
// takes about 4 s and starting about 2 s. Simple binds in the clear are
// allowed (`ldap server require strong auth = no`); LDAPS on 636 serves the
// test CA's server certificate (test_certs()). Construction throws
// std::runtime_error with the tools' output when it fails; destruction
// stops the server and removes its files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {

inline constexpr const char* kSambaLockFile = "/tmp/dz-tests-samba-ad.lock";
inline constexpr const char* kAdRealm = "AD.DZTEST.INVALID";
// The DNS domain is under .invalid: the references AD returns to its own
// naming contexts carry that name, which never resolves.
inline constexpr const char* kAdDnsDomain = "ad.dztest.invalid";
inline constexpr const char* kAdBase = "DC=ad,DC=dztest,DC=invalid";
inline constexpr const char* kAdUsersBase = "CN=Users,DC=ad,DC=dztest,DC=invalid";
inline constexpr const char* kAdAuthIdAttribute = "employeeID";
// The domain's lockout threshold: this many wrong passwords lock an account.
inline constexpr int kAdLockoutThreshold = 3;

enum class AdState { normal, disabled, must_change, account_expired };

// CN=<name>,CN=Users,... with sAMAccountName <name>, employeeID <authid>.
struct AdUser {
  const char* name;
  const char* authid;
  const char* password;
  AdState state;
};
inline constexpr AdUser kAdSearchUser{"dz-search", "ADSEARCH", "Search-pw-1x", AdState::normal};
inline constexpr AdUser kAdPlainUser{"ad-plain", "ADPLAIN", "Plain-pw-1x", AdState::normal};
inline constexpr AdUser kAdDisabledUser{"ad-disabled", "ADDISABLED", "Disabled-pw-1x", AdState::disabled};
inline constexpr AdUser kAdMustChangeUser{"ad-mustchange", "ADMUSTCHANGE", "Must-pw-1x", AdState::must_change};
inline constexpr AdUser kAdExpiredUser{"ad-expired", "ADEXPIRED", "Expired-pw-1x", AdState::account_expired};
inline constexpr AdUser kAdLockUser{"ad-lock", "ADLOCK", "Lock-pw-1x", AdState::normal};

std::string ad_user_dn(const AdUser& user);

struct SambaOptions {
  // AD's default: simple binds in the clear refused with strongerAuthRequired.
  bool require_strong_auth = false;
  std::chrono::milliseconds lock_timeout{300000};
  std::chrono::milliseconds provision_timeout{180000};
  std::chrono::milliseconds start_timeout{60000};
};

class SambaDc {
 public:
  explicit SambaDc(SambaOptions options = SambaOptions());
  ~SambaDc();
  SambaDc(const SambaDc&) = delete;
  SambaDc& operator=(const SambaDc&) = delete;

  // Empty when a Samba DC can run here; otherwise why not (packages
  // missing, not root), for GTEST_SKIP.
  static std::string unavailable();
  // Started on first use, stopped at exit.
  static SambaDc& shared();
  // Whether shared() has started one in this process (another instance
  // would wait for its lock).
  static bool shared_started();

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return 389; }
  uint16_t ldaps_port() const { return 636; }
  std::string host_port() const { return "127.0.0.1:389"; }
  std::string uri() const { return "ldap://127.0.0.1:389"; }
  std::string ldaps_uri() const { return "ldaps://127.0.0.1:636"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // How long provisioning and start-up took.
  std::chrono::milliseconds provision_time() const { return provision_time_; }
  std::chrono::milliseconds start_time() const { return start_time_; }

  // ldap-utils against this DC bound as `user` (its password through a
  // file), or anonymously when `user` is null; bounded to 60 s.
  CommandResult ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                          const AdUser* user) const;

  std::string log() const;  // the server's console output

 private:
  void take_lock();
  void provision();
  void write_users();
  void launch_and_wait();
  bool answers() const;

  SambaOptions options_;
  int lock_fd_ = -1;
  TempDir dir_;
  std::string admin_password_;
  std::chrono::milliseconds provision_time_{0};
  std::chrono::milliseconds start_time_{0};
  Child child_;
};

}  // namespace dz::test
