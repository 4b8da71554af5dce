// Account states on the user bind of a password check: slapd's password
// policy overlay, 389 Directory Server's policy, and Active Directory's
// reason codes (played by a scripted peer with AD's own texts).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ds389_fixture.h"
#include "ldap_pdu.h"
#include "plugin_host.h"
#include "plugin_test_util.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"

namespace {

using namespace std::chrono_literals;
using dz::test::Ds389Server;
using dz::test::ScriptedPeer;
using dz::test::SlapdServer;
using plugin_e2e::Check;
using plugin_e2e::CheckArgs;
using plugin_e2e::LogLine;
using plugin_e2e::PluginHost;
namespace pdu = dz::test::pdu;
namespace step = dz::test::step;

PluginHost &host() { return PluginHost::instance(); }

bool contains(const std::optional<std::string> &text, const std::string &part) {
  return text && text->find(part) != std::string::npos;
}

// Filters a snapshot of the host's log, which holds what came since the last clear_log() or
// init().
std::vector<LogLine> lines_at(int level) {
  std::vector<LogLine> out;
  for (const LogLine &l : host().log())
    if (l.level == level) out.push_back(l);
  return out;
}

// ---- slapd with the ppolicy overlay ----

constexpr const char *kPolicies = "ou=policies,dc=example,dc=com";

// Builds one LDIF entry; the blank line at its end separates it from the next, so results can be
// concatenated. attrs comes without a final newline. pwdPolicy is an auxiliary class, hence the
// structural organizationalRole beside it.
std::string policy(const std::string &cn, const std::string &attrs) {
  return "dn: cn=" + cn + "," + kPolicies +
         "\nobjectClass: organizationalRole\nobjectClass: pwdPolicy\ncn: " + cn +
         "\npwdAttribute: userPassword\n" + attrs + "\n\n";
}

// The password is the uid plus "-pw", so pp-warn gets pp-warn-pw. extra has to end in a newline
// when it isn't empty: the "\n" after it must form the blank line that closes the entry.
std::string policy_user(const std::string &uid, const std::string &cn_policy, const std::string &extra = "") {
  return "dn: uid=" + uid + ",ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
         "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\nuserPassword: " + uid + "-pw\n"
         "pwdPolicySubentry: cn=" + cn_policy + "," + kPolicies + "\n" + extra + "\n";
}

// One slapd serves the whole suite, so failures, locks and used grace logins persist from test to
// test. The states that a bind alters have users of their own, which keeps the tests independent
// of their order.
class SlapdPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dz::test::SlapdOptions o;
    // ppolicy_use_lockout makes slapd name a locked account in its policy response; without it the
    // bind looks like any other refusal with invalid credentials.
    o.extra_config = {"moduleload ppolicy.la", "overlay ppolicy", "ppolicy_use_lockout"};
    server_ = new SlapdServer(o);
    // Policies are added before the users that point at them. In "warn" the warning period equals
    // the maximum age, so the very first bind is warned. "lockout" has duration 0, which keeps the
    // account locked until it is reset. "reset" needs pwdReset on the user as well.
    server_->add_ldif("dn: " + std::string(kPolicies) + "\nobjectClass: organizationalUnit\nou: policies\n\n" +
                      policy("warn", "pwdMaxAge: 100000\npwdExpireWarning: 100000") +
                      policy("short", "pwdMaxAge: 1\npwdGraceAuthNLimit: 0") +
                      policy("grace", "pwdMaxAge: 1\npwdGraceAuthNLimit: 3") +
                      policy("lockout", "pwdLockout: TRUE\npwdMaxFailure: 2\npwdLockoutDuration: 0") +
                      policy("reset", "pwdMustChange: TRUE") + policy_user("pp-warn", "warn") +
                      policy_user("pp-expired", "short") + policy_user("pp-grace", "grace") +
                      policy_user("pp-locked", "lockout") + policy_user("pp-reset", "reset", "pwdReset: TRUE\n"));
    // Both one-second policies have run out by now.
    std::this_thread::sleep_for(2100ms);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The plug-in host is shared by the fixtures here, and others point it at different servers, so
  // each test configures it afresh.
  void SetUp() override {
    plugin_e2e::Outcome r = host().init(plugin_e2e::config_for(server_->host_port()));
    ASSERT_EQ(r.rc, 0) << r.message.value_or("");
  }
  static Check check(const std::string &user, const std::string &password) {
    host().clear_log();
    return host().check(CheckArgs{user, password});
  }
  static SlapdServer *server_;
};
SlapdServer *SlapdPolicyTest::server_ = nullptr;

