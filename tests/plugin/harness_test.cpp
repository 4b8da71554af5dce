// kvo-auth run as a user runs it: its commands, outputs, exit statuses and
// the password prompt on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_test_util.h"

// Starts kvo-auth as a child process and compares its exit status, standard output and standard
// error with exact texts. Each test gets its own directory and writes the configuration there
// before the run, and tables of cases feed the parameterized tests. The prompt tests start the
// program on a pseudo-terminal instead, collect what it prints and watch the echo flag from the
// master side. The configuration names a port where nothing listens, so a run that gets as far as
// the directory ends with status 16.
extern char **environ;

namespace {

using plugin_test::cannot_open;
using plugin_test::kKvoPathNotSet;
using plugin_test::RunResult;
using plugin_test::TempDir;
using plugin_test::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

// Matches may overlap, since the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kGoodConfig =
    "LDAP_HOST=localhost:1\n"
    "USER_OBJECTCLASS=inetOrgPerson\n"
    "AUTHID_ATTRIBUTE=employeeNumber\n"
    "USERID_ATTRIBUTE=uid\n"
    "SEARCH_DN=cn=searcher,dc=example,dc=com\n"
    "SEARCH_PW=Hidden-Pw-1\n";

class HarnessTest : public ::testing::Test {
 protected:
  // Only the path is set here. The file does not exist until a test writes it, so a test can also
  // run without a configuration.
  void SetUp() override { config_ = (dir_ / "DIDIZUVOSecurity.ini").string(); }

