// The plug-in against a real Active Directory domain controller (Samba on
// loopback): account states by the reason codes of AD's bind answers, the
// hint for a search refused without authentication, and a lookup from the
// domain root, which AD answers with a reference it cannot be followed to.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "plugin_host.h"
#include "samba_fixture.h"
#include "slapd_fixture.h"
#if DZ_SAMBA_LDAPS
#include "ssl_support.h"
#endif

namespace {

using dz::test::AdUser;
using dz::test::SambaDc;
using plugin_e2e::Check;
using plugin_e2e::CheckArgs;
using plugin_e2e::PluginHost;

PluginHost &host() { return PluginHost::instance(); }

bool contains(const std::optional<std::string> &text, const std::string &part) {
  return text && text->find(part) != std::string::npos;
}

struct AdConfig {
  std::string base = dz::test::kAdUsersBase;
  bool search_identity = true;
  std::string extra;
};

std::string ad_config(const SambaDc &dc, const AdConfig &c) {
  std::string config = "LDAP_HOST=" + dc.host_port() + "\nUSER_BASEDN=" + c.base +
                       "\nUSER_OBJECTCLASS=user\nUSERID_ATTRIBUTE=sAMAccountName\nAUTHID_ATTRIBUTE=" +
                       dz::test::kAdAuthIdAttribute + "\n";
  if (c.search_identity)
    config += "SEARCH_DN=" + dz::test::ad_user_dn(dz::test::kAdSearchUser) +
              "\nSEARCH_PW=" + dz::test::kAdSearchUser.password + "\n";
  return config + c.extra;
}

// AD's default set-up refuses the search identity's simple bind in the
// clear. Its own DC, so defined (and run) before the tests on the shared one.
TEST(SambaAdDefaultsTest, SearchBindInTheClearRefusedSaysToTurnOnSsl) {
  if (std::string why = SambaDc::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (SambaDc::shared_started()) GTEST_SKIP() << "the shared Samba DC runs in this process";
  dz::test::SambaOptions o;
  o.require_strong_auth = true;
  SambaDc dc(o);
  plugin_e2e::Outcome r = host().init(ad_config(dc, {}));
  ASSERT_EQ(r.rc, 0) << r.message.value_or("");
  Check c = host().check(CheckArgs{dz::test::kAdPlainUser.name, dz::test::kAdPlainUser.password, 4});
  EXPECT_EQ(c.rc, -16);
  EXPECT_TRUE(contains(c.message, "InitLDAP: bind failed rc=8 (Strong authentication required)\n"))
      << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "\nserver: BindSimple: Transport encryption required.\nthe server refuses "
                                  "simple binds in the clear: set ENABLE_SSL=true or use StartTLS"))
      << c.message.value_or("");
}

class SambaAdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SambaDc::unavailable(); !why.empty()) GTEST_SKIP() << why;
    dc_ = &SambaDc::shared();
    RecordProperty("provision_ms", std::to_string(dc_->provision_time().count()));
    RecordProperty("start_ms", std::to_string(dc_->start_time().count()));
  }
  void init(const AdConfig &c = {}) {
    plugin_e2e::Outcome r = host().init(ad_config(*dc_, c));
    ASSERT_EQ(r.rc, 0) << r.message.value_or("");
  }
  static Check check(const AdUser &user, const std::string &password) {
    host().clear_log();
    return host().check(CheckArgs{user.name, password, 4});
  }
  SambaDc *dc_ = nullptr;
};

TEST_F(SambaAdTest, PlainAccountAndWrongPassword) {
  init();
  Check good = check(dz::test::kAdPlainUser, dz::test::kAdPlainUser.password);
  ASSERT_EQ(good.rc, 0) << good.message.value_or("");
  EXPECT_FALSE(good.message) << *good.message;
  ASSERT_TRUE(good.token);
  EXPECT_EQ(good.token->authid, dz::test::kAdPlainUser.authid);
  EXPECT_EQ(good.token->user_dn, dz::test::ad_user_dn(dz::test::kAdPlainUser));

  Check wrong = check(dz::test::kAdPlainUser, "Wrong-pw-1x");
  EXPECT_EQ(wrong.rc, -10);
  EXPECT_TRUE(contains(wrong.message, "wrong password for user 'ad-plain'")) << wrong.message.value_or("");
  EXPECT_TRUE(contains(wrong.message, "AcceptSecurityContext error, data 52e")) << wrong.message.value_or("");
}

struct StateCase {
  const AdUser &user;
  const char *state;
  const char *data;
};