TEST_F(SlapdPolicyTest, WarningBeforeExpiryIsLoggedAndReturned) {
  Check c = check("pp-warn", "pp-warn-pw");
  ASSERT_EQ(c.rc, 0) << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "LDAP CheckPassword:\npassword expires in ")) << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "for user 'pp-warn'")) << c.message.value_or("");
  // At level 2 although DEBUG is off.
  std::vector<LogLine> errors = lines_at(2);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, *c.message);
}

// The harness prints a success's warning with the result.
TEST_F(SlapdPolicyTest, HarnessShowsTheWarningOfASuccess) {
  plugin_test::TempDir dir;
  std::string config = (dir / "DIDIZUVOSecurity.ini").string();
  plugin_test::write_file(config, plugin_e2e::config_for(server_->host_port()));
  plugin_test::RunResult r = plugin_test::run_program(
      {KVO_AUTH_EXE, "check-password", "--password-stdin", "--module", KVO_AUTH_MODULE, "pp-warn"}, "pp-warn-pw\n",
      {{"KVOLDAPSecurityConfig", config}, {"KVOPATH", std::nullopt}, {"KVOLDAP_TIMEOUT", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("password check: success\nnote: LDAP CheckPassword:\npassword expires in ", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("level 2: LDAP CheckPassword:\npassword expires in "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("pp-warn-pw"), std::string::npos);
}

// The policy grants three grace logins and this bind uses one, which leaves the 2 expected.
// Another successful bind as pp-grace before this one would lower the count.
TEST_F(SlapdPolicyTest, GraceLoginSucceedsWithItsCount) {
  Check c = check("pp-grace", "pp-grace-pw");
  ASSERT_EQ(c.rc, 0) << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "password expired, 2 grace logins left for user 'pp-grace'"))
      << c.message.value_or("");
}

struct StateCase {
  const char *user;
  const char *password;
  const char *state;
};

TEST_F(SlapdPolicyTest, RefusedStatesKeepTheirCodeAndNameTheState) {
  // Two wrong passwords lock pp-locked; then its right one is refused.
  EXPECT_EQ(check("pp-locked", "wrong").rc, -10);
  // pwdMaxFailure is 2, so this second failure sets the lock that the pp-locked row below relies
  // on.
  EXPECT_EQ(check("pp-locked", "wrong").rc, -10);
  const StateCase cases[] = {
      {"pp-expired", "pp-expired-pw", "password expired"},
      {"pp-locked", "pp-locked-pw", "account locked"},
      // The bind itself succeeds: such a session may only change its password.
      {"pp-reset", "pp-reset-pw", "password must be changed"},
  };
  for (const StateCase &sc : cases) {
    Check c = check(sc.user, sc.password);
    // The code is the same as for a wrong password; only the message tells the states apart.
    EXPECT_EQ(c.rc, -10) << sc.user;
    EXPECT_TRUE(contains(c.message, std::string("LDAP CheckPassword:\n") + sc.state + " for user '" + sc.user + "'"))
        << sc.user << ": " << c.message.value_or("(none)");
    // Unlike an expiry warning, a refusal leaves nothing at level 2.
    EXPECT_TRUE(lines_at(2).empty()) << sc.user;
  }
}

TEST_F(SlapdPolicyTest, UsersWithoutAPolicyBehaveAsBefore) {
  Check good = check("alice", "alice-pw-1");
  EXPECT_EQ(good.rc, 0);
  EXPECT_FALSE(good.message) << *good.message;
  Check wrong = check("alice", "wrong");
  EXPECT_EQ(wrong.rc, -10);
  EXPECT_FALSE(wrong.message) << *wrong.message;
  // check() clears the log each time, so this covers the wrong password only.
  EXPECT_TRUE(host().log().empty());
}

// ---- 389 Directory Server ----

class Ds389PolicyTest : public ::testing::Test {
 protected:
  // Skipping in SetUp() keeps the test body from running, so no check reaches a plug-in that was
  // not configured for this server.
  void SetUp() override {
    if (std::string why = Ds389Server::unavailable(); !why.empty()) GTEST_SKIP() << why;
    Ds389Server &ds = Ds389Server::shared();
    std::string config = "LDAP_HOST=" + ds.host_port() + "\nUSER_BASEDN=" + dz::test::kDsPeopleBase +
                         "\nUSER_OBJECTCLASS=inetOrgPerson\nUSERID_ATTRIBUTE=uid\nAUTHID_ATTRIBUTE=" +
                         dz::test::kDsAuthIdAttribute + "\nSEARCH_DN=" + dz::test::kDsSearchDn +
                         "\nSEARCH_PW=" + dz::test::kDsSearchPassword + "\n";
    plugin_e2e::Outcome r = host().init(config);
    ASSERT_EQ(r.rc, 0) << r.message.value_or("");
  }
  static Check check(const dz::test::DsUser &user, const std::string &password) {
    host().clear_log();
    return host().check(CheckArgs{user.uid, password, 4});
  }
};

TEST_F(Ds389PolicyTest, PlainAccountChecksAsBefore) {
  Check c = check(dz::test::kDsPlainUser, dz::test::kDsPlainUser.password);
  EXPECT_EQ(c.rc, 0) << c.message.value_or("");
  EXPECT_FALSE(c.message) << *c.message;
  ASSERT_TRUE(c.token);
  EXPECT_EQ(c.token->authid, dz::test::kDsPlainUser.authid);
  EXPECT_EQ(check(dz::test::kDsPlainUser, "wrong").rc, -10);
}

TEST_F(Ds389PolicyTest, ExpiryWarning) {
  Check c = check(dz::test::kDsExpiringUser, dz::test::kDsExpiringUser.password);
  ASSERT_EQ(c.rc, 0) << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "password expires in ")) << c.message.value_or("");
  EXPECT_EQ(lines_at(2).size(), 1u);
}

