// Client initialisation against the real toolkit libraries: every case runs
// the driver in a fresh process with its own environment, registry file,
// installation home and trace file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "slapd_fixture.h"
#include "test_paths.h"
#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

fs::path toolkit_dir() { return binary_dir() / "toolkit"; }

// Builds a registry export with one key under HKEY_LOCAL_MACHINE holding one value. The value line
// goes in as it is, so the caller supplies it with name, equals sign and quotes, as lib_path_line
// does.
std::string registry_text(const std::string &key, const std::string &value_line) {
  return "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + key + "]\n" + value_line + "\n";
}

std::string lib_path_line(const fs::path &dir) { return "\"LibPath\"=\"" + dir.string() + "\""; }

// What one driver run left behind: its printed output and its trace file. The trace is empty when
// the driver wrote none, so a check that some text is absent also passes then and needs a positive
// check beside it.
struct Result {
  std::string output;
  std::string trace;
  bool has(const std::string &s) const { return output.find(s) != std::string::npos; }
  bool traced(const std::string &s) const { return trace.find(s) != std::string::npos; }
  size_t trace_count(const std::string &s) const {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (size_t at = trace.find(s); at != std::string::npos; at = trace.find(s, at + 1)) ++n;
    return n;
  }
};

// Each test starts with a home that has an empty etc directory and a registry that points version
// 8 at the built toolkit. A test changes registry_ before calling run(), which writes it out.
// State inside the library lasts for one run only, so steps that must see each other's effects
// have to go into the same call.
class SslEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home/etc");
    registry_ = registry_text("SOFTWARE\\Velk\\ZEK8\\CurrentVersion", lib_path_line(toolkit_dir()));
  }

  // The driver with the steps; env adds to (and overrides) the defaults.
  Result run(const std::vector<std::string> &steps, const std::vector<std::string> &env = {}) {
    // Written anew for every run, so a test can change registry_ between two runs.
    write_file(dir_ / "registry.reg", registry_);
    // Without this, trace_count and the checks for absent text would also see the lines of an
    // earlier run.
    fs::remove(dir_ / "trace");
    SpawnOptions o;
    o.env = {"DIDIZUVO_REGISTRY=" + (dir_ / "registry.reg").string(),
             "DIDIZUVO_ALTHOME=" + (dir_ / "home").string(),
             "LDAP_DEBUG=-1",
             "LDAP_DEBUG_FILE=" + (dir_ / "trace").string(),
             "LDAP_DEBUG_TIME=FALSE"};
    for (const auto &e : env) {
      // The name keeps its equals sign, so overriding LDAP_DEBUG= does not also remove
      // LDAP_DEBUG_FILE=. Every entry must contain one: without it the name would be empty and
      // match all the defaults.
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(o.env, [&](const std::string &d) { return d.compare(0, name.size(), name) == 0; });
      o.env.push_back(e);
    }
    std::vector<std::string> argv{DZ_SSL_ENV_DRIVER};
    argv.insert(argv.end(), steps.begin(), steps.end());
    CommandResult r = run_command(argv, std::chrono::milliseconds(60000), o);
    // The driver has to end well even when the initialisation it was asked for fails; such
    // failures are read from the output, not from the exit status.
    EXPECT_TRUE(r.ok()) << r.describe(argv);
    Result out{r.output, ""};
    if (fs::exists(dir_ / "trace")) out.trace = read_file(dir_ / "trace");
    return out;
  }

  // The test key database with its password in a file the driver reads.
  std::vector<std::string> init_with_password(const std::string &timeout = "0") {
    // The driver gets the file's name with an @ in front, so the password itself is not among its
    // arguments.
    write_file(dir_ / "pw", test_certs().keydb_password() + "\n");
    return {"init", test_certs().keydb().string(), "@" + (dir_ / "pw").string(), timeout};
  }

  // A copy of the test key database at path with its stash file beside it.
  void stashed_keydb(const fs::path &path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(test_certs().keydb(), path, fs::copy_options::overwrite_existing);
    CommandResult r = run_command({DZ_KEYDB_TOOL, "stash", path.string(), "--password-file",
                                   test_certs().keydb_password_file().string()},
                                  std::chrono::milliseconds(30000));
    ASSERT_TRUE(r.ok()) << r.output;
  }

  // The first list is taken by value, so it can be extended here without changing the caller's.
  // Nested calls build longer step sequences in the order written.
  static std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  TempDir dir_{"ssl_env"};
  std::string registry_;
};

