// dz-search over LDAPS against slapd's ldaps port, with the build's SSL
// toolkit: key database and password from a file or its stash file, and
// the refusals when the server's certificate or the key database is wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_users.h"
#include "slapd_fixture.h"
#include "test_process.h"
#include "test_tempdir.h"

using namespace std::chrono_literals;
#include "tool_support.h"

namespace {

using namespace std::chrono_literals;

using namespace dz::test;

// Runs dz-search over LDAPS against the shared TLS slapd and checks searches that succeed as well
// as refusals. SetUp writes a registry file naming the toolkit's directory and a file with the key
// database password; run then builds the command line around alice's entry, so a test supplies
// only the key database and extra options. Each test has its own temporary directory, and dir_
// must stay declared before registry_ and password_file_, whose paths are built from it.
class SearchToolSsl : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(registry_, std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\n"
                                      "\"LibPath\"=\"") + DZ_TOOLKIT_DIR + "\"\n");
    write_file(password_file_, ds_.certs().keydb_password() + "\n");
  }

  // An empty keydb leaves -K out altogether. -v is there because the tests look for the tool's own
  // lines about hosts and SSL, and more goes in before the filter and attribute, which are
  // positional.
  CommandResult run(const std::filesystem::path& keydb, std::vector<std::string> more) {
    std::vector<std::string> args{"-v", "-LLL", "-H", ds_.ldaps_uri(), "-b", users::alice.dn, "-s", "base"};
    if (!keydb.empty()) args.insert(args.end(), {"-K", keydb.string()});
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"(objectClass=*)", "uid"});
    // The home points to a directory that no test here creates, so a run without -K does not pick
    // up a key database belonging to whoever runs the tests.
    return search_tool(args, {"DIDIZUVO_REGISTRY=" + registry_.string(), "ZEKIT_LOCAL_INSTALL_MODE=",
                              "DIDIZUVO_ALTHOME=" + (dir_ / "no-home").string()});
  }

  const SlapdServer& ds_ = SlapdServer::shared_tls();
  TempDir dir_{"search-ssl"};
  std::filesystem::path registry_ = dir_ / "registry.reg";
  std::filesystem::path password_file_ = dir_ / "keydb.pw";
};

TEST_F(SearchToolSsl, SearchesOverLdapsAndShowsTheNegotiatedSession) {
  CommandResult r = run(ds_.certs().keydb(), {"-Y", password_file_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("dz-search: hosts: " + ds_.ldaps_host_port() + " (SSL)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("dz-search: SSL: protocol TLSV1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("dn: " + std::string(users::alice.dn) + "\nuid: alice\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(ds_.certs().keydb_password()), std::string::npos) << "the key database password was shown";
}

TEST_F(SearchToolSsl, StashFileBesideTheKeyDatabase) {
  // Works on a copy, because the stash file is made beside the key database and the shared
  // certificates should stay as they are.
  std::filesystem::path keydb = dir_ / "client.p12";
  std::filesystem::copy_file(ds_.certs().keydb_ca_only(), keydb);
  // No stash file yet: the set-up fails and says so.
  CommandResult none = run(keydb, {});
  EXPECT_NE(none.exit_code, 0) << none.output;
  EXPECT_NE(none.output.find("dz-search: SSL set-up failed"), std::string::npos) << none.output;
  std::vector<std::string> stash_argv{DZ_KEYDB_TOOL, "stash", keydb.string(), "--password-file",
                                      password_file_.string()};
  CommandResult stash = run_command(stash_argv, 60000ms);
  ASSERT_TRUE(stash.ok()) << stash.describe(stash_argv);
  // The same command as the first run. Only the stash file is new, so the success is due to it.
  CommandResult r = run(keydb, {});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("password from its stash file"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("uid: alice"), std::string::npos) << r.output;
}

TEST_F(SearchToolSsl, RefusesWhatCannotBeTrusted) {
  // The first row gets through the set-up and fails on contact with the server, hence the search
  // error 81; the others are expected to name the set-up or a password file problem.
  struct Case {
    const char* name;
    std::filesystem::path keydb;
    std::vector<std::string> more;
    std::string says;
  } cases[] = {
      {"a key database without the server's CA", ds_.certs().keydb_other_ca(), {"-Y", password_file_.string()},
       "dz-search: search: Can't contact LDAP server (81)"},
      {"no such key database", dir_ / "missing.p12", {"-Y", password_file_.string()}, "dz-search: SSL set-up failed"},
      {"no -K and no home for the default", "", {"-Y", password_file_.string()},
       "the library's default key database was used"},
      {"an empty key database password", ds_.certs().keydb(), {"-Y", (dir_ / "empty.pw").string()},
       "the password file is empty"},
  };
  // The table above holds only the path; the file has to exist before run reaches that row.
  write_file(dir_ / "empty.pw", "");
  for (const Case& c : cases) {
    CommandResult r = run(c.keydb, c.more);
    EXPECT_NE(r.exit_code, 0) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("uid: alice"), std::string::npos) << c.name << "\n" << r.output;
    // No negotiated session is reported either, so the refusal comes before a usable connection.
    EXPECT_EQ(r.output.find("dz-search: SSL: protocol"), std::string::npos) << c.name << "\n" << r.output;
  }
}

}  // namespace
