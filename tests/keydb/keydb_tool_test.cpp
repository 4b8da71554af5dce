// dz-keydb end to end: it makes key databases from the test PEM files that
// the toolkit library and openssl both read, and stash files the library
// opens them with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "keydb_test_support.h"
#include "slapd_fixture.h"
#include "test_process.h"
#include "test_tempdir.h"
#include "zek_cms.h"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unusual text with spaces: finding it in the tool's output or in a stash can only mean that it
// leaked, and the spaces show that it is taken whole.
constexpr const char *kPassword = "tool test pw 7";

// Gives 0 for a file that cannot be examined, so a missing file fails the comparison with 0600
// like one of the wrong mode.
unsigned mode_of(const fs::path &p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test its own directory with a password file, and runs the real program on it. Most
// tests start with create_client_db() and then look at the outcome through the library.
class KeydbTool : public ::testing::Test {
 protected:
  const TestCerts &certs = test_certs();
  TempDir dir{"keydb-tool"};
  fs::path pw_file = dir / "pw";
  fs::path db = dir / "client.p12";

  // The newline is deliberate. The library is later given kPassword without it, so the tool must
  // drop the line end when it reads the password.
  void SetUp() override { write_file(pw_file, std::string(kPassword) + "\n"); }

  // Runs the tool to its end and returns its output and exit status. An empty stdin_path stands
  // for no standard input; commands with --password-stdin need a file there.
  CommandResult tool(std::vector<std::string> args, const fs::path &stdin_path = {}) {
    args.insert(args.begin(), DZ_KEYDB_TOOL);
    SpawnOptions opts;
    opts.stdin_path = stdin_path;
    return run_command(args, 60s, opts);
  }

  // Makes client.p12 with one CA and the identity "client". Because --stash is given, client.sth
  // appears next to it, and later --from-stash commands rely on that.
  CommandResult create_client_db() {
    return tool({"create", db.string(), "--ca", certs.ca_cert().string(), "--cert", certs.client_cert().string(),
                 "--key", certs.client_key().string(), "--label", "client", "--password-file", pw_file.string(),
                 "--stash"});
  }

  // Opens the fixture's own database; an empty stash path is passed to the library as null. The
  // caller closes the handle.
  int open_with(const char *password, const fs::path &stash, zek_keydb **out) {
    return zek_cms_keydb_open(nullptr, nullptr, db.c_str(), password, stash.empty() ? nullptr : stash.c_str(), out);
  }
};

TEST_F(KeydbTool, CreateWritesAPrivateDatabaseAndStashTheLibraryOpens) {
  CommandResult r = create_client_db();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  fs::path stash = dir / "client.sth";
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(stash), 0600u);
  EXPECT_EQ(read_file(stash).find(kPassword), std::string::npos);
  // The password must not be echoed by the tool either.
  EXPECT_EQ(r.output.find(kPassword), std::string::npos);

  // Two rounds, first with the password and then with the stash alone, so the stash has to hold
  // exactly the password the database was made with.
  for (bool by_stash : {false, true}) {
    zek_keydb *kdb = nullptr;
    int rc = by_stash ? open_with(nullptr, stash, &kdb) : open_with(kPassword, {}, &kdb);
    ASSERT_EQ(rc, ZEK_CMS_OK) << zek_cms_strerror(rc);
    STACK_OF(X509) *anchors = zek_cms_keydb_trust_anchors(kdb);
    ASSERT_EQ(sk_X509_num(anchors), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(anchors, 0), read_cert(certs.ca_cert()).get()), 0);
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(zek_cms_keydb_identity(kdb, "client", &cert, &key, nullptr), ZEK_CMS_OK);
    EXPECT_EQ(X509_cmp(cert, read_cert(certs.client_cert()).get()), 0);
    // Closed last in each round, since the anchors, certificate and key compared above belong to
    // the database.
    zek_cms_keydb_close(kdb);
  }

  // Modern protection, and readable by openssl itself.
  CommandResult info = run_command({find_program("openssl"), "pkcs12", "-info", "-noout", "-in", db.string(),
                                    "-passin", "file:" + pw_file.string()},
                                   60s);
  ASSERT_TRUE(info.ok()) << info.output;
  // openssl -info names the algorithms it meets, so these checks look at what is really in the
  // file and not at what the tool says about it.
  EXPECT_NE(info.output.find("MAC: sha256"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("AES-256-CBC"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("RC2"), std::string::npos) << info.output;
}

TEST_F(KeydbTool, ListShowsLabelSubjectIssuerAndExpiry) {
  ASSERT_EQ(create_client_db().exit_code, 0);
  CommandResult r = tool({"list", db.string(), "--from-stash"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The expiry is matched only up to the century, because the test certificates get their dates
  // when they are made.
  EXPECT_NE(r.output.find("client (client certificate with key)\n"
                          "  subject: CN=Test Client,O=Didizuvo Tests\n"
                          "  issuer:  CN=Didizuvo Test CA,O=Didizuvo Tests\n"
                          "  expires: 20"),
            std::string::npos)
      << r.output;
  // No label was given for the CA, so the listing shows the common name from its subject.
  EXPECT_NE(r.output.find("Didizuvo Test CA (trusted)\n"), std::string::npos) << r.output;
}

TEST_F(KeydbTool, AddCaKeepsTheIdentityAndTrustsOneMore) {
  ASSERT_EQ(create_client_db().exit_code, 0);
  CommandResult r = tool({"add-ca", db.string(), certs.other_ca_cert().string(), "--ca-label", "elsewhere",
                          "--password-stdin"},
                         pw_file);
  // Adding a CA rewrites the database, so its mode is checked again, and the identity and the
  // first CA must still be there.
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(mode_of(db), 0600u);
  zek_keydb *kdb = nullptr;
  ASSERT_EQ(open_with(kPassword, {}, &kdb), ZEK_CMS_OK);
  EXPECT_EQ(sk_X509_num(zek_cms_keydb_trust_anchors(kdb)), 2);
  EXPECT_EQ(zek_cms_keydb_identity(kdb, "client", nullptr, nullptr, nullptr), ZEK_CMS_OK);
  const char *label = nullptr;
  // The identity and two CAs make three entries, and the new CA is the last of them, at index 2.
  ASSERT_EQ(zek_cms_keydb_entry(kdb, 2, &label, nullptr, nullptr), ZEK_CMS_OK);
  EXPECT_STREQ(label, "elsewhere");
  zek_cms_keydb_close(kdb);

  // Works from the stash written at creation, which shows that add-ca kept the password. Adding
  // the same CA twice is reported but is not an error.
  CommandResult again = tool({"add-ca", db.string(), certs.other_ca_cert().string(), "--from-stash"});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("already trusted"), std::string::npos) << again.output;
}

// The stash of a database made by openssl pkcs12, next to it.
TEST_F(KeydbTool, StashWritesTheStashFileOfAnOpensslDatabase) {
  fs::path theirs = dir / "theirs.p12";
  // The stash is written next to the database, so the shared file is copied first to keep the test
  // certificate set unchanged.
  fs::copy_file(certs.keydb(), theirs);
  // pw_file holds the tool's password, not the one of this database. The tool has to try the
  // password before it writes, or a useless stash would be left behind.
  CommandResult wrong = tool({"stash", theirs.string(), "--password-stdin"}, pw_file);
  EXPECT_EQ(wrong.exit_code, 1) << wrong.output;
  EXPECT_FALSE(fs::exists(dir / "theirs.sth"));

  CommandResult r = tool({"stash", theirs.string(), "--password-file", certs.keydb_password_file().string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  fs::path stash = dir / "theirs.sth";
  EXPECT_EQ(mode_of(stash), 0600u);
  EXPECT_EQ(read_file(stash).find(certs.keydb_password()), std::string::npos);
  zek_keydb *kdb = nullptr;
  // No password is passed, so only the new stash can open the database.
  ASSERT_EQ(zek_cms_keydb_open(nullptr, nullptr, theirs.c_str(), nullptr, stash.c_str(), &kdb), ZEK_CMS_OK);
  zek_cms_keydb_close(kdb);
}

struct ErrorCase {
  const char *name;
  // Placeholders are needed because the paths are known only once the fixture has its directory.
  // One must be a whole argument: it is not replaced inside a longer text.
  std::vector<std::string> args;  // @DB@, @CA@, @CERT@, @KEY@, @SERVERKEY@, @PW@, @BOTH@ filled in
  // An empty text differs from nullptr: it gives the tool a standard input that ends at once.
  const char *stdin_text;         // nullptr: no standard input
  // In the table below, 1 means the database could not be opened, 2 a wrong command line, 3
  // unusable PEM input, 4 a database that already exists and 5 that no password could be obtained.
  int exit_code;
  // Only a part of the output, enough to show that the failure had the expected cause and not
  // another with the same status.
  const char *message;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

// KeydbTool is already a test class, so only the parameter interface is added; TestWithParam would
// bring in a second ::testing::Test base.
class KeydbToolErrors : public KeydbTool, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(KeydbToolErrors, FailWithTheDocumentedStatus) {
  const ErrorCase &c = GetParam();
  // Made for each case, also those that name another file, so that a refusal such as
  // CreateOverExisting meets a real database.
  ASSERT_EQ(create_client_db().exit_code, 0);
  fs::path both = dir / "two-certs.pem";
  // Client certificate first: a tool that quietly took the first of the two would find it fits the
  // key and would not fail.
  write_file(both, read_file(certs.client_cert()) + read_file(certs.ca_cert()));
  std::vector<std::pair<std::string, std::string>> vars{
      {"@DB@", db.string()},           {"@CA@", certs.ca_cert().string()},
      {"@CERT@", certs.client_cert().string()}, {"@KEY@", certs.client_key().string()},
      {"@SERVERKEY@", certs.server_key().string()}, {"@PW@", pw_file.string()},
      {"@BOTH@", both.string()},       {"@NEW@", (dir / "new.p12").string()},
      {"@NOTPEM@", certs.keydb().string()}, {"@MISSING@", (dir / "missing").string()}};
  std::vector<std::string> args;
  // Takes a copy, because the case is shared and constant, and swaps it for the path whose
  // placeholder it equals. Other arguments pass through unchanged.
  for (std::string a : c.args) {
    for (const auto &[k, v] : vars) {
      if (a == k) a = v;
    }
    args.push_back(a);
  }
  fs::path in;
  // Tests the pointer and not the length, so an empty text still creates an empty file.
  if (c.stdin_text) {
    in = dir / "stdin";
    write_file(in, c.stdin_text);
  }
  CommandResult r = tool(args, in);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  // Covers "hunter2" both as an option value and as a wrong password read from standard input: an
  // error message must repeat neither.
  EXPECT_EQ(r.output.find("hunter2"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(kPassword), std::string::npos) << r.output;
}

// EmptyPassword and NoStandardInput both end with 5 but differ in their message: a lone newline is
// a line with an empty password, while an input without any bytes holds no password at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeydbToolErrors,
    ::testing::Values(
        ErrorCase{"NoCommand", {}, nullptr, 2, "no command"},
        ErrorCase{"UnknownCommand", {"frobnicate", "@DB@"}, nullptr, 2, "unknown command"},
        ErrorCase{"PasswordOnCommandLine", {"list", "@DB@", "--password=hunter2"}, nullptr, 2, "not taken from the"},
        ErrorCase{"PasswordOptionWithValue", {"list", "@DB@", "--password", "hunter2"}, nullptr, 2, "not taken from the"},
        ErrorCase{"TwoPasswordSources", {"list", "@DB@", "--password-stdin", "--from-stash"}, nullptr, 2, "at most one"},
        ErrorCase{"CreateWithoutCa", {"create", "@NEW@", "--password-file", "@PW@"}, nullptr, 2, "--ca"},
        ErrorCase{"CertWithoutKey", {"create", "@NEW@", "--ca", "@CA@", "--cert", "@CERT@", "--label", "x"}, nullptr, 2,
                  "--cert, --key and --label"},
        ErrorCase{"CaOptionOnList", {"list", "@DB@", "--ca", "@CA@"}, nullptr, 2, "belong to create"},
        ErrorCase{"CreateOverExisting", {"create", "@DB@", "--ca", "@CA@", "--password-file", "@PW@"}, nullptr, 4,
                  "--force"},
        ErrorCase{"KeyOfAnotherCertificate",
                  {"create", "@NEW@", "--ca", "@CA@", "--cert", "@CERT@", "--key", "@SERVERKEY@", "--label", "c",
                   "--password-file", "@PW@"},
                  nullptr, 3, "not the key of"},
        ErrorCase{"CertFileWithTwoCertificates",
                  {"create", "@NEW@", "--ca", "@CA@", "--cert", "@BOTH@", "--key", "@KEY@", "--label", "c",
                   "--password-file", "@PW@"},
                  nullptr, 3, "holds 2 certificates"},
        ErrorCase{"CaNotPem", {"create", "@NEW@", "--ca", "@NOTPEM@", "--password-file", "@PW@"}, nullptr, 3,
                  "no PEM certificate"},
        ErrorCase{"CaMissing", {"create", "@NEW@", "--ca", "@MISSING@", "--password-file", "@PW@"}, nullptr, 3,
                  "cannot be read"},
        ErrorCase{"WrongPassword", {"list", "@DB@", "--password-stdin"}, "hunter2\n", 1, "password is wrong"},
        ErrorCase{"MissingDatabase", {"list", "@MISSING@", "--password-file", "@PW@"}, nullptr, 1, "not found"},
        ErrorCase{"EmptyPassword", {"create", "@NEW@", "--ca", "@CA@", "--password-stdin"}, "\n", 5, "empty"},
        ErrorCase{"NoStandardInput", {"list", "@DB@", "--password-stdin"}, "", 5, "no password given"},
        ErrorCase{"MissingPasswordFile", {"list", "@DB@", "--password-file", "@MISSING@"}, nullptr, 5,
                  "No such file"},
        ErrorCase{"NoStashFile", {"list", "@NEW@", "--from-stash"}, nullptr, 5, "stash file not found"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dz::test