// The second call passes 86401, a time-out that would give 0x73 in a first call. Getting 0x70
// shows that the repeated call is noticed before its arguments are checked, and the sslinit after
// it shows that the first environment still works.
TEST_F(SslEnv, SecondClientInitGives0x70WithReasonZeroAndChangesNothing) {
  Result r = run(concat(init_with_password(), {"sslinit", "init", "-", "-", "86401", "sslinit"}));
  EXPECT_TRUE(r.has("init rc=0x0 reason=0\nsslinit handle\ninit rc=0x70 reason=0\nsslinit handle\n")) << r.output;
  EXPECT_TRUE(r.traced("ldap_ssl_client_init_setup: Multiple calls have been made.  Attempt 1.")) << r.trace;
}

TEST_F(SslEnv, SessionsOnManyThreadsShareOneReference) {
  Result r = run(concat(init_with_password(), {"threads", "8"}));
  // Every session took the reference and gave it back: only the probe holds it.
  EXPECT_TRUE(r.has("init rc=0x0 reason=0\nthreads made=1600 refs=1\n")) << r.output;
}

// Sessions are refused both before any initialisation and after one that failed. The key database
// does not exist, so the toolkit's own status, 101, comes back as the reason.
TEST_F(SslEnv, SslInitBeforeASuccessfulClientInitGivesNone) {
  Result r = run({"sslinit", "init", "/nonexistent/keydb.p12", "secret", "0", "sslinit"});
  EXPECT_TRUE(r.has("sslinit null\ninit rc=0x71 reason=101\nsslinit null\n")) << r.output;
}

TEST_F(SslEnv, PasswordNeverReachesTheTrace) {
  Result r = run(init_with_password());
  EXPECT_TRUE(r.has("init rc=0x0 reason=0")) << r.output;
  EXPECT_FALSE(r.traced(test_certs().keydb_password()));
  // Finding the mask proves that the trace was written and got as far as the password; the check
  // above would pass on an empty trace as well.
  EXPECT_TRUE(r.traced("****"));
}

// 86400 is the largest time-out accepted. 86401 is refused with reason 0, before the toolkit is
// asked, while -1 gets past that check and the toolkit answers with reason 5. Passing 0 selects
// 43200, as reading value 302 back shows.
TEST_F(SslEnv, SessionTimeOutBounds) {
  struct Case {
    const char *timeout;
    const char *expected;
  } cases[] = {
      {"86401", "init rc=0x73 reason=0\n"},
      {"0", "init rc=0x0 reason=0\nnum 302=43200 rc=0\n"},
      {"86400", "init rc=0x0 reason=0\nnum 302=86400 rc=0\n"},
      {"-1", "init rc=0x73 reason=5\n"},  // the toolkit refuses it
  };
  for (const auto &c : cases) {
    Result r = run(concat(init_with_password(c.timeout), {"envnum", "302"}));
    EXPECT_TRUE(r.has(c.expected)) << c.timeout << ": " << r.output;
  }
}

// Only a successful call counts as the first one: after the refused 86401 the next call gives 0,
// not 0x70. The trace line shows that the reference made for the failed attempt was deleted.
TEST_F(SslEnv, AFailedInitLeavesTheStateUsableForTheNext) {
  Result r = run(concat(concat(init_with_password("86401"), {"sslinit"}), init_with_password()));
  EXPECT_TRUE(r.has("init rc=0x73 reason=0\nsslinit null\ninit rc=0x0 reason=0\n")) << r.output;
  EXPECT_TRUE(r.traced("createZekEnvRef: Delete unused Zekit environment reference.")) << r.trace;
}

// With neither database nor password given, both names come from the home directory:
// etc/ldapkey.kdb and, beside it, etc/ldapkey.sth. The copy is therefore made under exactly that
// name before the driver starts.
TEST_F(SslEnv, DefaultKeyDatabaseAndStashNames) {
  stashed_keydb(dir_ / "home/etc/ldapkey.kdb");
  Result r = run({"init", "-", "-", "0", "envbuf", "201", "envbuf", "204", "envgetters"});
  std::string etc = (dir_ / "home/etc").string();
  EXPECT_TRUE(r.has("init rc=0x0 reason=0\nbuf 201=" + etc + "/ldapkey.kdb\nbuf 204=" + etc + "/ldapkey.sth\n"))
      << r.output << r.trace;
  EXPECT_TRUE(r.has("keydb=" + etc + "/ldapkey.kdb\nlabel=(null)\n")) << r.output;
}

