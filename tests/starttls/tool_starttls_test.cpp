// dz-search -Z and -ZZ against slapd with StartTLS on its plain port and
// against one without TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_users.h"
#include "slapd_fixture.h"
#include "test_process.h"
#include "test_tempdir.h"

// tool_support.h writes its time-outs as chrono literals.
using namespace std::chrono_literals;
#include "tool_support.h"

namespace {

using namespace dz::test;

// Each test gets its own temporary directory with the three small files the tool reads: a registry
// that names the toolkit's directory, the key database password and alice's bind password. The
// tests then look only at the tool's exit code and printed text.
class SearchToolStartTls : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(registry_, std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\n"
                                      "\"LibPath\"=\"") + DZ_TOOLKIT_DIR + "\"\n");
    write_file(password_file_, test_certs().keydb_password() + "\n");
    write_file(bind_password_file_, std::string(users::alice.password) + "\n");
  }

  // Keeps the bind, base and scope the same for each call, so a different outcome comes from the
  // server, the key database or the -Z switch in `more`.
  CommandResult run(const SlapdServer& ds, const std::filesystem::path& keydb, std::vector<std::string> more) {
    std::vector<std::string> args{"-v", "-LLL", "-H", ds.uri(), "-b", users::alice.dn, "-s", "base",
                                  "-K", keydb.string(), "-Y", password_file_.string(),
                                  "-D", users::alice.dn, "-y", bind_password_file_.string()};
    args.insert(args.end(), more.begin(), more.end());
    // The filter and the attribute are positional arguments, so the options in `more` have to go
    // in before them.
    args.insert(args.end(), {"(objectClass=*)", "uid"});
    return search_tool(args, {"DIDIZUVO_REGISTRY=" + registry_.string(), "ZEKIT_LOCAL_INSTALL_MODE="});
  }

  // Must stay declared before the three paths, whose initialisers use it.
  TempDir dir_{"search-starttls"};
  std::filesystem::path registry_ = dir_ / "registry.reg";
  std::filesystem::path password_file_ = dir_ / "keydb.pw";
  std::filesystem::path bind_password_file_ = dir_ / "bind.pw";
};

// Printed only when the search returned the entry, so its absence shows that the tool stopped
// earlier.
const char kEntry[] = "uid: alice\n";

TEST_F(SearchToolStartTls, UpgradesBeforeTheBind) {
  for (const char* z : {"-Z", "-ZZ"}) {
    CommandResult r = run(SlapdServer::shared_tls(), test_certs().keydb(), {z});
    EXPECT_EQ(r.exit_code, 0) << z << "\n" << r.output;
    // Matches only the start of the protocol name, so the test does not depend on which TLSV1
    // variant is negotiated.
    EXPECT_NE(r.output.find("dz-search: SSL: protocol TLSV1"), std::string::npos) << z << "\n" << r.output;
    EXPECT_NE(r.output.find(kEntry), std::string::npos) << z << "\n" << r.output;
  }
}

TEST_F(SearchToolStartTls, RefusalGoesOnInTheClearOnlyWithOneZ) {
  CommandResult tried = run(SlapdServer::shared(), test_certs().keydb(), {"-Z"});
  EXPECT_EQ(tried.exit_code, 0) << tried.output;
  EXPECT_NE(tried.output.find("dz-search: StartTLS refused by the server, going on without TLS"), std::string::npos)
      << tried.output;
  EXPECT_NE(tried.output.find(kEntry), std::string::npos) << tried.output;

  CommandResult required = run(SlapdServer::shared(), test_certs().keydb(), {"-ZZ"});
  EXPECT_NE(required.exit_code, 0) << required.output;
  EXPECT_NE(required.output.find("dz-search: StartTLS: "), std::string::npos) << required.output;
  EXPECT_EQ(required.output.find(kEntry), std::string::npos) << required.output;
}

TEST_F(SearchToolStartTls, FailuresOtherThanARefusalStopEvenOneZ) {
  // Here the server does offer StartTLS but its certificate is not trusted, so even a single -Z
  // must not fall back to clear text.
  CommandResult untrusted = run(SlapdServer::shared_tls(), test_certs().keydb_other_ca(), {"-Z"});
  EXPECT_NE(untrusted.exit_code, 0) << untrusted.output;
  EXPECT_NE(untrusted.output.find("dz-search: StartTLS: Failed to connect to ssl server. (116)"), std::string::npos)
      << untrusted.output;
  EXPECT_EQ(untrusted.output.find(kEntry), std::string::npos) << untrusted.output;

  std::vector<std::string> args{"-Z", "-H", SlapdServer::shared_tls().ldaps_uri(), "(objectClass=*)"};
  CommandResult ldaps = search_tool(args, {"DIDIZUVO_REGISTRY=" + registry_.string()});
  EXPECT_NE(ldaps.exit_code, 0) << ldaps.output;
  EXPECT_NE(ldaps.output.find("-Z is for ldap:// servers"), std::string::npos) << ldaps.output;
}

}  // namespace
