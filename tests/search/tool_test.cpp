// dz-search as a user runs it: its LDIF against ldapsearch's, its exit
// statuses, its password handling; and its LDIF writer and -H parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "hosts.h"
#include "ldif.h"
#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"
#include "test_net.h"
#include "test_process.h"
#include "test_tempdir.h"

namespace {

using namespace dz::test;

const std::string kTool = DZ_SEARCH_TOOL;

CommandResult tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 60000ms);
}

// The output without comment lines.
std::string records(const std::string& out) {
  std::string kept;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.empty() || line[0] != '#') kept += line + "\n";
    pos = end + 1;
  }
  return kept;
}

std::string write_password_file(const TempDir& dir, const std::string& pw) {
  std::string path = (dir.path() / "pw").string();
  write_file(path, pw + "\n", 0600);
  return path;
}

TEST(SearchTool, SameLdifAsLdapsearch) {
  auto& ds = SlapdServer::shared();
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-b", kPeopleBase}},
      {{"-b", kGroupsBase, "-s", "one", "(objectClass=*)", "cn", "member"}},
      {{"-b", kSuffix, "-s", "base"}},
      {{"-b", users::dana.dn, "-s", "base", "(objectClass=*)", "jpegPhoto", "userCertificate;binary"}},
      {{"-b", kPeopleBase, "(uid=juergen)"}},
      {{"-b", kPeopleBase, "-A", "(uid=a*)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ours_args{"-H", ds.uri(), "-o", "ldif-wrap=no"};
    ours_args.insert(ours_args.end(), c.args.begin(), c.args.end());
    CommandResult ours = tool(ours_args);
    ASSERT_EQ(ours.exit_code, 0) << ours.output;
    std::vector<std::string> their_args{"-LLL", "-o", "ldif-wrap=no"};
    their_args.insert(their_args.end(), c.args.begin(), c.args.end());
    CommandResult theirs = ds.ldap_tool("ldapsearch", their_args, false);
    ASSERT_TRUE(theirs.ok()) << theirs.output;
    EXPECT_EQ(records(ours.output), records(theirs.output)) << c.args[1];
  }
}

TEST(SearchTool, EndsWithTheResultAndExitsWithItsCode) {
  auto& ds = SlapdServer::shared();
  TempDir dir;
  std::string good = write_password_file(dir, users::search.password);
  std::string bad = (dir.path() / "bad").string();
  write_file(bad, "wrong\n", 0600);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last_line;
  } cases[] = {
      {{"-b", kPeopleBase, "(uid=alice)"}, 0, "# numEntries: 1"},
      {{"-b", "ou=missing,dc=example,dc=com"}, LDAP_NO_SUCH_OBJECT, "# numEntries: 0"},
      {{"-b", kPeopleBase, "-z", "2", "(objectClass=person)"}, LDAP_SIZELIMIT_EXCEEDED, "# numEntries: 2"},
      {{"-b", kPeopleBase, "(uid=alice"}, LDAP_FILTER_ERROR, "# numEntries: 0"},
      {{"-D", users::search.dn, "-y", good, "-b", kBulkBase}, LDAP_NO_SUCH_OBJECT, "# numEntries: 0"},
      {{"-D", users::search.dn, "-y", bad}, LDAP_INVALID_CREDENTIALS, "# numEntries: 0"},
      {{"-D", users::search.dn, "-y", good, "-b", users::alice.dn, "-s", "base", "(objectClass=*)", "1.1"}, 0, "# numEntries: 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-H", ds.uri()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = tool(args);
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    std::string code = "# result: " + std::to_string(c.status) + " " + ldap_err2string(c.status);
    EXPECT_NE(r.output.find(code), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.last_line), std::string::npos) << r.output;
  }
}