// The last extension of the file name is replaced by .sth, or .sth is added when there is none, so
// client.v2.p12 keeps its .v2. No password is passed, so the initialisation has only the stash
// file to go by.
TEST_F(SslEnv, StashNameFromAGivenKeyDatabase) {
  struct Case {
    const char *keydb;
    const char *stash;
  } cases[] = {
      {"keys/client.kdb", "keys/client.sth"},
      {"keys/client", "keys/client.sth"},
      {"keys.d/client", "keys.d/client.sth"},  // a dot in a directory never cuts the path
      {"keys/client.v2.p12", "keys/client.v2.sth"},
  };
  for (const auto &c : cases) {
    fs::path db = dir_ / c.keydb;
    stashed_keydb(db);
    Result r = run({"init", db.string(), "-", "0", "envbuf", "204"});
    EXPECT_TRUE(r.has("init rc=0x0 reason=0\nbuf 204=" + (dir_ / c.stash).string() + "\n"))
        << c.keydb << ": " << r.output;
  }
}

// An empty DIDIZUVO_ALTHOME replaces the default one that run() sets, which leaves no directory to
// build the default name from. The second run has its home back but no key database in it, and
// there the failure comes from the toolkit with 0x71.
TEST_F(SslEnv, NoHomeForTheDefaultKeyDatabaseGives0x77) {
  Result r = run({"init", "-", "-", "0"}, {"DIDIZUVO_ALTHOME="});
  EXPECT_TRUE(r.has("init rc=0x77 reason=0")) << r.output;
  // A home without a key database: the toolkit's status is the reason.
  r = run({"init", "-", "secret", "0"});
  EXPECT_TRUE(r.has("init rc=0x71 reason=101")) << r.output;
}

// All four causes give the same result, and the reason 118 is just 0x76 in decimal, so only the
// trace tells them apart: 176 for a missing file or key, 178 for a key without LibPath, and a load
// error when the path holds no libraries.
TEST_F(SslEnv, RegistryAndLoadFailuresGive0x76) {
  struct Case {
    std::string registry;  // "" : no registry file
    std::string traced;
  } cases[] = {
      {"", "A problem occured accessing the registry. rc=176"},
      {registry_text("SOFTWARE\\Velk\\ZEK9\\CurrentVersion", lib_path_line(toolkit_dir())),
       "A problem occured accessing the registry. rc=176"},
      {registry_text("SOFTWARE\\Velk\\ZEK8\\CurrentVersion", "\"Other\"=\"x\""),
       "A problem occured accessing the registry. rc=178"},
      {registry_text("SOFTWARE\\Velk\\ZEK8\\CurrentVersion", lib_path_line(dir_ / "empty")),
       "could not load libzek8sys_64.so"},
  };
  for (const auto &c : cases) {
    registry_ = c.registry;
    std::vector<std::string> env;
    // run() writes a registry file even for an empty text, so the missing-file case has to point
    // the driver at another name.
    if (c.registry.empty()) env.push_back("DIDIZUVO_REGISTRY=" + (dir_ / "missing.reg").string());
    Result r = run({"init", "-", "-", "0", "sslinit"}, env);
    EXPECT_TRUE(r.has("init rc=0x76 reason=118\nsslinit null\n")) << r.output;
    EXPECT_TRUE(r.traced(c.traced)) << c.traced << "\n" << r.trace;
  }
}

TEST_F(SslEnv, UnreadableRegistryAndMissingEntryPointGive0x76) {
  // A directory in place of the file exists but cannot be read as a registry, which gives 177 and
  // not the 176 of a missing one.
  Result r = run({"init", "-", "-", "0"}, {"DIDIZUVO_REGISTRY=" + dir_.path().string()});
  EXPECT_TRUE(r.has("init rc=0x76 reason=118")) << r.output;
  EXPECT_TRUE(r.traced("A problem occured accessing the registry. rc=177")) << r.trace;

  // A main library without the toolkit's operations.
  fs::path odd = dir_ / "odd";
  fs::create_directories(odd);
  for (const char *part : {"sys", "cms", "oczs"})
    fs::create_symlink(toolkit_dir() / (std::string("libzek8") + part + "_64.so"),
                       odd / (std::string("libzek8") + part + "_64.so"));
  // The main library's name leads to one of the other libraries, so every load succeeds and the
  // failure comes only when zek_environment_open is looked up.
  fs::create_symlink(toolkit_dir() / "libzek8oczs_64.so", odd / "libzek8ssl_64.so");
  registry_ = registry_text("SOFTWARE\\Velk\\ZEK8\\CurrentVersion", lib_path_line(odd));
  r = run(concat(init_with_password(), {"sslinit"}));
  EXPECT_TRUE(r.has("init rc=0x76 reason=118\nsslinit null\n")) << r.output;
  EXPECT_TRUE(r.traced("could not resolve zek_environment_open")) << r.trace;
}

