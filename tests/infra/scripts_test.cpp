// scripts/slapd-demo.sh and scripts/gen-test-certs.sh, as their callers use
// them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "slapd_fixture.h"
#include "test_paths.h"
#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the demo-server and certificate scripts through bash and judges them by exit code, output
// and the files they leave. Demo starts a server in its constructor and turns the script's
// KEY=value output into a map, from which the tests take addresses, DNs and password files. DIR in
// that map doubles as the record that a server still has to be stopped: stop() needs it and erases
// it, so the destructor acts only when the test has not. The certificate test needs no server and
// inspects the generated set with openssl.
std::string script(const std::string& name) { return (source_dir() / "scripts" / name).string(); }

// The demo server of one test; stopped by the script on every exit path,
// and by its --watch on this process should the test be killed.
class Demo {
 public:
  // A failed start does not throw; the result is kept so that the test can assert on it before
  // using any variable.
  explicit Demo(std::vector<std::string> args) {
    std::vector<std::string> argv{"/bin/bash", script("slapd-demo.sh"), "start", "--watch",
                                  std::to_string(getpid())};
    argv.insert(argv.end(), args.begin(), args.end());
    result_ = run_command(argv, 120s);
    std::istringstream in(result_.output);
    std::string line;
    while (std::getline(in, line)) {
      // Splitting at the first '=' keeps DN values whole: BASE=dc=example,dc=com would give the
      // key BASE and the value dc=example,dc=com. A key printed twice keeps its last value.
      auto eq = line.find('=');
      if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Demo() {
    if (vars_.count("DIR")) stop();
  }
  // at() throws std::out_of_range without DIR, so call this once per started server. DIR is erased
  // whatever the exit code, and the destructor then makes no second attempt.
  CommandResult stop() {
    CommandResult r = run_command({"/bin/bash", script("slapd-demo.sh"), "stop", vars_.at("DIR")}, 60s);
    vars_.erase("DIR");
    return r;
  }
  const CommandResult& result() const { return result_; }
  std::string var(const std::string& k) const { return vars_.count(k) ? vars_.at(k) : ""; }

  // ldapsearch against the demo, bound as `dn` with the password in `pwfile`.
  CommandResult search(const std::string& uri, const std::string& dn, const std::string& pwfile,
                       const std::string& filter, const std::vector<std::string>& attrs) const {
    // -y passes the password by file, which keeps it out of the process's argument list. The
    // attributes go last because ldapsearch reads what follows the filter as the names to return.
    std::vector<std::string> argv{find_program("ldapsearch"), "-x", "-LLL", "-o", "nettimeout=10", "-H", uri,
                                  "-D", dn, "-y", pwfile, "-b", var("BASE"), filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    SpawnOptions so;
    so.env = tool_environment(false);
    if (!var("CA_CERT").empty()) so.env.push_back("LDAPTLS_CACERT=" + var("CA_CERT"));
    return run_command(argv, 60s, so);
  }

 private:
  CommandResult result_;
  std::map<std::string, std::string> vars_;
};

TEST(DemoScript, StartsWithTheRunningUserAndStops) {
  Demo demo({"--authid", "MYAUTHID"});
  ASSERT_TRUE(demo.result().ok()) << demo.result().output;
  // var() gives "" for a missing key as well as for an empty value, so one check catches both.
  for (const char* key : {"LDAP_URI", "PORT", "BASE", "ROOT_DN", "ROOT_PW_FILE", "SEARCH_DN", "SEARCH_PW_FILE",
                          "DEMO_UID", "DEMO_DN", "DEMO_AUTHID", "DEMO_PW_FILE", "PIDFILE", "DIR"}) {
    EXPECT_FALSE(demo.var(key).empty()) << key;
  }
  EXPECT_EQ(demo.var("LDAP_URI"), "ldap://127.0.0.1:" + demo.var("PORT"));
  EXPECT_EQ(demo.var("DEMO_AUTHID"), "MYAUTHID");
  // Passwords are handed over only in private files.
  for (const char* key : {"ROOT_PW_FILE", "SEARCH_PW_FILE", "DEMO_PW_FILE"}) {
    // The mask drops the set-uid, set-gid and sticky bits; what remains must be exactly 0600.
    EXPECT_EQ(fs::status(demo.var(key)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << key;
  }

  CommandResult who = demo.search(demo.var("LDAP_URI"), demo.var("SEARCH_DN"), demo.var("SEARCH_PW_FILE"),
                                  "(uid=" + demo.var("DEMO_UID") + ")", {"kvoAuthID"});
  ASSERT_TRUE(who.ok()) << who.output;
  EXPECT_NE(who.output.find("dn: " + demo.var("DEMO_DN")), std::string::npos) << who.output;
  EXPECT_NE(who.output.find("kvoAuthID: MYAUTHID"), std::string::npos) << who.output;

  CommandResult as_user = demo.search(demo.var("LDAP_URI"), demo.var("DEMO_DN"), demo.var("DEMO_PW_FILE"),
                                      "(uid=alice)", {"cn"});
  EXPECT_TRUE(as_user.ok()) << as_user.output;

  // Copied before stop(), which erases DIR from the map.
  fs::path dir = demo.var("DIR");
  CommandResult stopped = demo.stop();
  EXPECT_TRUE(stopped.ok()) << stopped.output;
  EXPECT_FALSE(fs::exists(dir));
}

TEST(DemoScript, ServesLdapsWithItsCertificates) {
  Demo demo({"--tls"});
  ASSERT_TRUE(demo.result().ok()) << demo.result().output;
  ASSERT_FALSE(demo.var("LDAPS_URI").empty());
  CommandResult r = demo.search(demo.var("LDAPS_URI"), demo.var("ROOT_DN"), demo.var("ROOT_PW_FILE"),
                                "(uid=bob)", {"cn"});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("cn: Bob Brown"), std::string::npos);
  EXPECT_TRUE(fs::exists(demo.var("KEYDB")));
}

TEST(DemoScript, RefusesBadUse) {
  // stop deletes the directory of a demo, so it must refuse one that belongs to something else and
  // leave it in place.
  TempDir foreign("notdemo");
  CommandResult stop = run_command({"/bin/bash", script("slapd-demo.sh"), "stop", foreign.path().string()}, 30s);
  EXPECT_NE(stop.exit_code, 0);
  EXPECT_NE(stop.output.find("not touching it"), std::string::npos) << stop.output;
  EXPECT_TRUE(fs::exists(foreign.path()));

  CommandResult bad = run_command({"/bin/bash", script("slapd-demo.sh"), "start", "--bogus"}, 30s);
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.output.find("unknown option"), std::string::npos) << bad.output;
}

TEST(CertScript, WritesTheWholeSetPrivately) {
  TempDir dir("certs");
  CommandResult r = run_command({"/bin/bash", script("gen-test-certs.sh"), dir.path().string(), "--ec"}, 120s);
  ASSERT_TRUE(r.ok()) << r.output;
  TestCerts c{dir.path()};
  for (const fs::path& p : {c.ca_cert(), c.server_cert(), c.client_cert(), c.wrong_host_cert(), c.other_ca_cert()}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  // Keys, key databases and their password must be 0600, while the certificates above are public
  // and need only exist.
  for (const fs::path& p : {c.server_key(), c.client_key(), c.keydb(), c.keydb_ca_only(), c.keydb_password_file()}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
  CommandResult text = run_command({find_program("openssl"), "x509", "-in", c.server_cert().string(), "-noout", "-ext",
                                    "subjectAltName"},
                                   30s);
  ASSERT_TRUE(text.ok()) << text.output;
  EXPECT_NE(text.output.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.output.find("IP Address:127.0.0.1"), std::string::npos);

  // The second CA serves as the wrong trust anchor in TLS tests, which would prove nothing if it
  // also verified this server certificate.
  CommandResult untrusted = run_command({find_program("openssl"), "verify", "-CAfile", c.other_ca_cert().string(),
                                         c.server_cert().string()},
                                        30s);
  EXPECT_FALSE(untrusted.ok());

  CommandResult usage = run_command({"/bin/bash", script("gen-test-certs.sh")}, 30s);
  EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace dz::test
