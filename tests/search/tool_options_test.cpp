// dz-search's command line in ldapsearch's habits (-L..., -v, -d, -o
// nettimeout, help, usage errors), and its waits bounded by -o nettimeout
// against servers that never answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "connect_util.h"
#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "ldap_pdu.h"
#include "options.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"
#include "test_tempdir.h"
#include "tool_support.h"

namespace {

using namespace dz::test;
using dz_search::Options;
using dz_search::Parsed;
using Clock = std::chrono::steady_clock;

// Tests dz-search's command line at two levels: parse calls the option parser in-process so that
// the filled Options can be compared, while the other tests run the tool through search_tool and
// read its exit code and combined output. parse puts the program name in front and ends argv with
// a null that is not counted, as main would get it; the pointers lead into args, which is complete
// before the first is taken. The time-out tests give nettimeout=1 against a peer that stays silent
// or a listener with a full queue, and check with a steady clock that the run ends.
Parsed parse(std::vector<std::string> args, Options* out, std::string* error) {
  args.insert(args.begin(), "dz-search");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return dz_search::parse_options(static_cast<int>(args.size()), argv.data(), out, error);
}

TEST(SearchToolOptions, LdapsearchHabits) {
  // The defaults are the values expected when an option is absent, so a row names only what it
  // changes. They are compared only for rows that expect Parsed::run.
  struct Case {
    std::vector<std::string> args;
    Parsed parsed;
    int ldif_level = 0;
    bool verbose = false;
    int trace_mask = -1;  // -1: -d not given
    int net_timeout = 0;
  } cases[] = {
      {{"-LLL"}, Parsed::run, 3},
      {{"-L"}, Parsed::run, 1},
      {{"-L", "-L"}, Parsed::run, 2},
      {{"-LLLL"}, Parsed::run, 3},
      {{"-v", "-LL", "(uid=a)"}, Parsed::run, 2, true},
      {{"-d", "-1"}, Parsed::run, 0, false, 0xFFFF},
      {{"-d", "0x0018"}, Parsed::run, 0, false, 0x18},
      {{"-d", "16"}, Parsed::run, 0, false, 16},
      {{"-d", "0x18001"}, Parsed::run, 0, false, 0x8001},  // bits above 0xFFFF select nothing
      {{"-o", "nettimeout=5"}, Parsed::run, 0, false, -1, 5},
      {{"-o", "nettimeout=none"}, Parsed::run, 0, false, -1, 0},
      {{"-o", "nettimeout=0"}, Parsed::run, 0, false, -1, 0},
      {{"-d", "abc"}, Parsed::bad},
      {{"-d", "0x"}, Parsed::bad},
      {{"-d", "99999999999"}, Parsed::bad},
      {{"-o", "nettimeout=-1"}, Parsed::bad},
      {{"-o", "nettimeout=5s"}, Parsed::bad},
      {{"-o", "nettimeout"}, Parsed::bad},
      {{"-w", "pw"}, Parsed::bad},
      {{"-?"}, Parsed::help},
      {{"--help"}, Parsed::help},
      {{"-h"}, Parsed::help},
      {{"-q"}, Parsed::usage},
      {{"--bogus"}, Parsed::usage},
      {{"-b"}, Parsed::usage},
      {{"-d"}, Parsed::usage},
  };
  for (const Case& c : cases) {
    Options o;
    std::string error;
    std::string what = testing::PrintToString(c.args);
    // Asserts rather than expects, since the fields of o say nothing useful once the outcome
    // itself is wrong.
    ASSERT_EQ(parse(c.args, &o, &error), c.parsed) << what << ": " << error;
    if (c.parsed != Parsed::run) continue;
    EXPECT_EQ(o.ldif_level, c.ldif_level) << what;
    EXPECT_EQ(o.verbose, c.verbose) << what;
    // -d -1 is expected as 0xFFFF, so a mask in the table is not negative and -1 stays free to
    // mean that tracing is off.
    EXPECT_EQ(o.trace, c.trace_mask >= 0) << what;
    if (c.trace_mask >= 0) {
      EXPECT_EQ(o.trace_mask, static_cast<uint32_t>(c.trace_mask)) << what;
    }
    EXPECT_EQ(o.net_timeout, c.net_timeout) << what;
  }
}

TEST(SearchToolOptions, UsageErrorsExitTwoWithTheUsageAndHelpIsNoError) {
  // Unknown options and missing values exit with 2, while a known option with an unacceptable
  // value exits with LDAP_PARAM_ERROR. Both kinds print the usage, as help does with status 0.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"-q"}, 2, "unknown option -q"},
      {{"--bogus=1"}, 2, "unknown option --bogus"},
      {{"-b"}, 2, "-b needs a value"},
      {{"-?"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-w", "secret"}, LDAP_PARAM_ERROR, "not taken from the command line"},
      {{"-o", "nettimeout=soon"}, LDAP_PARAM_ERROR, "nettimeout=SECONDS"},
  };
  for (const Case& c : cases) {
    CommandResult r = search_tool(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    // An empty says is found at position 0, so the help rows rest on the status and the usage
    // text.
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("usage: dz-search"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("secret"), std::string::npos) << "the password was echoed";
  }
}

TEST(SearchToolOptions, HelpNamesEveryOption) {
  CommandResult r = search_tool({"--help"});
  // The list is kept by hand: an option new to the tool is checked here only after it is added.
  for (const char* option : {"-LLL", "-v", "-d mask", "nettimeout=", "ldif-wrap=", "-?", "--help", "-w"})
    EXPECT_NE(r.output.find(option), std::string::npos) << option;
}

// -d sets the library's trace mask: trace lines on standard error, and the
// bind password in none of them.
TEST(SearchToolOptions, TraceMaskTracesWithoutThePassword) {
  auto& ds = SlapdServer::shared();
  TempDir dir;
  std::string pw = (dir.path() / "pw").string();
  // The password goes in by file because the tool refuses -w.
  write_file(pw, std::string(users::search.password) + "\n", 0600);
  // LDAP_DEBUG_FILE=stderr sends the trace to standard error, which search_tool collects together
  // with standard output, so the checks below find trace lines and LDIF in one string.
  CommandResult r = search_tool({"-H", ds.uri(), "-d", "-1", "-D", users::search.dn, "-y", pw, "-b",
                                 users::alice.dn, "-s", "base", "(objectClass=*)", "cn"},
                                {"LDAP_DEBUG_FILE=stderr"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("ldap_init"), std::string::npos) << "no trace lines";
  EXPECT_NE(r.output.find("ldap_search_ext"), std::string::npos) << "no trace lines";
  EXPECT_NE(r.output.find("cn: "), std::string::npos) << r.output;
  // This tells something only because the checks above found trace lines, from a run that did bind
  // with the password.
  EXPECT_EQ(r.output.find(users::search.password), std::string::npos) << "the password reached the trace";
  // The environment asks for full tracing, so the run stays quiet only if -d 0 overrides
  // LDAP_DEBUG.
  CommandResult quiet = search_tool({"-H", ds.uri(), "-d", "0", "-b", users::alice.dn, "-s", "base"},
                                    {"LDAP_DEBUG=-1"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.output;
  EXPECT_EQ(quiet.output.find("ldap_search_ext"), std::string::npos) << "-d 0 did not switch tracing off";
}

TEST(SearchToolOptions, VerboseTellsWhatItDoesButNotThePassword) {
  auto& ds = SlapdServer::shared();
  TempDir dir;
  std::string pw = (dir.path() / "pw").string();
  write_file(pw, std::string(users::search.password) + "\n", 0600);
  CommandResult r = search_tool({"-v", "-H", ds.uri(), "-D", users::search.dn, "-y", pw, "-b", kPeopleBase,
                                 "-o", "nettimeout=7", "(uid=alice)", "mail"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Each line is matched from its prefix to its line end, so extra text after a value fails too.
  // No -s is given, so scope: sub also checks the default.
  for (std::string line : {"hosts: " + ds.host_port(), "bind DN: " + std::string(users::search.dn),
                           "base: " + std::string(kPeopleBase) + ", scope: sub", std::string("filter: (uid=alice)"),
                           std::string("requesting: mail"), std::string("network time-out: 7 s")})
    EXPECT_NE(r.output.find("dz-search: " + line + "\n"), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(r.output.find(users::search.password), std::string::npos);
}

// A server that accepts and never answers: without -o nettimeout the tool
// would wait for ever; with it every wait ends, with 85 and a message.
TEST(SearchToolNetTimeout, SilentServerEndsTheBindAndTheSearch) {
  TempDir dir;
  std::string pw = (dir.path() / "pw").string();
  write_file(pw, "not-for-the-trace\n", 0600);
  // what serves twice: as the operation named in the tool's message and, at the end of the loop,
  // to choose the request the peer should have received.
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"bind", {"-D", "cn=x", "-y", pw}},
      {"search", {}},
      {"search", {"-l", "30"}},  // the shorter bound wins
  };
  for (const Case& c : cases) {
    // Each case gets a new peer, so connection 0 belongs to this run alone. The peer reads one
    // request and then keeps silent.
    ScriptedPeer peer({step::read_pdu(), step::never_answer()});
    std::vector<std::string> args{"-H", peer.uri(), "-o", "nettimeout=1", "-b", "dc=x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto start = Clock::now();
    CommandResult r = search_tool(args);
    // 15 s leaves room for a slow machine but lies below the 30 s of -l, so the third row cannot
    // pass by waiting for the longer limit.
    EXPECT_LT(Clock::now() - start, 15s) << c.what;
    EXPECT_EQ(r.exit_code, LDAP_TIMEOUT) << r.output;
    EXPECT_NE(r.output.find(std::string("dz-search: ") + c.what + ": Timed out (85)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("no answer from the server within 1 s (-o nettimeout)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("# result: 85 "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not-for-the-trace"), std::string::npos);
    // Must hold before pdus(0) is read.
    ASSERT_TRUE(peer.wait_for_connections(1, 1s));
    // Without -D the first request is already the search, so the tool sends no bind of its own.
    EXPECT_EQ(peer.pdus(0).at(0).op_tag, std::string(c.what) == "bind" ? pdu::kBindRequest : pdu::kSearchRequest);
  }
}

// A listener whose queue is full never completes the connect.
TEST(SearchToolNetTimeout, BoundsTheConnect) {
  dz::connect_test::FullListener full;
  // If the connect could still complete, the run would not test the connect bound, so the test is
  // skipped instead of failed.
  if (!full.ready()) GTEST_SKIP() << "could not fill the listener's queue";
  auto start = Clock::now();
  CommandResult r = search_tool({"-H", "ldap://127.0.0.1:" + std::to_string(full.port()), "-o", "nettimeout=1"});
  EXPECT_LT(Clock::now() - start, 15s);
  // Either code is accepted for a connect that ran out of time; the message below is what ties the
  // failure to the bound.
  EXPECT_TRUE(r.exit_code == LDAP_SERVER_DOWN || r.exit_code == LDAP_CONNECT_ERROR) << r.output;
  EXPECT_NE(r.output.find("# result: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("each connection attempt was given 1 s (-o nettimeout)"), std::string::npos) << r.output;
}

}  // namespace