// With an empty registry the libraries can be found only through PATH, and the trace must show
// that the registry lookup was not even entered.
TEST_F(SslEnv, LocalInstallModeLoadsThroughPath) {
  registry_ = "";
  // The caller's PATH is kept behind the toolkit directory. It may be unset, and appending a null
  // pointer to a string is undefined, hence the fallback to an empty text.
  std::string path = std::string("PATH=") + toolkit_dir().string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  Result r = run(init_with_password(), {"ZEKIT_LOCAL_INSTALL_MODE=1", path});
  EXPECT_TRUE(r.has("init rc=0x0 reason=0")) << r.output << r.trace;
  EXPECT_FALSE(r.traced("regGetZEKPath"));
}

// Registry and libraries are in order here, so the refusal can come only from the variable. The
// two absent trace texts show that it happens before a library path is found or a load is tried.
TEST_F(SslEnv, ShippedOczRefusesWithoutLoadingAnything) {
  for (const char *value : {"TRUE", "true"}) {
    Result r = run(concat(init_with_password(), {"sslinit"}), {std::string("ZEKIT_SHIPPED_OCZ=") + value});
    EXPECT_TRUE(r.has("init rc=0x76 reason=118\nsslinit null\n")) << r.output;
    EXPECT_TRUE(r.traced("ZEKIT_SHIPPED_OCZ")) << r.trace;
    EXPECT_FALSE(r.traced("could not load"));
    EXPECT_FALSE(r.traced("Zekit library path"));
  }
}

// Version 7 names its libraries and registry key after itself; a toolkit of
// that version here is the build's libraries under the version 7 names.
TEST_F(SslEnv, Version7NamesAndProtocolRules) {
  // The registry still holds only the version 8 key from SetUp, so version 7 finds nothing under
  // its own.
  Result r = run({"init", "-", "-", "0"}, {"ZEKIT_CLIENT_VERSION=7"});
  EXPECT_TRUE(r.has("init rc=0x76 reason=118")) << r.output;
  EXPECT_TRUE(r.traced("regGetZEKPath: A problem occured accessing the registry. rc=176")) << r.trace;

  fs::path v7 = dir_ / "zek7";
  fs::create_directories(v7);
  for (const char *part : {"sys", "cms", "ssl", "oczs"}) {
    fs::create_symlink(toolkit_dir() / (std::string("libzek8") + part + "_64.so"),
                       v7 / (std::string("libzek7") + part + "_64.so"));
    fs::create_symlink(toolkit_dir() / (std::string("libzek8") + part + "_64.so"),
                       v7 / (std::string("libzek8") + part + "_64.so"));
  }
  // The key exists now but its directory does not, and the trace must name all four libraries: the
  // loader goes on after the first failure.
  registry_ = registry_text("SOFTWARE\\Velk\\ZEK7\\CurrentVersion", lib_path_line(dir_ / "nothing-here"));
  r = run({"init", "-", "-", "0"}, {"ZEKIT_CLIENT_VERSION=7"});
  EXPECT_TRUE(r.has("init rc=0x76 reason=118")) << r.output;
  for (const char *name : {"libzek7sys_64.so", "libzek7cms_64.so", "libzek7ssl_64.so", "libzek7oczs_64.so"})
    EXPECT_TRUE(r.traced(std::string("could not load ") + name)) << name << "\n" << r.trace;

  registry_ = registry_text("SOFTWARE\\Velk\\ZEK7\\CurrentVersion", lib_path_line(v7));
  // Only the leading digits of the version text count, so 7abc selects version 7. That version
  // knows neither TLS 1.1 nor TLS 1.2, so neither may be mentioned when the protocols are set.
  r = run(concat(init_with_password(), {"settings", "envbuf", "243"}), {"ZEKIT_CLIENT_VERSION=7abc"});
  EXPECT_TRUE(r.has("init rc=0x0 reason=0\nversion=7\n")) << r.output << r.trace;
  EXPECT_TRUE(r.has("buf 243 rc=6")) << r.output;  // no TLS 1.2 list
  EXPECT_TRUE(r.traced("setClientProtocols(): TLS10 ON"));
  EXPECT_FALSE(r.traced("setClientProtocols(): TLS11"));
  EXPECT_FALSE(r.traced("setClientProtocols(): TLS12"));
}