  // Runs kvo-auth with the configuration named, and nothing else of the
  // user's plug-in settings inherited.
  RunResult run(const std::vector<std::string> &args, const std::string &input = "",
                Env env = {}) {
    std::vector<std::string> argv{KVO_AUTH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves a key alone that the caller has already put into env. That is how
    // NotFoundTest gets its own values through, while the other callers get config_ and no
    // KVOPATH.
    env.emplace("KVOLDAPSecurityConfig", config_);
    env.emplace("KVOPATH", std::nullopt);
    return plugin_test::run_program(argv, input, env);
  }

  TempDir dir_;
  std::string config_;
};

struct BadConfig {
  const char *name;
  std::string content;
  // Must contain "@F" exactly once: the test replaces the first one, and replace would throw if
  // there were none.
  std::string message;  // "@F" stands for the file name
};

// Test names say enough; gtest would otherwise dump the bytes.
void PrintTo(const BadConfig &c, std::ostream *os) { *os << c.name; }

const BadConfig kBadConfigs[] = {
    {"Unknown", "LDAP_PORT=1\n", "kvoldapReadConfig: unknown key value 'LDAP_PORT' on line 1 of @F"},
    {"Parse", "\n\nLDAP_HOST\n", "kvoldapReadConfig: error parsing line 3 of config file @F"},
    {"Duplicate", "debug=true\nDEBUG=true\n",
     "kvoldapReadConfig: duplicate key value for DEBUG on line 2 of @F"},
    {"BadValue", "FIPS_MODE=on\n", "kvoldapReadConfig: bad value 'on' for key 'FIPS_MODE' on line 1 of @F"},
    {"TooLong", "SSL_PW=" + std::string(257, 'z') + "\n",
     "kvoldapReadConfig: line 1 of @F\nvalue for key 'SSL_PW' is too long (257 bytes, max 256)\n"
     "value=''"},
    {"LineTooLong", std::string(1094, ' ') + "\n",
     "kvoldapReadConfig:\nline 1 is too long (max 1095 including trailing NULL and CR/LF)\n"
     "config file: @F"},
    {"Missing", "LDAP_HOST=h\n", "kvoldapReadConfig: no value for key 'USER_OBJECTCLASS' found in @F"},
    {"LdapsWithoutSsl", "\nLDAP_HOST=ldaps://127.0.0.1:6362\n" + kGoodConfig.substr(kGoodConfig.find('\n') + 1),
     "kvoldapReadConfig: LDAP_HOST on line 2 of @F holds an ldaps:// URL, which needs SSL: set "
     "ENABLE_SSL=true"},
};

class BadConfigTest : public HarnessTest, public ::testing::WithParamInterface<BadConfig> {};

// The same text must come out by both routes: bare from check-config, and behind "level 2: " when
// the module reads the file for whoami.
TEST_P(BadConfigTest, CheckConfigPrintsTheExactMessage) {
  const BadConfig &c = GetParam();
  write_file(config_, c.content);
  std::string expected = c.message;
  expected.replace(expected.find("@F"), 2, config_);
  // Named on the command line, and found through the environment.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"check-config", config_}, std::vector<std::string>{"check-config"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 25);
    EXPECT_EQ(r.err, expected + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Through the module: logged at level 2 by the entry point, and shown
  // only there.
  RunResult r = run({"whoami"});
  // The exit status is the plug-in's return code without its sign: -25 becomes 25.
  EXPECT_EQ(r.exit_code, 25);
  EXPECT_EQ(r.err, "level 2: " + expected + "\nkvo-auth: kvosecClientAuthPluginInit returned -25 "
                   "(configuration error)\n");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Messages, BadConfigTest, ::testing::ValuesIn(kBadConfigs),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(HarnessTest, CheckConfigShowsEverySettingButNoPassword) {
  // Mode 0600 keeps the warning about a readable password file away, so that standard error can be
  // expected empty.
  write_file(config_, kGoodConfig + "SSL_PW=Other-Secret\n", 0600);
  RunResult r = run({"check-config", config_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("config file: " + config_ + "\n"), 0u);
  // The line feeds on both sides pin the whole line, so a value with anything added to it would
  // not match. They also show that a setting left out can print as a default, as "(not given)" or
  // as nothing.
  for (const char *line :
       {"\nLDAP_HOST=localhost:1\n", "\nSEARCH_PW=***\n", "\nSSL_PW=***\n", "\nENABLE_SSL=false\n",
        "\nFIPS_MODE=true\n", "\nFOLLOW_REFERRALS=true\n", "\nSECURITY_PROTOCOL=(not given)\n",
        "\nSSL_EXTN_SIGALG=\n", "\nGROUPNAME_ATTRIBUTE=\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  EXPECT_EQ(r.out.find("Hidden-Pw-1"), std::string::npos);
  EXPECT_EQ(r.out.find("Other-Secret"), std::string::npos);
}

// The file holds SEARCH_PW and is readable by others. This is only a warning, so the status stays
// 0.
TEST_F(HarnessTest, CheckConfigWarnsAboutAPasswordFileEveryoneCanRead) {
  write_file(config_, kGoodConfig, 0644);
  RunResult r = run({"check-config"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("warning: " + config_ + " holds a password"), std::string::npos) << r.err;
}

// A file that is not found: the reader's message and why, from check-config
// and from the module, once each and nothing on standard output.
struct NotFound {
  const char *name;
  // nullopt leaves the variable unset and "" sets it to an empty value; the table expects the same
  // outcome from both.
  std::optional<std::string> named;  // KVOLDAPSecurityConfig; "@D" the test's directory
  std::optional<std::string> home;   // KVOPATH
  std::string message;               // "@D" as above
};

void PrintTo(const NotFound &c, std::ostream *os) { *os << c.name; }

// An empty KVOLDAPSecurityConfig falls through to KVOPATH, where the file is looked for under cfg.
// With both empty the message is the one for KVOPATH not being set.
const NotFound kNotFound[] = {
    {"NeitherVariableSet", std::nullopt, std::nullopt, kKvoPathNotSet},
    {"EmptyHome", "", "", kKvoPathNotSet},
    {"MissingFile", "@D/missing.ini", std::nullopt,
     cannot_open("@D/missing.ini", "No such file or directory")},
    {"MissingUnderHome", "", "@D",
     cannot_open("@D/cfg/DIDIZUVOSecurity.ini", "No such file or directory")},
    {"Directory", "@D", std::nullopt, cannot_open("@D", "Is a directory")},
    // Root may open a file of mode 000; a path through a file fails for all.
    {"ThroughAFile", "@D/DIDIZUVOSecurity.ini/x", std::nullopt,
     cannot_open("@D/DIDIZUVOSecurity.ini/x", "Not a directory")},
    {"Device", "/dev/null", std::nullopt, cannot_open("/dev/null", "not a regular file")},
};

class NotFoundTest : public HarnessTest, public ::testing::WithParamInterface<NotFound> {
 protected:
  // Replaces every "@D". The search resumes at the start of the inserted path, so the loop ends
  // only as long as that path does not itself contain "@D".
  std::string in_dir(std::string text) const {
    for (size_t at = text.find("@D"); at != std::string::npos; at = text.find("@D", at))
      text.replace(at, 2, dir_.path().string());
    return text;
  }
};

TEST_P(NotFoundTest, SaysWhyOnce) {
  const NotFound &c = GetParam();
  // ThroughAFile needs a real file here, or the system would report a missing file instead of "Not
  // a directory". For the other rows it shows that a good file nobody named is not picked up.
  write_file(config_, kGoodConfig);
  // Both keys are entered even when they stay unset, because run() would otherwise fill in config_
  // and the file would be found.
  Env env{{"KVOLDAPSecurityConfig", std::nullopt}, {"KVOPATH", std::nullopt}};
  if (c.named) env["KVOLDAPSecurityConfig"] = in_dir(*c.named);
  if (c.home) env["KVOPATH"] = in_dir(*c.home);
  const std::string message = in_dir(c.message);
  RunResult r = run({"check-config"}, "", env);
  EXPECT_EQ(r.exit_code, 19);
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.out, "");
  r = run({"whoami"}, "", env);
  EXPECT_EQ(r.exit_code, 19);
  EXPECT_EQ(r.err, "level 2: " + message + "\nkvo-auth: kvosecClientAuthPluginInit returned -19 "
                   "(configuration file not found)\n");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Files, NotFoundTest, ::testing::ValuesIn(kNotFound),
                         [](const auto &p) { return std::string(p.param.name); });

// Settings the reader accepts but that cannot work: warnings only.
struct Warned {
  const char *name;
  std::string extra;                  // lines added to a good file
  // Takes the place of "localhost:1" in the good configuration and must be printed back unchanged.
  std::string host;                   // LDAP_HOST
  std::vector<std::string> warnings;  // each "kvo-auth: warning: " + text
};

void PrintTo(const Warned &c, std::ostream *os) { *os << c.name; }

// Starts with the quote that closes the entry's name, so a row supplies only the text up to the
// end of the entry.
const std::string kCommaText =
    "' holds a comma: servers are separated by blanks, and a comma is taken as part of a host "
    "name";
const std::string kUnusedText = ": read but not used by this plug-in, which makes no group lookups";

// The host list is split at blanks first, so "ldap1, ldap2" gives one warning, for the entry
// "ldap1,". Unused group keys share a single warning in a fixed order: NestedGroups writes
// NESTED_GROUPS first, yet the message names it last.
const Warned kWarned[] = {
    {"Clean", "", "ldap1 ldap2:3389 [::1]:389", {}},
    {"CleanUrl", "", "ldap://ldap1:3389/", {}},
    {"CommaList", "", "ldap1,ldap2", {"LDAP_HOST entry 'ldap1,ldap2" + kCommaText}},
    {"CommaAndBlank", "", "ldap1, ldap2",
     {"LDAP_HOST entry 'ldap1," + kCommaText}},
    {"CommaInUrl", "", "ldap://ldap1,ldap2:389",
     {"LDAP_HOST entry 'ldap://ldap1,ldap2:389" + kCommaText}},
    {"UrlWithDn", "", "LDAP://ldap1:3389/dc=example,dc=com",
     {"LDAP_HOST entry 'LDAP://ldap1:3389/dc=example,dc=com': the DN 'dc=example,dc=com' in the "
      "URL is ignored; only its host and port are used (USER_BASEDN says where users are "
      "searched)"}},
    {"GroupKeys", "GROUP_BASEDN=ou=groups\nGROUPNAME_ATTRIBUTE=cn\nGROUP_LOOKUP_METHOD=SEARCH_BY_DN\n",
     "ldap1", {"GROUP_BASEDN, GROUPNAME_ATTRIBUTE, GROUP_LOOKUP_METHOD" + kUnusedText}},
    {"NestedGroups", "NESTED_GROUPS=true\nGROUP_OBJECTCLASS=groupOfNames\n", "ldap1",
     {"GROUP_OBJECTCLASS, NESTED_GROUPS" + kUnusedText}},
    // The same as not giving them: nothing is asked for that is not done.
    {"GroupKeysOff", "NESTED_GROUPS=false\nGROUP_BASEDN=\n", "ldap1", {}},
    {"PasswordChangeInTheClear", "ALLOW_PASSWORD_CHANGE=true\n", "ldap1",
     {"ALLOW_PASSWORD_CHANGE=true: password changes are refused over plain sessions; set ENABLE_SSL=true "
      "or START_TLS=true"}},
    {"PasswordChangeOverStartTls", "ALLOW_PASSWORD_CHANGE=true\nSTART_TLS=true\n", "ldap1", {}},
};

class WarnedTest : public HarnessTest, public ::testing::WithParamInterface<Warned> {};

TEST_P(WarnedTest, CheckConfigWarnsAndStaysValid) {
  const Warned &c = GetParam();
  std::string content = kGoodConfig + c.extra;
  // 11 is the length of "localhost:1".
  content.replace(content.find("localhost:1"), 11, c.host);
  write_file(config_, content);
  RunResult r = run({"check-config"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const std::string &w : c.warnings) expected += "kvo-auth: warning: " + w + "\n";
  // Compared as a whole, so an extra warning fails the test as surely as a missing one; rows
  // without warnings demand an empty standard error.
  EXPECT_EQ(r.err, expected);
  EXPECT_NE(r.out.find("\nLDAP_HOST=" + c.host + "\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Values, WarnedTest, ::testing::ValuesIn(kWarned),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(HarnessTest, CheckConfigLocatesLikeThePlugin) {
  // Flag 2 makes the group keys mandatory.
  write_file(config_, kGoodConfig);
  // 3 includes the bit of value 2, so the good configuration, which has no group keys, is now
  // refused at the first one missing.
  RunResult r = run({"check-config", "--flags", "3", config_});
  EXPECT_EQ(r.exit_code, 25);
  EXPECT_EQ(r.err, "kvoldapReadConfig: no value for key 'GROUP_OBJECTCLASS' found in " + config_ + "\n");
}

TEST_F(HarnessTest, HelpAndUsage) {
  for (const char *command : {"whoami", "check-password", "check-config"}) {
    RunResult r = run({command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << command;
    EXPECT_EQ(r.out.find(std::string("Usage: kvo-auth ") + command), 0u) << r.out;
  }
  RunResult r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Exit status"), std::string::npos);
  // What the "level N" lines are.
  for (const char *command : {"--help", "whoami", "check-password"}) {
    // The general help was already fetched into r; only the two commands need another run.
    RunResult help = command[0] == '-' ? r : run({command, "--help"});
    EXPECT_NE(help.out.find("\"level N: message\", N being the plug-in's log level: 2 an error, 3 a\n"
                            "diagnostic (only with DEBUG=true in the configuration), 4 a search"),
              std::string::npos)
        << help.out;
  }
  struct Usage {
    std::vector<std::string> args;
  };
  // Among the refused calls is a password given as an argument: --password is no option, and the
  // password comes from the prompt or standard input.
  for (const Usage &u : {Usage{{}}, Usage{{"frobnicate"}}, Usage{{"whoami", "extra"}},
                         Usage{{"check-password"}}, Usage{{"check-password", "a", "b"}},
                         Usage{{"check-password", "--password", "pw", "alice"}},
                         Usage{{"check-password", "--flags", "x", "alice"}},
                         Usage{{"check-config", "--flags", "9"}},
                         Usage{{"check-config", "a", "b"}}}) {
    // No configuration was written in this test, so status 64 rather than 19 also shows that the
    // arguments are checked before the file is looked for.
    RunResult bad = run(u.args);
    EXPECT_EQ(bad.exit_code, 64) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}

TEST_F(HarnessTest, ModuleThatCannotBeUsed) {
  const std::string missing = (dir_ / "missing.so").string();
  const std::string hint =
      "\nkvo-auth: name the plug-in module with --module PATH (default: " KVO_AUTH_MODULE ")\n";
  RunResult r = run({"whoami", "--module", missing});
  EXPECT_EQ(r.exit_code, 69);
  // The loader's own reason follows this prefix and differs between systems, so only the text
  // around it is compared.
  EXPECT_EQ(r.err.find("kvo-auth: cannot load plug-in module " + missing + ": "), 0u) << r.err;
  EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
  // A shared library that is no Kvo plug-in.
  r = run({"check-password", "--password-stdin", "--module", NOT_A_PLUGIN_MODULE, "bob"}, "pw\n");
  EXPECT_EQ(r.exit_code, 69);
  EXPECT_EQ(r.err, std::string("kvo-auth: ") + NOT_A_PLUGIN_MODULE +
                       " is not a Kvo library (no vazaThisIsAKvoLibrary)" + hint);
  EXPECT_EQ(r.out, "");
}

// The build tree's harness uses the build tree's module by default.
TEST_F(HarnessTest, DefaultModuleOfTheBuildTree) {
  RunResult r = run({"whoami", "--help"});
  EXPECT_NE(r.out.find("(default: " KVO_AUTH_MODULE ")"), std::string::npos) << r.out;
  write_file(config_, kGoodConfig);
  // No --module is given. Status 16 means that the default module was loaded, read the
  // configuration and got as far as the failed bind.
  r = run({"whoami"});
  EXPECT_EQ(r.exit_code, 16) << r.err;
}

// Every failing call: its message once (as the log line when the plug-in
// logged it, else after "message: "), nothing on standard output.
struct Failing {
  const char *name;
  std::string extra;  // configuration lines added
  std::vector<std::string> args;
  int exit_code;
  // Must contain ": ", because the test cuts off everything up to the first one to get the bare
  // text.
  std::string shown;  // the message's text as it must appear once
};

void PrintTo(const Failing &c, std::ostream *os) { *os << c.name; }

// With DEBUG=true the diagnostic is already shown as a level 3 line, so it must not come again
// after "message: "; without it, "message: " is the only place it appears.
const Failing kFailing[] = {
    {"WhoAmI", "", {"whoami"}, 16, "level 2: InitLDAP: bind failed rc="},
    {"CheckPassword", "", {"check-password", "--password-stdin", "alice"}, 16,
     "message: InitLDAP: bind failed rc="},
    {"CheckPasswordDebug", "DEBUG=true\n", {"check-password", "--password-stdin", "alice"}, 16,
     "level 3: InitLDAP: bind failed rc="},
    {"PasswordChange", "", {"check-password", "--password-stdin", "--new-password-stdin", "alice"},
     12, "message: Change password not supported\n"},
    {"EntryPoint", "DEBUG=maybe\n", {"whoami"}, 25,
     "level 2: kvoldapReadConfig: bad value 'maybe' for key 'DEBUG' on line 7 of "},
};

class FailingTest : public HarnessTest, public ::testing::WithParamInterface<Failing> {};

TEST_P(FailingTest, ShowsTheFailureOnceAndNoResult) {
  const Failing &c = GetParam();
  write_file(config_, kGoodConfig + c.extra);
  // Two lines serve every row: a run that reads one password takes the first, and PasswordChange
  // takes both.
  RunResult r = run(c.args, "Typed-Pw-9\nNew-Pw-9\n");
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(count(r.err, c.shown), 1u) << r.err;
  // The text itself appears once, whatever precedes it.
  std::string text = c.shown.substr(c.shown.find(": ") + 2);
  // For "level 2: InitLDAP: bind failed rc=" the bare text is "InitLDAP: bind failed rc=".
  // Counting it as well catches a repeat under another prefix, which the count above would miss.
  EXPECT_EQ(count(r.err, text), 1u) << r.err;
  EXPECT_EQ(count(r.err, " returned -"), 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingTest, ::testing::ValuesIn(kFailing),
                         [](const auto &p) { return std::string(p.param.name); });

// The module returns 7, which has no meaning in the interface. A fixed status of 99 keeps it from
// being taken for one of the defined codes.
TEST_F(HarnessTest, CodesOutsideTheInterfaceExitWith99) {
  RunResult r = run({"check-password", "--password-stdin", "--module", ODD_PLUGIN_MODULE, "bob"},
                    "pw\n");
  EXPECT_EQ(r.exit_code, 99) << r.err;
  EXPECT_NE(r.err.find("returned 7 (code not defined by the plug-in interface)"),
            std::string::npos)
      << r.err;
}

TEST_F(HarnessTest, WhoAmIShowsTheLogAndTheResult) {
  write_file(config_, kGoodConfig);
  RunResult r = run({"whoami", "--module", KVO_AUTH_MODULE});
  // Nothing listens on port 1: the search identity cannot bind.
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_NE(r.err.find("level 2: InitLDAP: bind failed rc="), std::string::npos) << r.err;
  // The leading line feed shows that the user ID line comes after other output, here the log. It
  // is printed on standard error although the call failed.
  EXPECT_NE(r.err.find("\nuser ID: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kvo-auth: whoami returned -16 (directory server not reachable or "
                       "searching bind failed)\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find("Hidden-Pw-1"), std::string::npos);
}

TEST_F(HarnessTest, CheckPasswordFromStandardInput) {
  // The level 3 lines expected below appear only with DEBUG=true.
  write_file(config_, kGoodConfig + "DEBUG=true\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    const char *err_part;
  };
  const std::string pw256(256, 'q');
  // An empty line is an empty password and goes on to the bind, whereas input that ends before a
  // line is an error with status 74. An empty new password asks for no change, so that run ends
  // with 16 and not 12. There are two length limits: 256 bytes pass the reader and are refused by
  // the plug-in with 10, while 1025 bytes are refused on reading.
  for (const Case &c : {
           Case{{"--password-stdin", "alice"}, "Typed-Pw-9\n", 16, "level 3: InitLDAP: bind failed rc="},
           Case{{"--password-stdin", "alice"}, "Typed-Pw-9\r\n", 16, "InitLDAP: bind failed"},
           Case{{"--password-stdin", "alice"}, "\n", 16, "InitLDAP: bind failed"},
           Case{{"--password-stdin", "--new-password-stdin", "alice"}, "Typed-Pw-9\nNew-Pw-9\n", 12,
                "level 3: Change password not supported\n"},
           Case{{"--password-stdin", "--new-password-stdin", "alice"}, "Typed-Pw-9\n\n", 16,
                "InitLDAP: bind failed"},
           Case{{"--password-stdin", "alice"}, pw256 + "\n", 10,
                "bad password length (256) for user 'alice'"},
           Case{{"--password-stdin", "--flags", "0x7", std::string(256, 'u')}, "Typed-Pw-9\n", 2,
                "userid too long: 256 bytes"},
           Case{{"--password-stdin", "alice"}, "", 74, "no password given"},
           Case{{"--password-stdin", "alice"}, std::string(1025, 'q'), 74,
                "password longer than 1024 bytes"},
           Case{{"--password-stdin", "--new-password-stdin", "alice"}, "Typed-Pw-9\n", 74,
                "no password given"},
       }) {
    std::vector<std::string> args{"check-password"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    // Neither password may show up in the output, whichever way the run ends.
    EXPECT_EQ(r.err.find("Typed-Pw-9"), std::string::npos);
    EXPECT_EQ(r.err.find("New-Pw-9"), std::string::npos);
    EXPECT_EQ(r.out.find("Typed-Pw-9"), std::string::npos);
  }
}

// kvo-auth on a pseudo-terminal, for the prompt.
class PromptTest : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    write_file(config_, kGoodConfig);
    struct termios settings;
    std::memset(&settings, 0, sizeof settings);
    // Works on the zeroed struct and sets 8-bit characters; the lines below then switch on again
    // what a user's terminal has.
    cfmakeraw(&settings);
    // A cooked terminal that echoes, as a user's shell leaves it.
    settings.c_iflag |= ICRNL;
    // ONLCR turns each line feed of the child into CR LF, so text sought in output_ should not
    // span a line end.
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_lflag |= ECHO | ICANON | ISIG | ECHOE | ECHOK;
    settings.c_cc[VINTR] = 3;
    settings.c_cc[VEOF] = 4;
    settings.c_cc[VMIN] = 1;
    // Everything the child needs is built before the fork.
    std::vector<std::string> env_strings{"KVOLDAPSecurityConfig=" + config_};
    // Inherited copies of both variables are dropped, so the child sees only the value set above
    // and no KVOPATH. 22 and 8 are the lengths of the names with their equals signs.
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "KVOLDAPSecurityConfig=", 22) != 0 && std::strncmp(*e, "KVOPATH=", 8) != 0)
        env_strings.push_back(*e);
    std::vector<char *> envp;
    // The pointers refer into env_strings, which must not grow or change from here until execve.
    for (std::string &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = KVO_AUTH_EXE, command = "check-password", user = "alice";
    char *argv[] = {exe.data(), command.data(), user.data(), nullptr};
    pid_ = forkpty(&master_, nullptr, &settings, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      execve(argv[0], argv, envp.data());
      // Reached only if execve failed. _exit ends the child without running the test program's
      // exit handlers or flushing its copied buffers.
      _exit(127);
    }
  }

  void TearDown() override {
    // A reaped child's process ID may already belong to another process, so it is killed only
    // while it has not been waited for. This also cleans up after a test that stopped at a failed
    // assertion.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads what the terminal has for up to `ms`; false once the child's
  // side is closed.
  bool drain(int ms) {
    pollfd p{master_, POLLIN, 0};
    // A timeout returns true, as "nothing yet" is not the end. On Linux, reading the master fails
    // once the child's side is closed, and that is what gives false.
    if (poll(&p, 1, ms) <= 0) return true;
    char buffer[512];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Reads until `what` shows up; at most 20 s.
  bool read_until(const std::string &what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The search covers everything collected since the start, so text that was already seen
    // matches at once.
    while (output_.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The last read may have completed the text just before the terminal closed, hence one more
      // look.
      if (!drain(100)) return output_.find(what) != std::string::npos;
    }
    return true;
  }

  // Echo goes off just after the prompt is written.
  void wait_for_echo_off() {
    // Waits up to 2000 times 10 ms, about 20 s, and then returns without failing; the caller has
    // to check echo_on() itself.
    for (int i = 0; i < 2000 && echo_on(); ++i) usleep(10000);
  }

  // Both ends of a pseudo-terminal share one set of settings, so the master shows what the child
  // changed, and still does after the child has ended.
  bool echo_on() {
    struct termios now;
    EXPECT_EQ(tcgetattr(master_, &now), 0);
    return (now.c_lflag & ECHO) != 0;
  }

  // The child's wait status, within 20 s (-1 when it did not end).
  int wait_child() {
    // Polls instead of blocking in waitpid, because the output has to be read meanwhile: a child
    // writing to a full terminal would never end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Tells TearDown to leave the process ID alone.
        reaped_ = true;
        // Collects what the child wrote just before it ended. drain(0) also returns true when
        // nothing is there, so the count keeps the loop finite.
        for (int left = 1000; left > 0 && drain(0); --left) {
        }
        return status;
      }
      // Once the child closed its side, poll answers at once; don't spin.
      if (!drain(100)) usleep(10000);
    }
    return -1;
  }

  void write_terminal(const std::string &text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // With -1 in both, TearDown has nothing to kill or close if SetUp stops before the fork.
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST_F(PromptTest, ReadsWithoutEchoAndRestoresTheTerminal) {
  ASSERT_TRUE(read_until("Password for alice: ")) << output_;
  // The prompt is written before echo goes off; wait until it is.
  wait_for_echo_off();
  EXPECT_FALSE(echo_on());
  write_terminal("Tty-Secret-5\n");
  // The result line shows that the typed password was accepted and the call made, before the wait
  // for the exit.
  ASSERT_TRUE(read_until("returned -16")) << output_;
  int status = wait_child();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 16);
  // output_ holds all the terminal showed, including any echo of typed text, so this would catch a
  // password typed while echo was on.
  EXPECT_EQ(output_.find("Tty-Secret-5"), std::string::npos) << output_;
  EXPECT_TRUE(echo_on());
}

TEST_F(PromptTest, InterruptRestoresTheTerminal) {
  ASSERT_TRUE(read_until("Password for alice: ")) << output_;
  wait_for_echo_off();
  // Has to hold before typing: with echo still on, the terminal itself would show the text and the
  // last check would fail.
  ASSERT_FALSE(echo_on());
  write_terminal("half-typed");
  write_terminal("\x03");  // ^C
  int status = wait_child();
  // ISIG turns the byte into SIGINT. The child must put echo back and still die of the signal, not
  // exit with a status, so that a calling shell sees the interrupt.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(output_.find("half-typed"), std::string::npos) << output_;
}

TEST_F(PromptTest, EndOfInputAtThePrompt) {
  ASSERT_TRUE(read_until("Password for alice: ")) << output_;
  wait_for_echo_off();
  // On an empty line this byte makes the read return nothing, which is end of input, and the
  // status is the same 74 as for empty standard input. After typed text it would only hand that
  // text over.
  write_terminal("\x04");  // ^D on an empty line
  int status = wait_child();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 74);
  EXPECT_TRUE(echo_on());
}

}  // namespace