TEST(SearchTool, RefusesBadArgumentsAndPasswordsOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-w", "secret"}, "not taken from the command line"},
      {{"-s", "deep"}, "unknown scope"},
      {{"-z", "-1"}, "-z wants a number"},
      {{"-l", "ten"}, "-l wants a number"},
      {{"-D", "cn=x"}, "-D needs a password"},
      {{"-W"}, "need -D"},
      {{"-q"}, "unknown option -q"},
      {{"-b"}, "-b needs a value"},
      {{"-H", "ldaps://127.0.0.1:636"}, "only ldap:// URLs"},
      {{"-H", "http://x"}, "bad LDAP URL"},
      {{"-D", "cn=x", "-y", "/nonexistent/pw"}, "cannot open the password file"},
  };
  for (const Case& c : cases) {
    CommandResult r = tool(c.args);
    EXPECT_NE(r.exit_code, 0) << c.says;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("secret"), std::string::npos) << "the password was echoed";
  }
  CommandResult help = tool({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: dz-search"), std::string::npos);
}

TEST(SearchTool, UnreachableServer) {
  CommandResult r = tool({"-H", "ldap://127.0.0.1:" + std::to_string(free_port())});
  EXPECT_TRUE(r.exit_code == LDAP_SERVER_DOWN || r.exit_code == LDAP_CONNECT_ERROR) << r.output;
  EXPECT_NE(r.output.find("# result: "), std::string::npos);
}

TEST(SearchTool, ServerTextCannotForgeLdif) {
  auto done = [](const PeerContext& c) {
    return pdu::search_done(c.last_message_id, LDAP_UNWILLING_TO_PERFORM, "", "no\ndn: cn=forged\n\nx");
  };
  ScriptedPeer peer({step::read_pdu(), step::reply(done)});
  CommandResult r = tool({"-H", peer.uri(), "-b", "dc=x"});
  EXPECT_EQ(r.exit_code, LDAP_UNWILLING_TO_PERFORM);
  EXPECT_EQ(("\n" + r.output).find("\ndn: cn=forged"), std::string::npos) << r.output;
}

TEST(SearchToolLdif, SafeStringsAndBase64) {
  using dz_search::base64;
  using dz_search::ldif_line;
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"plain value", "cn: plain value\n"},
      {"", "cn:\n"},
      {" leading space", "cn:: IGxlYWRpbmcgc3BhY2U=\n"},
      {"trailing ", "cn:: dHJhaWxpbmcg\n"},
      {":colon", "cn:: OmNvbG9u\n"},
      {"<angle", "cn:: PGFuZ2xl\n"},
      {"in:side<ok", "cn: in:side<ok\n"},
      {"line\nend", "cn:: bGluZQplbmQ=\n"},
      {std::string("nul\0", 4), "cn:: bnVsAA==\n"},
      {"J\xc3\xbcrgen", "cn:: SsO8cmdlbg==\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ldif_line("cn", c.value, 76), c.line) << c.value;
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("\xff\xfe\xfd"), "//79");
}

TEST(SearchToolLdif, FoldsLongLinesAndUnfoldsToTheSame) {
  std::string value(300, 'x');
  std::string folded = dz_search::ldif_line("description", value, 76);
  std::string unfolded;
  size_t pos = 0;
  bool first = true;
  while (pos < folded.size()) {
    size_t end = folded.find('\n', pos);
    std::string line = folded.substr(pos, end - pos);
    EXPECT_LE(line.size(), 76u);
    if (!first) {
      ASSERT_EQ(line[0], ' ');
      line.erase(0, 1);
    }
    unfolded += line;
    first = false;
    pos = end + 1;
  }
  EXPECT_EQ(unfolded, "description: " + value);
  EXPECT_EQ(dz_search::ldif_line("description", value, 0), "description: " + value + "\n");
}

TEST(SearchToolHosts, UrlsAndHostLists) {
  struct Case {
    std::string arg;
    int rc;
    std::string list;
  } cases[] = {
      {"ldap://a.example:1389", 0, "a.example:1389"},
      {"ldap://a.example", 0, "a.example:389"},
      {"ldap://", 0, "localhost:389"},
      {"ldap://[::1]:1389/dc=x,dc=y", 0, "[::1]:1389"},
      {"ldap://a/dc=x,dc=y,ldap://b:2", 0, "a:389 b:2"},
      {"ldap://a ldap://b", 0, "a:389 b:389"},
      {"a:1,b:2  c", 0, "a:1 b:2 c"},
      {"  ", LDAP_PARAM_ERROR, ""},
      {"ldaps://a", LDAP_NOT_SUPPORTED, ""},
  };
  for (const Case& c : cases) {
    std::string list, error;
    EXPECT_EQ(dz_search::host_list(c.arg, &list, &error), c.rc) << c.arg << ": " << error;
    if (c.rc == 0) {
      EXPECT_EQ(list, c.list) << c.arg;
    }
  }
}

}  // namespace