TEST_F(Ds389PolicyTest, ExpiredPassword) {
  Check c = check(dz::test::kDsExpiredUser, dz::test::kDsExpiredUser.password);
  EXPECT_EQ(c.rc, -10);
  EXPECT_TRUE(contains(c.message, "password expired for user 'ds-expired'")) << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "server: password expired!")) << c.message.value_or("");
}

TEST_F(Ds389PolicyTest, LockoutAfterTooManyFailures) {
  for (int i = 0; i < dz::test::kDsMaxFailures; ++i) EXPECT_EQ(check(dz::test::kDsLockUser, "wrong").rc, -10);
  // The right password is the proof of the lock: a wrong one would get -10 in any case.
  Check c = check(dz::test::kDsLockUser, dz::test::kDsLockUser.password);
  EXPECT_EQ(c.rc, -10);
  EXPECT_TRUE(contains(c.message, "account locked for user 'ds-lock'")) << c.message.value_or("");
  EXPECT_TRUE(contains(c.message, "server: Exceed password retry limit.")) << c.message.value_or("");
}

// ---- Active Directory's answers, from a scripted peer ----

constexpr const char *kAdUserDn = "CN=Ann Lee,CN=Users,DC=ad,DC=test";

// The code stays a string because AD writes it in hexadecimal: "52e" isn't a decimal number. It is
// the one part that varies between cases.
std::string ad_text(const char *data) {
  return std::string("80090308: LdapErr: DSID-0C09044E, comment: AcceptSecurityContext error, data ") + data +
         ", v4563";
}

