// A password check that changes the password (ALLOW_PASSWORD_CHANGE): slapd
// with the password policy overlay, over LDAPS in this process and over
// StartTLS through the harness; refused over a plain session.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_host.h"
#include "plugin_test_util.h"
#include "slapd_fixture.h"
#include "ssl_support.h"
#include "trace_dump.h"

namespace {

using dz::test::SlapdServer;
using plugin_e2e::Check;
using plugin_e2e::CheckArgs;
using plugin_e2e::PluginHost;

constexpr const char *kPolicies = "ou=policies,dc=example,dc=com";
constexpr const char *kAllow = "ALLOW_PASSWORD_CHANGE=true\n";

PluginHost &host() { return PluginHost::instance(); }

std::string shown(const Check &c) { return "rc=" + std::to_string(c.rc) + " " + c.message.value_or("(none)"); }

bool holds(const std::optional<std::string> &text, const std::string &part) {
  return text && text->find(part) != std::string::npos;
}

std::string upper_hex(const std::string &value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string policy(const std::string &cn, const std::string &attrs) {
  return "dn: cn=" + cn + "," + kPolicies +
         "\nobjectClass: organizationalRole\nobjectClass: pwdPolicy\ncn: " + cn +
         "\npwdAttribute: userPassword\n" + attrs + "\n\n";
}

std::string user(const std::string &uid, const std::string &cn_policy, const std::string &extra = "") {
  return "dn: uid=" + uid + ",ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
         "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\nuserPassword: " + uid + "-pw\n"
         "pwdPolicySubentry: cn=" + cn_policy + "," + kPolicies + "\n" + extra + "\n";
}

class PasswordChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plugin_e2e::use_build_toolkit();
    dz::test::SlapdOptions o;
    o.tls = true;
    o.extra_config = {"moduleload ppolicy.la", "overlay ppolicy"};
    // Users change their own password; the overlay keeps the history.
    o.access_first = {"access to attrs=userPassword\n\tby self write\n\tby * auth"};
    server_ = new SlapdServer(o);
    const std::string strict = "pwdMinLength: 8\npwdCheckQuality: 2\npwdInHistory: 3";
    std::string ldif = "dn: " + std::string(kPolicies) + "\nobjectClass: organizationalUnit\nou: policies\n\n" +
                       policy("strict", strict) + policy("reset", strict + "\npwdMustChange: TRUE");
    for (const char *uid : {"pc-change", "pc-short", "pc-history", "pc-wrong", "pc-plain", "pc-off", "pc-tls"})
      ldif += user(uid, "strict");
    ldif += user("pc-reset", "reset", "pwdReset: TRUE\n");
    server_->add_ldif(ldif);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string tls_config(const std::string &extra) {
    const dz::test::TestCerts &certs = server_->certs();
    return plugin_e2e::ssl_config_for(server_->ldaps_uri(), certs.keydb(), certs.keydb_password(), extra);
  }
  static void init(const std::string &config) {
    plugin_e2e::Outcome r = host().init(config);
    ASSERT_EQ(r.rc, 0) << r.message.value_or("");
  }
  static Check check(const std::string &uid, const std::string &password,
                     std::optional<std::string> new_password = std::nullopt) {
    return host().check(CheckArgs{uid, password, 0, true, std::move(new_password)});
  }
  // What a plain check says of a password: 0 right, -10 wrong.
  static int32_t plain_check(const std::string &uid, const std::string &password) {
    return check(uid, password).rc;
  }

  static SlapdServer *server_;
};
SlapdServer *PasswordChangeTest::server_ = nullptr;

TEST_F(PasswordChangeTest, ChangedPasswordWorksAndTheOldOneNoLonger) {
  init(tls_config(std::string(kAllow) + "DEBUG=true\n"));
  host().clear_log();
  Check c = check("pc-change", "pc-change-pw", "Fresh-pw-2027");
  ASSERT_EQ(c.rc, 0) << shown(c);
  EXPECT_FALSE(c.message) << *c.message;
  EXPECT_EQ(plain_check("pc-change", "Fresh-pw-2027"), 0);
  EXPECT_EQ(plain_check("pc-change", "pc-change-pw"), -10);
  // DEBUG logs the session's steps, never a password.
  for (const plugin_e2e::LogLine &line : host().log()) {
    EXPECT_FALSE(plugin_e2e::holds(line.text, "Fresh-pw-2027")) << line.text;
    EXPECT_FALSE(plugin_e2e::holds(line.text, "pc-change-pw")) << line.text;
  }
}

// The must-change state refuses a plain check; changing is the way out.
TEST_F(PasswordChangeTest, MustChangeAccountMayChangeItsPassword) {
  init(tls_config(kAllow));
  Check before = check("pc-reset", "pc-reset-pw");
  EXPECT_EQ(before.rc, -10);
  EXPECT_TRUE(holds(before.message, "password must be changed")) << shown(before);
  Check c = check("pc-reset", "pc-reset-pw", "Reset-done-77");
  ASSERT_EQ(c.rc, 0) << shown(c);
  Check after = check("pc-reset", "Reset-done-77");
  EXPECT_EQ(after.rc, 0) << shown(after);
  EXPECT_FALSE(after.message) << *after.message;
}

struct RefusedCase {
  const char *uid;
  const char *first;  // a change that must pass first, or nullptr
  const char *old_password;
  const char *new_password;
  const char *server_text;
};

TEST_F(PasswordChangeTest, ChangeRefusedByPolicyGivesTheServersText) {
  init(tls_config(kAllow));
  const RefusedCase cases[] = {
      {"pc-short", nullptr, "pc-short-pw", "Tiny1", "server: Password fails quality checking policy"},
      // Back to the password it had: in the history.
      {"pc-history", "Second-pw-1", "Second-pw-1", "pc-history-pw", "server: Password is in history of old passwords"},
  };
  for (const RefusedCase &rc : cases) {
    SCOPED_TRACE(rc.uid);
    std::string current = std::string(rc.uid) + "-pw";
    if (rc.first != nullptr) {
      Check first = check(rc.uid, current, rc.first);
      ASSERT_EQ(first.rc, 0) << shown(first);
      current = rc.first;
    }
    Check c = check(rc.uid, rc.old_password, rc.new_password);
    EXPECT_EQ(c.rc, -12);
    EXPECT_TRUE(holds(c.message, std::string("LDAP CheckPassword:\npassword change for user '") + rc.uid +
                                     "' refused by the server\n"))
        << shown(c);
    EXPECT_TRUE(holds(c.message, "ldaprc=19 (")) << shown(c);
    EXPECT_TRUE(holds(c.message, rc.server_text)) << shown(c);
    EXPECT_FALSE(holds(c.message, rc.new_password)) << shown(c);
    EXPECT_EQ(plain_check(rc.uid, current), 0);
  }
}

TEST_F(PasswordChangeTest, WrongOldPasswordChangesNothing) {
  init(tls_config(kAllow));
  Check c = check("pc-wrong", "not-the-pw", "Never-set-99");
  EXPECT_EQ(c.rc, -10);
  EXPECT_FALSE(c.message) << *c.message;
  Check empty = check("pc-wrong", "", "Never-set-99");
  EXPECT_EQ(empty.rc, -10);
  EXPECT_TRUE(holds(empty.message, "the old password is needed")) << shown(empty);
  Check too_long = check("pc-wrong", "pc-wrong-pw", std::string(256, 'x'));
  EXPECT_EQ(too_long.rc, -10);
  EXPECT_TRUE(holds(too_long.message, "bad new password length (256) for user 'pc-wrong'")) << shown(too_long);
  EXPECT_EQ(plain_check("pc-wrong", "pc-wrong-pw"), 0);
  EXPECT_EQ(plain_check("pc-wrong", "Never-set-99"), -10);
}

TEST_F(PasswordChangeTest, PlainSessionRefusesTheChangeBeforeSending) {
  init(plugin_e2e::config_for(server_->host_port(), kAllow));
  Check c = check("pc-plain", "pc-plain-pw", "Plain-new-42");
  EXPECT_EQ(c.rc, -12);
  EXPECT_TRUE(holds(c.message, "LDAP CheckPassword:\npassword change for user 'pc-plain' refused over a plain "
                               "session: set ENABLE_SSL=true or START_TLS=true"))
      << shown(c);
  EXPECT_EQ(plain_check("pc-plain", "pc-plain-pw"), 0);
  // Even a wrong old password gets the same answer: nothing was tried.
  EXPECT_EQ(check("pc-plain", "wrong", "Plain-new-42").rc, -12);
}

TEST_F(PasswordChangeTest, WithoutTheKeyANewPasswordIsNotSupported) {
  init(tls_config(""));
  Check c = check("pc-off", "pc-off-pw", "Off-new-pw-5");
  EXPECT_EQ(c.rc, -12);
  EXPECT_EQ(c.message.value_or(""), "Change password not supported");
  EXPECT_EQ(plain_check("pc-off", "pc-off-pw"), 0);
}

// The harness reads the old and the new password from standard input. A
// full trace of the change holds neither password in any column.
TEST_F(PasswordChangeTest, HarnessChangesThePasswordOverStartTls) {
  const dz::test::TestCerts &certs = server_->certs();
  plugin_test::TempDir dir;
  std::string file = (dir / "DIDIZUVOSecurity.ini").string();
  plugin_test::write_file(file, plugin_e2e::config_for(server_->host_port(),
                                                       "START_TLS=true\nSSL_KEYFILE=" + certs.keydb().string() +
                                                           "\nSSL_PW=" + certs.keydb_password() + "\n" + kAllow));
  std::string trace = (dir / "trace.txt").string();
  auto run = [&](const std::string &input, bool change) {
    std::vector<std::string> argv{KVO_AUTH_EXE, "check-password", "--password-stdin"};
    if (change) argv.push_back("--new-password-stdin");
    argv.insert(argv.end(), {"--module", KVO_AUTH_MODULE, "pc-tls"});
    return plugin_test::run_program(argv, input,
                                    {{"KVOLDAPSecurityConfig", file},
                                     {"KVOPATH", std::nullopt},
                                     {"KVOLDAP_TIMEOUT", std::nullopt},
                                     {"DIDIZUVO_REGISTRY", plugin_e2e::toolkit_registry().string()},
                                     {"LDAP_DEBUG", change ? std::optional<std::string>("-1") : std::nullopt},
                                     {"LDAP_DEBUG_FILE", change ? std::optional<std::string>(trace) : std::nullopt}});
  };
  plugin_test::RunResult r = run("pc-tls-pw\nTls-new-pw-3\n", true);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("password check: success\n", 0), 0u) << r.out;
  std::string traced = read_all(trace);
  EXPECT_TRUE(plugin_e2e::holds(traced, "1.3.6.1.4.1.4203.1.11.1")) << "no trace of the request";
  dz::test::DumpColumns columns = dz::test::dump_columns(traced);
  EXPECT_FALSE(columns.hex.empty()) << "no PDU dumps in the trace";
  for (const std::string secret : {"pc-tls-pw", "Tls-new-pw-3"}) {
    EXPECT_FALSE(plugin_e2e::holds(r.out, secret)) << r.out;
    EXPECT_FALSE(plugin_e2e::holds(r.err, secret)) << r.err;
    EXPECT_FALSE(plugin_e2e::holds(traced, secret)) << secret;
    EXPECT_FALSE(plugin_e2e::holds(columns.ascii, secret)) << secret;
    EXPECT_FALSE(plugin_e2e::holds(columns.hex, upper_hex(secret))) << secret;
  }
  EXPECT_EQ(run("Tls-new-pw-3\n", false).exit_code, 0);
  EXPECT_NE(run("pc-tls-pw\n", false).exit_code, 0);
}

}  // namespace