// TLS13 is not a known name, so the list has no valid entry and the first call stops with 0x71 and
// reason 0. The count of one shows that the second call does not repeat the check. Its own result
// is left open: the expected text ends at "rc=".
TEST_F(SslEnv, ProtocolListOfOnlyTls13FailsTheFirstInitOnly) {
  Result r = run(concat(concat(init_with_password(), {"sslinit"}), init_with_password()),
                 {"WEX_SSL_CLIENT_SECURITY_PROTOCOL=TLS13"});
  EXPECT_TRUE(r.has("init rc=0x71 reason=0\nsslinit null\ninit rc=")) << r.output;
  EXPECT_EQ(r.trace_count("loadClientControlEnvVars: invalid protocols specified: TLS13"), 1u) << r.trace;
  // The second attempt goes on with the list as read, and no protocol is on.
  EXPECT_TRUE(r.traced("setClientProtocols(): TLS12 OFF")) << r.trace;
  EXPECT_FALSE(r.traced("setClientProtocols(): TLS12 ON"));
}

// An empty first variable counts as unset and lets the second one through, a filled one wins over
// it, and with neither the built-in list applies.
TEST_F(SslEnv, ProtocolVariablesInOrder) {
  Result r = run(concat(init_with_password(), {"settings"}),
                 {"WEX_SSL_CLIENT_SECURITY_PROTOCOL=", "LDAP_OPT_SECURITY_PROTOCOL=TLS12"});
  EXPECT_TRUE(r.has("protocols=TLS12\n")) << r.output;
  r = run(concat(init_with_password(), {"settings"}),
          {"WEX_SSL_CLIENT_SECURITY_PROTOCOL=TLS11,TLS12", "LDAP_OPT_SECURITY_PROTOCOL=TLS12"});
  EXPECT_TRUE(r.has("protocols=TLS11,TLS12\n")) << r.output;
  r = run(concat(init_with_password(), {"settings"}));
  EXPECT_TRUE(r.has("protocols=SSLV3,TLS10,TLS11,TLS12\ncipher=352F0A\n")) << r.output;
}

// The setter asks for 0 before and after the initialisation, and both times the variable's On
// wins, so the settings print 1. The toolkit refuses FIPS with 207, and a single retry without it
// makes the call succeed.
TEST_F(SslEnv, FipsVariableWinsAndThe207RetryTurnsFipsOff) {
  Result r = run(concat(concat({"fips", "0"}, init_with_password()),
                        {"fips", "0", "settings", "envenum", "415", "envenum", "420"}),
                 {"LDAP_OPT_SSL_FIPS_PROCCESSING_MODE=On"});
  EXPECT_TRUE(r.has("fips rc=0\ninit rc=0x0 reason=0\nfips rc=0\nversion=8\n")) << r.output << r.trace;
  EXPECT_TRUE(r.has("fips=1\n")) << r.output;
  EXPECT_TRUE(r.has("enum 415=545\nenum 420=573\n")) << r.output;
  EXPECT_TRUE(r.traced("ldap_ssl_set_fips_mode_np: ignoring FIPS mode=0 using env Var mode=1")) << r.trace;
  EXPECT_EQ(r.trace_count("retrying without FIPS processing"), 1u) << r.trace;

  // Any other value turns FIPS off, also against the setter.
  r = run(concat(concat({"fips", "1"}, init_with_password()), {"settings"}),
          {"LDAP_OPT_SSL_FIPS_PROCCESSING_MODE=yes"});
  // FIPS was not asked for in this run, so there is no refusal and no retry in the trace.
  EXPECT_TRUE(r.has("fips=0\n")) << r.output;
  EXPECT_FALSE(r.traced("retrying without FIPS processing"));

  // The setter alone: FIPS asked for, 207, one more attempt.
  r = run(concat(concat({"fips", "1"}, init_with_password()), {"envenum", "416"}));
  EXPECT_TRUE(r.has("init rc=0x0 reason=0\nenum 416=547\n")) << r.output;
  EXPECT_EQ(r.trace_count("retrying without FIPS processing"), 1u) << r.trace;
}

