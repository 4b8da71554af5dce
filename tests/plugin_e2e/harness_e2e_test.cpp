// kvo-auth, the host harness, against a real slapd: what a user trying a
// configuration sees.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns_fixture.h"
#include "fixture_users.h"
#include "platform/username.h"
#include "plugin_host.h"
#include "plugin_test_util.h"
#include "slapd_fixture.h"

namespace {

using dz::test::SlapdServer;
using plugin_test::RunResult;

class HarnessDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dz::platform::current_user_name(me_), 0);
    static bool added = false;
    if (!added) {
      SlapdServer::shared().add_ldif(
          "dn: cn=harness-me,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
          "objectClass: kvoUser\nsn: Me\n" +
          dz::test::ldif_attr("uid", me_) + "kvoAuthID: HARNESS_ME\n");
      added = true;
    }
    config_ = (dir_ / "DIDIZUVOSecurity.ini").string();
    plugin_test::write_file(config_, plugin_e2e::config_for(SlapdServer::shared().host_port(),
                                                            "DEBUG=true\n"));
  }

  RunResult run(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv{KVO_AUTH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return plugin_test::run_program(
        argv, input, {{"KVOLDAPSecurityConfig", config_}, {"KVOPATH", std::nullopt}});
  }

  std::string me_;
  plugin_test::TempDir dir_;
  std::string config_;
};

TEST_F(HarnessDirectoryTest, WhoAmI) {
  RunResult r = run({"whoami", "--module", KVO_AUTH_MODULE});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "AuthID: HARNESS_ME\nuser ID: " + me_ + "\n");
  EXPECT_EQ(r.err, "");
}

// LDAP_HOST names no host: the servers of the DN come from SRV records, the
// name server from the registry file's TCP/IP parameters.
TEST_F(HarnessDirectoryTest, WhoAmIFindsItsServerThroughDns) {
  const SlapdServer &ds = SlapdServer::shared();
  uint16_t port = static_cast<uint16_t>(std::stoi(ds.host_port().substr(ds.host_port().rfind(':') + 1)));
  dz::test::DnsOptions o;
  o.srv.push_back({"_ldap._tcp.example.com", "ds.example.com", port, 0, 0});
  o.txt.push_back({"ds.example.com", {"service: ldap://127.0.0.1/dc=example,dc=com"}});
  dz::test::DnsServer dns(o);
  std::string registry = (dir_ / "registry.reg").string();
  plugin_test::write_file(registry,
                          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
                          "\"Domain\"=\"example.com\"\n\"NameServer\"=\"" +
                              dns.address() + ":" + std::to_string(dns.port()) + "\"\n");
  std::string config = (dir_ / "dns.ini").string();
  std::vector<std::string> without{"LDAP_HOST"};
  plugin_test::write_file(config, "LDAP_HOST=ldap:///dc=example,dc=com\n" +
                                      plugin_e2e::config_for("", "", without));
  RunResult r = plugin_test::run_program(
      {KVO_AUTH_EXE, "whoami", "--module", KVO_AUTH_MODULE}, "",
      {{"KVOLDAPSecurityConfig", config}, {"KVOPATH", std::nullopt}, {"DIDIZUVO_REGISTRY", registry}});
  EXPECT_EQ(r.exit_code, 0) << r.err << dns.log();
  EXPECT_EQ(r.out, "AuthID: HARNESS_ME\nuser ID: " + me_ + "\n");
  EXPECT_NE(dns.log().find("_ldap._tcp.example.com"), std::string::npos) << dns.log();
}

TEST_F(HarnessDirectoryTest, GoodAndBadPassword) {
  RunResult good = run({"check-password", "--password-stdin", "--flags", "4", "alice"},
                       "alice-pw-1\n");
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.out, "password check: success\ntoken AuthID: ALICE\ntoken user DN: " +
                          std::string(dz::test::users::alice.dn) + "\n");
  EXPECT_NE(good.err.find("level 3: kvoldapGetUserDN: searching (retried=0 scope=2) with\n"
                          "base=ou=people,dc=example,dc=com\n"
                          "filter=(&(objectClass=inetOrgPerson)(uid=alice))\n"),
            std::string::npos)
      << good.err;

  RunResult bad = run({"check-password", "--password-stdin", "alice"}, "Not-Alices-1\n");
  EXPECT_EQ(bad.exit_code, 10);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("kvo-auth: check-password returned -10 (bad password)\n"),
            std::string::npos)
      << bad.err;
  for (const RunResult *r : {&good, &bad}) {
    EXPECT_EQ(r->err.find("alice-pw-1"), std::string::npos);
    EXPECT_EQ(r->err.find("Not-Alices-1"), std::string::npos);
    EXPECT_EQ(r->err.find("search-pw-7"), std::string::npos);
  }

  // With DEBUG the message is logged, and then shown only as its log line.
  RunResult nobody = run({"check-password", "--password-stdin", "nobody"}, "x\n");
  EXPECT_EQ(nobody.exit_code, 2);
  EXPECT_EQ(nobody.out, "");
  const std::string no_results = "kvoldapGetUserDN:\nLDAP search for user 'nobody' returned "
                                 "no results\n";
  EXPECT_NE(nobody.err.find("level 3: " + no_results), std::string::npos) << nobody.err;
  EXPECT_EQ(nobody.err.find(no_results), nobody.err.rfind(no_results)) << nobody.err;
  EXPECT_EQ(nobody.err.find("message: "), std::string::npos) << nobody.err;
}

}  // namespace