// The search connection: the identity's bind, one entry; the user's
// connection: the bind answered as the script says.
ScriptedPeer::Script search_script() {
  // Steps run in order, each reply following the request it answers. A response has to carry its
  // request's message ID, so the search reply is built only once the request has been read. The
  // entry's DN is the one the user bind then uses.
  return {step::read_pdu(), step::bind_response(0), step::read_pdu(),
          step::reply([](const dz::test::PeerContext &ctx) {
            return pdu::search_entry(ctx.last_message_id, kAdUserDn, {{"kvoAuthID", {"ANN"}}}) +
                   pdu::search_done(ctx.last_message_id, 0);
          }),
          step::expect_close(10s)};
}

// Connection 0 gets the search script and later ones the bind answer, so the plug-in must open its
// search connection first. The lambdas run after this function has returned, so they capture the
// arguments by value.
std::unique_ptr<ScriptedPeer> ad_peer(int user_rc, std::string user_text, std::string controls = {}) {
  return std::make_unique<ScriptedPeer>([=](size_t connection) -> ScriptedPeer::Script {
    if (connection == 0) return search_script();
    return {step::read_pdu(), step::reply([=](const dz::test::PeerContext &ctx) {
              // An LDAP bind result is the code, the matched DN (empty here) and the diagnostic
              // text, in that order. Controls sit outside it, at the level of the message.
              std::string op = pdu::tlv(pdu::kBindResponse,
                                        pdu::enumerated(user_rc) + pdu::octets("") + pdu::octets(user_text));
              return pdu::message(ctx.last_message_id, op, controls);
            }),
            step::expect_close(10s)};
  });
}

class ScriptedBindTest : public ::testing::Test {
 protected:
  // Runs one whole check and then waits for both of the peer's connections to finish before
  // reading its errors. host().check() frees a returned token first, so its search session doesn't
  // hold a connection open.
  Check check_against(ScriptedPeer &peer, const std::string &extra = "") {
    plugin_e2e::Outcome r = host().init(plugin_e2e::config_for(peer.host_port(), extra));
    EXPECT_EQ(r.rc, 0) << r.message.value_or("");
    host().clear_log();
    Check c = host().check(CheckArgs{"ann", "ann-pw"});
    EXPECT_TRUE(peer.wait_done(2, 10s));
    EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
    return c;
  }
};

struct AdCase {
  const char *data;
  const char *state;
};

// Result 49 is the same in every case, so the state can come only from the code after "data". With
// "775" the heading is followed by "account locked for user 'ann'", then the bind's DN and result,
// then the server's text unchanged.
TEST_F(ScriptedBindTest, AdDataCodesNameTheState) {
  const AdCase cases[] = {
      {"525", "no such user"},
      {"52e", "wrong password"},
      {"530", "logon not permitted at this time"},
      {"531", "logon not permitted from this workstation"},
      {"532", "password expired"},
      {"533", "account disabled"},
      {"701", "account expired"},
      {"773", "password must be changed"},
      {"775", "account locked"},
  };
  for (const AdCase &ac : cases) {
    auto peer = ad_peer(49, ad_text(ac.data));
    Check c = check_against(*peer);
    EXPECT_EQ(c.rc, -10) << ac.data;
    EXPECT_EQ(c.message.value_or(""),
              std::string("LDAP CheckPassword:\n") + ac.state + " for user 'ann'\nbinding DN '" + kAdUserDn +
                  "' gave ldaprc=49 (Invalid credentials)\nserver: " + ad_text(ac.data))
        << ac.data;
  }
}

// No state line is made up for a code that isn't known. The user's name, which that line would
// carry, appears in the line about the bind.
TEST_F(ScriptedBindTest, UnknownDataCodeKeepsTheServersText) {
  auto peer = ad_peer(49, ad_text("999"));
  Check c = check_against(*peer);
  EXPECT_EQ(c.rc, -10);
  EXPECT_EQ(c.message.value_or(""), std::string("LDAP CheckPassword:\nbinding DN '") + kAdUserDn +
                                        "' for user 'ann' gave ldaprc=49 (Invalid credentials)\nserver: " +
                                        ad_text("999"));
}

