// kvo-auth doctor against a good set-up and against the usual mistakes:
// each names the failing step and says what to do, and nothing after a
// failure that stops the rest is tried.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_host.h"
#include "plugin_test_util.h"
#include "slapd_fixture.h"
#include "test_net.h"

namespace {

using dz::test::SlapdServer;
using plugin_test::RunResult;

class DoctorTest : public ::testing::Test {
 protected:
  RunResult doctor(const std::string &config_text, const std::vector<std::string> &args = {}) {
    std::string config = (dir_ / "DIDIZUVOSecurity.ini").string();
    plugin_test::write_file(config, config_text);
    std::vector<std::string> argv{KVO_AUTH_EXE, "doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(config);
    return plugin_test::run_program(argv, "", {{"KVOLDAPSecurityConfig", std::nullopt},
                                               {"KVOPATH", std::nullopt},
                                               {"KVOLDAP_TIMEOUT", std::nullopt}});
  }
  static std::string good() { return plugin_e2e::config_for(SlapdServer::shared().host_port()); }
  plugin_test::TempDir dir_;
};

bool has(const RunResult &r, const std::string &text) { return r.out.find(text) != std::string::npos; }

TEST_F(DoctorTest, GoodSetUpPassesEveryStep) {
  RunResult r = doctor(good(), {"--user", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string &step : std::vector<std::string>{"configuration ... pass", "resolve 127.0.0.1 ... pass",
        "connect to " + SlapdServer::shared().host_port() + " ... pass",
        "bind as 'cn=search,ou=services,dc=example,dc=com' ... pass",
        "USER_BASEDN 'ou=people,dc=example,dc=com' ... pass", "AUTHID_ATTRIBUTE 'kvoAuthID' readable ... pass",
        "user 'alice' ... pass"})
    EXPECT_TRUE(has(r, step)) << step << "\n" << r.out;
  EXPECT_TRUE(has(r, "configuration ... pass")) << r.out;
  EXPECT_TRUE(has(r, "DIDIZUVOSecurity.ini\n")) << r.out;
  EXPECT_TRUE(has(r, "1 entry, DN 'uid=alice,ou=people,dc=example,dc=com', AuthID 'ALICE'")) << r.out;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("search-pw-7"), std::string::npos);
}

struct Mistake {
  const char *name;
  std::string config;
  std::vector<std::string> args;
  int exit_code;
  std::string failing;  // the step's line up to its result
  std::string hint;
  std::string not_reached;  // a step that must not run
};

void PrintTo(const Mistake &m, std::ostream *os) { *os << m.name; }

// "@HP@" stands for the test server, "@DOWN@" for a port nobody listens on;
// both are filled in when the case runs.
std::string with(const std::string &host, const std::string &extra, const std::vector<std::string> &without = {}) {
  return plugin_e2e::config_for(host, extra, without);
}

const Mistake kMistakes[] = {
    {"BadFile", "LDAP_HOST=x\nLDAP_HOTS=y\n", {}, 25, "configuration ... FAIL", "what to do: correct the file",
     "resolve"},
    {"WrongHost", with("no-such-host.invalid", ""), {}, 16, "resolve no-such-host.invalid ... FAIL",
     "what to do: check the host name in LDAP_HOST", "bind as"},
    {"ServerDown", with("@DOWN@", ""), {}, 16, "connect to @DOWN@ ... FAIL",
     "what to do: check that the server runs and listens on port", "bind as"},
    {"WrongSearchPassword", with("@HP@", "SEARCH_PW=wrong\n", {"SEARCH_PW"}), {}, 16,
     "bind as 'cn=search,ou=services,dc=example,dc=com' ... FAIL", "what to do: check SEARCH_DN and SEARCH_PW",
     "USER_BASEDN"},
    {"WrongBaseDn", with("@HP@", "USER_BASEDN=ou=staff,dc=example,dc=com\n", {"USER_BASEDN"}), {}, 1,
     "USER_BASEDN 'ou=staff,dc=example,dc=com' ... FAIL", "what to do: no such entry: correct USER_BASEDN",
     "AUTHID_ATTRIBUTE"},
    {"MissingAuthIdAttribute", with("@HP@", "AUTHID_ATTRIBUTE=employeeNumber\n", {"AUTHID_ATTRIBUTE"}), {}, 2,
     "AUTHID_ATTRIBUTE 'employeeNumber' readable ... FAIL", "what to do: check AUTHID_ATTRIBUTE", "user '"},
    {"UnknownUser", with("@HP@", ""), {"--user", "nobody"}, 2, "user 'nobody' ... FAIL",
     "LDAP search for user 'nobody' returned no results", ""},
};

std::string filled(std::string text, const std::string &down) {
  for (const auto &[field, value] : {std::pair<std::string, std::string>{"@HP@", SlapdServer::shared().host_port()},
                                     std::pair<std::string, std::string>{"@DOWN@", down}})
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at)) text.replace(at, field.size(), value);
  return text;
}

class DoctorMistakeTest : public DoctorTest, public ::testing::WithParamInterface<Mistake> {};

TEST_P(DoctorMistakeTest, NamesTheFailingStepAndWhatToDo) {
  const Mistake &m = GetParam();
  std::string down = "127.0.0.1:" + std::to_string(dz::test::free_port());
  RunResult r = doctor(filled(m.config, down), m.args);
  EXPECT_EQ(r.exit_code, m.exit_code) << r.out << r.err;
  EXPECT_TRUE(has(r, filled(m.failing, down))) << r.out;
  EXPECT_TRUE(has(r, m.hint)) << r.out;
  if (!m.not_reached.empty()) {
    EXPECT_FALSE(has(r, m.not_reached)) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Mistakes, DoctorMistakeTest, ::testing::ValuesIn(kMistakes),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