// The first run follows the mode from the setter into the environment's values. The second needs
// no initialisation, because the setter itself refuses a null or malformed text with 0x59 and
// accepts 256.
TEST_F(SslEnv, SuiteBSettingsReachTheEnvironment) {
  Result r = run(concat(concat({"suiteb", "128"}, init_with_password()),
                        {"envenum", "455", "envenum", "416", "envenum", "421"}));
  EXPECT_TRUE(r.has("suiteb rc=0x0\ninit rc=0x0 reason=0\nenum 455=1\nenum 416=547\nenum 421=575\n"))
      << r.output << r.trace;
  r = run({"suiteb", "-", "suiteb", "12a", "suiteb", "256"});
  EXPECT_TRUE(r.has("suiteb rc=0x59\nsuiteb rc=0x59\nsuiteb rc=0x0\n")) << r.output;
  EXPECT_TRUE(r.traced("Error - ldap_ssl_set_suiteb_mode: incorrect suite mode value: null parameter")) << r.trace;
}

// Neither setter is called in this run, so both values can come only from the environment
// variables, and they are printed after the initialisation has taken them in.
TEST_F(SslEnv, Tls12EnvironmentSettingsCountOnlyAfterPreparation) {
  Result r = run(concat(init_with_password(), {"settings"}),
                 {"LDAP_OPT_SSL_EXTN_SIGALG=ECDSA+SHA256", "LDAP_OPT_SUITEB_MODE=192"});
  EXPECT_TRUE(r.has("init rc=0x0 reason=0\n")) << r.output << r.trace;
  EXPECT_TRUE(r.has("suiteb=192\n")) << r.output;
  EXPECT_TRUE(r.has("sigalg=ECDSA+SHA256\n")) << r.output;
}

// The first variable governs value 471 and the second 472, independently of each other, and an
// empty one leaves its check on. ZEK_TRUEISH passes although it is longer than the word, but
// matching is case-sensitive: zek_false makes the whole initialisation fail with reason 702, just
// as maybe does.
TEST_F(SslEnv, StrictCbcPaddingChecks) {
  struct Case {
    const char *first;
    const char *second;
    const char *expected;
  } cases[] = {
      {"", "", "init rc=0x0 reason=0\nenum 471=1\nenum 472=1\n"},
      {"ZEK_FALSE", "ZEK_TRUEISH", "init rc=0x0 reason=0\nenum 471=0\nenum 472=1\n"},
      {"ZEK_TRUE", "ZEK_FALSE", "init rc=0x0 reason=0\nenum 471=1\nenum 472=0\n"},
      {"maybe", "", "init rc=0x71 reason=702\n"},
      {"ZEK_TRUE", "zek_false", "init rc=0x71 reason=702\n"},
  };
  for (const auto &c : cases) {
    Result r = run(concat(init_with_password(), {"envenum", "471", "envenum", "472"}),
                   {std::string("ZEK_STRICTCHECK_CBCPADBYTES=") + c.first,
                    std::string("ZEK_STRICTCHECK_CBCPADBYTES_SSL=") + c.second});
    EXPECT_TRUE(r.has(c.expected)) << c.first << "/" << c.second << ": " << r.output;
  }
  Result r = run(init_with_password(), {"ZEK_STRICTCHECK_CBCPADBYTES=maybe"});
  EXPECT_TRUE(r.traced("ZEK_STRICTCHECK_CBCPADBYTES invalid value: (maybe) should be ZEK_FALSE or ZEK_TRUE"))
      << r.trace;
}

// One socket set up after a normal initialisation. Each text in expected must occur somewhere in
// the output, and traced is null when the trace does not matter.
struct SocketCase {
  const char *name;
  std::vector<std::string> steps;  // soc PROTOCOLS CIPHER CIPHER_EX
  std::vector<std::string> env;
  std::vector<std::string> expected;
  const char *traced;
};