// Result 8 refuses the kind of bind, not the password, so the check returns -1 and not -10. The
// text's own "data 0" must not be taken for an account state.
TEST_F(ScriptedBindTest, StrongerAuthRequiredSaysToTurnOnSsl) {
  const std::string text = "00002028: LdapErr: DSID-0C090259, comment: The server requires binds to turn on "
                           "integrity checking if SSL\\TLS are not already active on the connection, data 0, v4563";
  auto peer = ad_peer(8, text);
  Check c = check_against(*peer);
  EXPECT_EQ(c.rc, -1);
  EXPECT_TRUE(contains(c.message, "ldaprc=8 (Strong authentication required)\nserver: " + text +
                                      "\nthe server refuses simple binds in the clear: set ENABLE_SSL=true or "
                                      "use StartTLS"))
      << c.message.value_or("");
}

// Criticality is left out, which in LDAP means FALSE. value goes into the octet string as raw
// bytes.
std::string control(const std::string &oid, const std::string &value) {
  return pdu::sequence(pdu::octets(oid) + pdu::octets(value));
}

// What 389 Directory Server sends unasked, and a policy control a server
// got wrong: it must not change the bind's own answer.
TEST_F(ScriptedBindTest, UnaskedExpiryControls) {
  {
    // This control's value is the number of seconds as decimal text. The bind succeeded with no
    // server text, so the whole message is the warning.
    auto peer = ad_peer(0, "", control("2.16.840.1.113730.3.4.5", "3600"));
    Check c = check_against(*peer);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.message.value_or(""), "LDAP CheckPassword:\npassword expires in 3600 seconds for user 'ann'");
  }
  {
    // The bind's text is empty, so the control alone turns a plain refusal into an expired
    // password.
    auto peer = ad_peer(49, "", control("2.16.840.1.113730.3.4.4", "0"));
    Check c = check_against(*peer);
    EXPECT_EQ(c.rc, -10);
    EXPECT_TRUE(contains(c.message, "password expired for user 'ann'")) << c.message.value_or("");
  }
  {
    // The malformed value is dropped: the bind stays a success with no warning.
    auto peer = ad_peer(0, "", control("1.3.6.1.4.1.42.2.27.8.5.1", std::string("\x30\x03\xA0\x01", 4)));
    Check c = check_against(*peer);
    EXPECT_EQ(c.rc, 0);
    EXPECT_FALSE(c.message) << *c.message;
  }
}

// ---- searches refused to an anonymous identity ----

TEST(AnonymousSearchTest, RefusalSaysToSetTheSearchIdentity) {
  // One connection and no bind step: without a search identity the plug-in's first request is the
  // search itself, and the refused search means no user bind follows.
  ScriptedPeer peer({step::read_pdu(), step::reply([](const dz::test::PeerContext &ctx) {
                       return pdu::search_done(ctx.last_message_id, 1, "",
                                               "000004DC: LdapErr: DSID-0C090A5C, comment: In order to perform "
                                               "this operation a successful bind must be completed on the "
                                               "connection., data 0, v4563");
                     }),
                     step::expect_close(10s)});
  plugin_e2e::Outcome r =
      host().init(plugin_e2e::config_for(peer.host_port(), "", {"SEARCH_DN", "SEARCH_PW"}));
  ASSERT_EQ(r.rc, 0);
  Check c = host().check(CheckArgs{"ann", "ann-pw"});
  // -2 reports a failed search; -10 would say the user's credentials were refused.
  EXPECT_EQ(c.rc, -2);
  EXPECT_TRUE(contains(c.message, "ldap rc=1 (Operations error)\nuser='ann'\nthe directory refuses searches "
                                  "without authentication: set SEARCH_DN and SEARCH_PW"))
      << c.message.value_or("");
}

}  // namespace