// Each with its right password: the state, not a wrong password.
TEST_F(SambaAdTest, AccountStatesNameTheState) {
  init();
  const StateCase cases[] = {
      {dz::test::kAdDisabledUser, "account disabled", "533"},
      {dz::test::kAdMustChangeUser, "password must be changed", "773"},
      {dz::test::kAdExpiredUser, "account expired", "701"},
  };
  for (const StateCase &sc : cases) {
    Check c = check(sc.user, sc.user.password);
    EXPECT_EQ(c.rc, -10) << sc.user.name;
    EXPECT_TRUE(contains(c.message, std::string(sc.state) + " for user '" + sc.user.name + "'"))
        << c.message.value_or("");
    EXPECT_TRUE(contains(c.message, "gave ldaprc=49 (Invalid credentials)\nserver: 80090308: LdapErr: "))
        << c.message.value_or("");
    EXPECT_TRUE(contains(c.message, std::string("AcceptSecurityContext error, data ") + sc.data))
        << c.message.value_or("");
  }
}

TEST_F(SambaAdTest, LockedAfterTheThresholdOfWrongPasswords) {
  init();
  const AdUser &u = dz::test::kAdLockUser;
  for (int i = 0; i < dz::test::kAdLockoutThreshold; ++i) {
    Check c = check(u, "Wrong-pw-1x");
    EXPECT_EQ(c.rc, -10);
    EXPECT_TRUE(contains(c.message, "wrong password for user 'ad-lock'")) << c.message.value_or("");
  }
  Check c = check(u, u.password);
  EXPECT_EQ(c.rc, -10);
  EXPECT_TRUE(contains(c.message, "account locked for user 'ad-lock'")) << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "AcceptSecurityContext error, data 775")) << c.message.value_or("");
}

TEST_F(SambaAdTest, AnonymousSearchRefusedSaysToSetTheSearchIdentity) {
  AdConfig c;
  c.search_identity = false;
  init(c);
  Check r = check(dz::test::kAdPlainUser, dz::test::kAdPlainUser.password);
  EXPECT_EQ(r.rc, -2);
  EXPECT_TRUE(contains(r.message, "ldap rc=1 (Operations error)")) << r.message.value_or("");
  EXPECT_TRUE(contains(r.message, "set SEARCH_DN and SEARCH_PW")) << r.message.value_or("");
}

// A subtree search from the domain root comes back with a reference to
// CN=Configuration at the domain's DNS name, which does not resolve: the
// user is still found and checked, chasing or not.
TEST_F(SambaAdTest, UnfollowableReferenceFromTheDomainRootLeavesTheLookupWorking) {
  {
    dz::test::CommandResult r = dc_->ldap_tool(
        "ldapsearch", {"-b", dz::test::kAdBase, "(sAMAccountName=ad-plain)", "1.1"}, &dz::test::kAdSearchUser);
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find(std::string("ref: ldap://") + dz::test::kAdDnsDomain + "/CN=Configuration,"),
              std::string::npos)
        << r.output;
  }
  for (const char *follow : {"true", "false"}) {
    AdConfig c;
    c.base = dz::test::kAdBase;
    c.extra = std::string("FOLLOW_REFERRALS=") + follow + "\n";
    init(c);
    Check good = check(dz::test::kAdPlainUser, dz::test::kAdPlainUser.password);
    EXPECT_EQ(good.rc, 0) << follow << ": " << good.message.value_or("");
    ASSERT_TRUE(good.token) << follow;
    EXPECT_EQ(good.token->authid, dz::test::kAdPlainUser.authid) << follow;
    EXPECT_EQ(check(dz::test::kAdPlainUser, "Wrong-pw-1x").rc, -10) << follow;
  }
}

#if DZ_SAMBA_LDAPS
// Over LDAPS with the certificate verified against the test CA: the states
// read the same, and the simple bind AD refuses in the clear by default
// goes through.
TEST_F(SambaAdTest, OverLdapsWithTheServerVerified) {
  plugin_e2e::use_build_toolkit();
  const dz::test::TestCerts &certs = dz::test::test_certs();
  AdConfig c;
  c.extra = "ENABLE_SSL=true\nSSL_KEYFILE=" + certs.keydb_ca_only().string() + "\nSSL_PW=" +
            certs.keydb_password() + "\n";
  std::string config = ad_config(*dc_, c);
  config.replace(config.find(dc_->host_port()), dc_->host_port().size(), dc_->ldaps_uri());
  plugin_e2e::Outcome r = host().init(config);
  ASSERT_EQ(r.rc, 0) << r.message.value_or("");
  Check good = check(dz::test::kAdPlainUser, dz::test::kAdPlainUser.password);
  ASSERT_EQ(good.rc, 0) << good.message.value_or("");
  ASSERT_TRUE(good.token);
  EXPECT_EQ(good.token->authid, dz::test::kAdPlainUser.authid);
  Check disabled = check(dz::test::kAdDisabledUser, dz::test::kAdDisabledUser.password);
  EXPECT_EQ(disabled.rc, -10);
  EXPECT_TRUE(contains(disabled.message, "account disabled for user 'ad-disabled'")) << disabled.message.value_or("");
}
#endif

}  // namespace