// The rows show how to read the printed values. 404 is 512 with SSL 3 on and 513 with it off, 407
// is 518 with TLS 1.0 on and 519 with it off, and 437 and 438 are 1 when TLS 1.1 and TLS 1.2 are
// on.
TEST_F(SslEnv, ProtocolsAndCiphersOnASecureSocket) {
  // The TLS 1.1 list is derived first and filtered afterwards: 352F0A0906 becomes 352F0A09 and
  // then 352F0A, and with weak ciphers allowed it stays at 352F0A09. If the derivation leaves
  // nothing, as with 3032, setting up the socket fails with 702 and does not fall back to the
  // defaults.
  const SocketCase cases[] = {
      {"TLS12 only, no lists",
       {"soc", "TLS12", "-", "-"},
       {},
       // The socket keeps the environment's lists.
       {"soc rc=0\nenum 404=513\nenum 407=519\nenum 437=0\nenum 438=1\n",
        "buf 206=352F0A\nbuf 218=352F0A\nbuf 237 rc=6\nbuf 243=TLS_RSA_WITH_AES_128_GCM_SHA256,"},
       "default ciphers stay in force"},
      {"FIPS keeps SSL 3 off",
       {"soc", "SSLV3,TLS12", "-", "-"},
       {"LDAP_OPT_SSL_FIPS_PROCCESSING_MODE=ON"},
       {"soc rc=0\nenum 404=513\n"},
       nullptr},
      {"SSL 3 on without FIPS",
       {"soc", "SSLV3,TLS12", "-", "-"},
       {},
       {"soc rc=0\nenum 404=512\n"},
       nullptr},
      {"TLS10X is not TLS10",
       {"soc", "TLS10X,TLS12", "-", "-"},
       {},
       {"soc rc=0\nenum 404=513\nenum 407=519\n"},
       "partial match of TLS10"},
      {"weak codes filtered, TLS 1.1 list derived",
       {"soc", "TLS10,TLS11", "352F0A0906", "-"},
       {},
       {"soc rc=0\nenum 404=513\nenum 407=518\nenum 437=1\nenum 438=0\n",
        "buf 218=352F0A\nbuf 237=352F0A\n"},
       "cipher list before filter (352F0A09)"},
      {"weak ciphers allowed",
       {"soc", "TLS10,TLS11", "352F0A0906", "-"},
       {"LDAP_OPT_ALLOW_WEAK_CIPHER=true"},
       {"buf 218=352F0A0906\nbuf 237=352F0A09\n"},
       nullptr},
      {"weak named suite filtered",
       {"soc", "TLS12", "-", "TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_RC4_128_SHA"},
       {},
       {"buf 243=TLS_RSA_WITH_AES_128_CBC_SHA\n"},
       nullptr},
      {"no TLS 1.1 code survives",
       {"soc", "TLS11,TLS12", "3032", "-"},
       {},
       {"soc rc=702\n"},
       "setClientCipherSpecs() ERROR setting zek socket  INVALIDTLS11 user cipher list: (3032)"},
  };
  for (const auto &c : cases) {
    Result r = run(concat(init_with_password(), c.steps), c.env);
    for (const auto &e : c.expected) EXPECT_TRUE(r.has(e)) << c.name << ": " << e << "\n" << r.output;
    if (c.traced) {
      EXPECT_TRUE(r.traced(c.traced)) << c.name << "\n" << r.trace;
    }
  }
}

// The lists from the variables are filtered before the environment gets them: 35090A loses 09, and
// the NULL suite disappears from 243. Value 237 has no list at this level and answers with rc 6;
// the socket rows above show it filled only where a list was given for the socket itself.
TEST_F(SslEnv, EnvironmentGetsTheProcessWideLists) {
  Result r = run(concat(init_with_password(), {"envbuf", "206", "envbuf", "218", "envbuf", "237", "envbuf", "242",
                                               "envbuf", "243", "envenum", "438"}),
                 {"LDAP_OPT_SSL_CIPHER=35090A", "LDAP_OPT_SSL_CIPHER_EX=TLS_RSA_WITH_AES_256_CBC_SHA,TLS_RSA_WITH_NULL_SHA"});
  EXPECT_TRUE(r.has("buf 206=350A\nbuf 218=350A\nbuf 237 rc=6\n")) << r.output << r.trace;
  EXPECT_TRUE(r.has("buf 242=TLS_RSA_WITH_3DES_EDE_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_256_CBC_SHA\n"))
      << r.output;
  EXPECT_TRUE(r.has("buf 243=TLS_RSA_WITH_AES_256_CBC_SHA\nenum 438=1\n")) << r.output;
}

}  // namespace
}  // namespace dz::test
