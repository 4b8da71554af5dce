// dz-search as a user runs it: its LDIF against ldapsearch's, its exit
// statuses, its password handling; and its LDIF writer and -H parsing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
#include "tool_support.h"

namespace {

using namespace dz::test;

// Tests dz-search as a process, through tool and search_tool_stdout, and as functions, by calling
// its LDIF, quoting and host-list code directly. Where a server is needed it is the shared slapd,
// with ldapsearch as the reference for the output, or a ScriptedPeer that sends replies written by
// the test. Small text helpers make the two tools' outputs comparable: unfolded joins folded
// lines, records then drops comments, and squeezed last merges blank lines. Passwords that are
// meant to work go in by file, since the tool refuses them on the command line.
CommandResult tool(const std::vector<std::string>& args) { return search_tool(args); }

// The output without comment lines.
std::string records(const std::string& out) {
  std::string kept;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a line end is still taken, and gets one in the result, so both outputs
    // end alike.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    // Blank lines stay, since they separate LDIF records. Only a # in the first column makes a
    // comment, so a value such as cn: #x is kept.
    if (line.empty() || line[0] != '#') kept += line + "\n";
    pos = end + 1;
  }
  return kept;
}

// The line end belongs to the file and not to the password: the binds made with it succeed only if
// the tool leaves it out.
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
    // Ours runs without -LLL, and records takes its comment lines out; ldapsearch is told to write
    // none. ldif-wrap=no on both sides keeps different folding from counting as a difference.
    std::vector<std::string> ours_args{"-H", ds.uri(), "-o", "ldif-wrap=no"};
    ours_args.insert(ours_args.end(), c.args.begin(), c.args.end());
    CommandResult ours = tool(ours_args);
    ASSERT_EQ(ours.exit_code, 0) << ours.output;
    std::vector<std::string> their_args{"-LLL", "-o", "ldif-wrap=no"};
    their_args.insert(their_args.end(), c.args.begin(), c.args.end());
    CommandResult theirs = ds.ldap_tool("ldapsearch", their_args, false);
    ASSERT_TRUE(theirs.ok()) << theirs.output;
    // args[1] is the search base, which names the failing row.
    EXPECT_EQ(records(ours.output), records(theirs.output)) << c.args[1];
  }
}

TEST(SearchTool, EndsWithTheResultAndExitsWithItsCode) {
  auto& ds = SlapdServer::shared();
  TempDir dir;
  std::string good = write_password_file(dir, users::search.password);
  std::string bad = (dir.path() / "bad").string();
  write_file(bad, "wrong\n", 0600);
  // status is used twice, as the exit code and as the number in the result line. Entries are
  // counted even when the search ends in an error: with -z 2 the two that arrived are reported
  // beside the size limit code. Asking for 1.1, which means no attributes, still counts the entry.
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
    // The text after the number comes from ldap_err2string, so the table needs only the code.
    std::string code = "# result: " + std::to_string(c.status) + " " + ldap_err2string(c.status);
    EXPECT_NE(r.output.find(code), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.last_line), std::string::npos) << r.output;
  }
}

// Referrals not followed are shown as their URLs; -C follows them.
TEST(SearchTool, ReferralsListedAndFollowedWithC) {
  auto& ds = SlapdServer::shared();
  std::string back = "ref: ldap://127.0.0.1:" + std::to_string(ds.port()) + "/ou=people,dc=example,dc=com??sub";
  const char* elsewhere = "ou=elsewhere,ou=referrals,dc=example,dc=com";
  // A result with code 10: its URL follows the result line.
  CommandResult listed = tool({"-H", ds.uri(), "-b", elsewhere, "(uid=alice)", "1.1"});
  EXPECT_EQ(listed.exit_code, LDAP_REFERRAL) << listed.output;
  EXPECT_NE(listed.output.find("# " + back + "\n"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("# numEntries: 0"), std::string::npos) << listed.output;

  CommandResult followed = tool({"-H", ds.uri(), "-C", "-b", elsewhere, "(uid=alice)", "1.1"});
  EXPECT_EQ(followed.exit_code, 0) << followed.output;
  EXPECT_NE(followed.output.find("dn: " + std::string(users::alice.dn)), std::string::npos) << followed.output;
  // A referral that was followed must not be listed as well.
  EXPECT_EQ(followed.output.find("# " + back), std::string::npos) << followed.output;

  // Search references under the suffix, even with -LLL.
  CommandResult refs = tool({"-H", ds.uri(), "-LLL", "-b", "ou=referrals,dc=example,dc=com", "(uid=alice)", "1.1"});
  // This base lies above the referral object, so the search itself succeeds and the referral comes
  // as a search reference. With the object itself as the base, the server answered with code 10.
  EXPECT_EQ(refs.exit_code, 0) << refs.output;
  EXPECT_NE(refs.output.find("# " + back), std::string::npos) << refs.output;
}

TEST(SearchTool, RefusesBadArgumentsAndPasswordsOnTheCommandLine) {
  // No row starts a server, so each message has to come from the tool's own checks of arguments
  // and files.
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
      {{"-H", "ldaps://127.0.0.1:636 ldap://127.0.0.1:389"}, "mixes ldaps:// with plain hosts"},
      {{"-H", "127.0.0.1:389", "-K", "/k.p12"}, "-K, -Y and -J are for SSL"},
      {{"-H", "ldap://127.0.0.1:389", "-Y", "/k.pw"}, "-K, -Y and -J are for SSL"},
      {{"-H", "http://x"}, "bad LDAP URL"},
      {{"-D", "cn=x", "-y", "/nonexistent/pw"}, "cannot open the password file"},
  };
  for (const Case& c : cases) {
    CommandResult r = tool(c.args);
    EXPECT_NE(r.exit_code, 0) << c.says;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    // Only the -w row contains this word, so that is the row the check is for.
    EXPECT_EQ(r.output.find("secret"), std::string::npos) << "the password was echoed";
  }
  CommandResult help = tool({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: dz-search"), std::string::npos);
}

TEST(SearchTool, UnreachableServer) {
  // The port was picked as free, so no listener is expected there. Which of the two codes comes
  // back is left open, but the result line must be printed even so.
  CommandResult r = tool({"-H", "ldap://127.0.0.1:" + std::to_string(free_port())});
  EXPECT_TRUE(r.exit_code == LDAP_SERVER_DOWN || r.exit_code == LDAP_CONNECT_ERROR) << r.output;
  EXPECT_NE(r.output.find("# result: "), std::string::npos);
}

TEST(SearchTool, ServerTextCannotForgeLdif) {
  // The diagnostic text holds line ends and a dn line. Written out raw, it would start a new
  // record in the output. The reply repeats the request's message id, as the client matches
  // answers by it.
  auto done = [](const PeerContext& c) {
    return pdu::search_done(c.last_message_id, LDAP_UNWILLING_TO_PERFORM, "", "no\ndn: cn=forged\n\nx");
  };
  ScriptedPeer peer({step::read_pdu(), step::reply(done)});
  CommandResult r = tool({"-H", peer.uri(), "-b", "dc=x"});
  EXPECT_EQ(r.exit_code, LDAP_UNWILLING_TO_PERFORM);
  // The line end put in front lets the search also find a forged line at the very start of the
  // output.
  EXPECT_EQ(("\n" + r.output).find("\ndn: cn=forged"), std::string::npos) << r.output;
}

// Every line of the output, each with its line end taken off.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// LDIF with its folded lines joined again.
std::string unfolded(const std::string& ldif) {
  std::string out;
  for (const std::string& line : lines_of(ldif)) {
    // One leading space marks a continuation: "cn: ab\n c\n" becomes "cn: abc\n". Only that one
    // space is removed, so spaces belonging to the value survive. A first line has nothing to join
    // and is copied as it is.
    if (!line.empty() && line[0] == ' ' && !out.empty()) {
      out.pop_back();  // the previous line end
      out += line.substr(1);
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

// Runs of blank lines made one.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text)
    if (!(c == '\n' && out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')) out += c;
  return out;
}

// A server that names its entry uid=jdoe<NUL>,ou=evil and hides LDIF lines
// in attribute types: the DN comes out whole in base64, the types only as
// escaped comments (or on standard error with -LLL), no planted line.
TEST(SearchTool, HostileEntryPlantsNoLine) {
  // The length has to be given, since a plain C string would stop at the NUL after 8 bytes: 8 for
  // uid=jdoe, 1 for the NUL and 8 for ,ou=evil make 17.
  const std::string dn("uid=jdoe\0,ou=evil", 17);
  auto entry = [dn](const PeerContext& c) {
    pdu::Attributes attrs = {
        {"cn", {"ok"}},
        {"\ndn: evil", {"x"}},
        {"x\nuserPassword", {"planted", "twice"}},
        {"", {"empty type"}},
        {"DN", {"cn=planted"}},
        {"description", {"bad\xff\xfe", "line\ndn: evil2"}},
        {"sn", {"last"}},
    };
    // Entry and final result go out as one reply to the single request, both under its message id.
    return pdu::search_entry(c.last_message_id, dn, attrs) + pdu::search_done(c.last_message_id, 0);
  };
  for (std::string level : {"-LL", "-LLL"}) {
    ScriptedPeer peer({step::read_pdu(), step::reply(entry), step::expect_close()});
    CommandResult r = tool({"-H", peer.uri(), "-b", "dc=x", level});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const std::string& line : lines_of(r.output)) {
      // rfind with position 0 is a starts-with test. The entry's real DN line begins with dn::
      // because of its base64, so a line starting with dn: and a space can only be a planted one.
      EXPECT_NE(line.rfind("dn: ", 0), 0u) << level << ": planted line " << line;
      EXPECT_NE(line.rfind("DN: ", 0), 0u) << level << ": planted line " << line;
      EXPECT_NE(line.rfind("userPassword", 0), 0u) << level << ": planted line " << line;
    }
    std::string ldif = "dn:: " + dz_search::base64(dn) + "\ncn: ok\n";
    EXPECT_NE(r.output.find(ldif), std::string::npos) << r.output;
    // The valid attributes after the refused ones still come out, in the server's order and with
    // no note between them. YmFk//4= is bad followed by the bytes FF and FE.
    EXPECT_NE(r.output.find("description:: YmFk//4=\ndescription:: bGluZQpkbjogZXZpbDI=\nsn: last\n"),
              std::string::npos)
        << r.output;
    // tool collects standard output and standard error together, so one search of r.output serves
    // both levels.
    const char* lead = level == "-LL" ? "# " : "dz-search: ";
    for (std::string note : {"attribute type \"\\ndn: evil\" is not valid in LDIF: 1 value not shown",
                             "attribute type \"x\\nuserPassword\" is not valid in LDIF: 2 values not shown",
                             "attribute type \"\" is not valid in LDIF: 1 value not shown",
                             "attribute type \"DN\" is not valid in LDIF: 1 value not shown"})
      EXPECT_NE(r.output.find(lead + note + "\n"), std::string::npos) << note << "\n" << r.output;
  }
}

// Values that slapd stores and that are not safe strings come out as
// ldapsearch writes them, byte for byte, folded or not, with -LLL and -L.
TEST(SearchTool, EdgeValuesAsLdapsearchWritesThem) {
  auto& ds = SlapdServer::shared();
  const std::string base = "ou=ldif-edge," + std::string(kSuffix);
  std::string ldif = "dn: " + base + "\nobjectClass: organizationalUnit\nou: ldif-edge\n";
  // Literals such as "a\x7f" "b" are split because a hex escape takes in every hex digit that
  // follows, and b is one. The value with a NUL needs its length spelled out.
  struct Value {
    const char* cn;
    std::string description;
  } values[] = {
      {"tab", "a\tb"},       {"esc", "a\x1b[31mb"}, {"del", "a\x7f" "b"}, {"utf8", "J\xc3\xbcrgen"},
      {"c1", "a\xc2\x85" "b"}, {"cr", "a\rb"},      {"lf", "a\nb"},       {"lead", " x"},
      {"trail", "x "},        {"colon", ":x"},      {"lt", "<x"},         {"inner", "a:b<c"},
      {"hash", "#x"},         {"nul", std::string("a\0b", 3)},
      {"long", std::string(100, 'y') + "\x01" + std::string(100, 'z')},
  };
  for (const Value& v : values)
    ldif += "\ndn: cn=" + std::string(v.cn) + "," + base + "\nobjectClass: applicationProcess\ncn: " + v.cn + "\n" +
            ldif_attr("description", v.description);
  // Names that need base64 too; slapd keeps a NUL in a DN as \00.
  for (std::string cn : {std::string("x\ry"), std::string("\xc3\xa9t\xc3\xa9"), std::string(" spaced"),
                         std::string("ends "), std::string("n\0l", 3)}) {
    std::string escaped;
    // In the DN a space becomes \20 and a NUL \00, so " spaced" is named cn=\20spaced. The cn
    // attribute gets the same value unescaped, to agree with the name.
    for (char ch : cn) escaped += ch == ' ' ? std::string("\\20") : ch == '\0' ? std::string("\\00") : std::string(1, ch);
    ldif += "\n" + ldif_attr("dn", "cn=" + escaped + "," + base) + "objectClass: applicationProcess\n" + ldif_attr("cn", cn);
  }
  // The password is printable, but its attribute type alone calls for base64.
  ldif += "\ndn: cn=pw," + base + "\nobjectClass: person\ncn: pw\nsn: pw\nuserPassword: plain\n";
  ldif += "\ndn: cn=oct," + base + "\nobjectClass: inetOrgPerson\ncn: oct\nsn: s\n" +
          ldif_attr("audio", std::string("a\0b", 3));
  ds.add_ldif(ldif);
  std::string pw = ds.root_password_file().string();
  for (std::vector<std::string> form : {std::vector<std::string>{"-LLL"}, {"-LLL", "-o", "ldif-wrap=no"}, {"-L"}}) {
    // slapd's access rules do not apply to its root DN, so values such as userPassword are
    // returned.
    std::vector<std::string> ours_args{"-H", ds.uri(), "-D", kRootDn, "-y", pw, "-b", base};
    ours_args.insert(ours_args.end(), form.begin(), form.end());
    // Takes standard output alone, as a message on standard error would spoil an exact comparison.
    CommandResult ours = search_tool_stdout(ours_args);
    ASSERT_EQ(ours.exit_code, 0) << ours.output;
    std::vector<std::string> their_args{"-b", base};
    their_args.insert(their_args.end(), form.begin(), form.end());
    CommandResult theirs = ds.ldap_tool("ldapsearch", their_args, true);
    ASSERT_TRUE(theirs.ok()) << theirs.output;
    std::string what = testing::PrintToString(form);
    // Only the form with ldif-wrap=no has more than one argument. Nothing is folded there, so the
    // outputs must agree byte for byte.
    if (form.size() > 1) {
      EXPECT_EQ(ours.output, theirs.output) << what;
      continue;
    }
    // Folded, ours keep to 76 columns where ldapsearch's base64 lines take
    // 78; unfolded the two are the same.
    for (const std::string& line : lines_of(ours.output)) EXPECT_LE(line.size(), 76u) << line;
    if (form[0] == "-LLL") {
      EXPECT_EQ(unfolded(ours.output), unfolded(theirs.output)) << what;
    } else {
      // ldapsearch -L writes comments and blank lines of its own.
      EXPECT_EQ(ours.output.rfind("version: 1\n\n", 0), 0u) << ours.output;
      // The order matters: a folded comment goes on in a line that starts with a space, which
      // records would keep, so unfolding comes first. Removing comments can bring blank lines
      // together, so squeezing comes last.
      EXPECT_EQ(squeezed(records(unfolded(ours.output))), squeezed(records(unfolded(theirs.output)))) << what;
    }
  }
}

TEST(SearchToolLdif, SafeStringsAndBase64) {
  using dz_search::base64;
  using dz_search::ldif_line;
  // Base64 is expected for a leading space, colon or less-than sign, for a trailing space, and for
  // a control or non-ASCII byte at any place. Colon and less-than inside a value stay plain, as
  // does a leading #. For example a, tab, b is 61 09 62, which encodes to YQli. An empty value has
  // no space after the colon.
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
      {"J\xc3\xbcrgen", "cn:: SsO8cmdlbg==\n"},  // valid UTF-8 too, as ldapsearch writes it
      {"bad\xff", "cn:: YmFk/w==\n"},            // not UTF-8
      {"a\tb", "cn:: YQli\n"},
      {"a\rb", "cn:: YQ1i\n"},
      {"a\x1b[31mb", "cn:: YRtbMzFtYg==\n"},      // a terminal control
      {"a\x7f" "b", "cn:: YX9i\n"},
      {"#x", "cn: #x\n"},
      {"-x", "cn: -x\n"},
      {"~x", "cn: ~x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ldif_line("cn", c.value, 76), c.line) << c.value;
  struct Named {
    std::string name;
    bool base64;
  } names[] = {
      {"userPassword", true}, {"USERPASSWORD", true},          {"userPassword;x-hist", true},
      {"2.5.4.35", true},     {"userCertificate;binary", true}, {"cn;BINARY;lang-de", true},
      {"cn;lang-de", false},  {"userPasswordHint", false},      {"binary", false},
  };
  for (const Named& n : names) {
    // The value needs no encoding itself, so a double colon can come only from the name. A width
    // of 0 turns folding off.
    std::string line = ldif_line(n.name, "plain", 0);
    EXPECT_EQ(line, n.name + (n.base64 ? ":: cGxhaW4=\n" : ": plain\n")) << n.name;
  }
  // Lengths 0 to 3 cover both kinds of padding and a full group of three bytes.
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("\xff\xfe\xfd"), "//79");
}

TEST(SearchToolLdif, AttributeDescriptions) {
  // A valid type is a name starting with a letter or a dotted number, followed by options that are
  // not empty. A bare dn in any case is refused, because its line would read as the record's own
  // DN; dn;x-a and dnQualifier cannot be taken for it. Underscores pass inside a name or option
  // but not at its start.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"cn", true},
      {"objectClass", true},
      {"cn;lang-de;x-a_b", true},
      {"x-my_attr", true},
      {"2.5.4.3", true},
      {"dn;x-a", true},
      {"dnQualifier", true},
      {"1.3.6.1.4.1.1466.115.121.1.15;binary", true},
      {"", false},
      {"dn", false},  // the record's DN line
      {"Dn", false},
      {"\ndn: evil", false},
      {"cn\nuserPassword", false},
      {"cn:", false},
      {"cn ", false},
      {" cn", false},
      {std::string("c\0n", 3), false},
      {"caf\xc3\xa9", false},
      {"-cn", false},
      {"_cn", false},
      {"#cn", false},
      {"cn;", false},
      {";lang-de", false},
      {"cn;;x", false},
      {"cn;a:b", false},
      {"1.", false},
      {".1", false},
      {"1..2", false},
      {"1.2x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dz_search::valid_attribute_description(c.name), c.valid) << dz_search::quoted(c.name);
}

TEST(SearchToolLdif, QuotedShowsEveryByte) {
  auto quoted = [](const std::string& text) { return dz_search::quoted(text); };
  EXPECT_EQ(quoted("cn"), "\"cn\"");
  EXPECT_EQ(quoted("\ndn: evil"), "\"\\ndn: evil\"");
  // The 8 bytes are a, NUL, carriage return, tab, quote, backslash, ESC and FF. Those with a short
  // escape use it, the others come as \x and two digits.
  EXPECT_EQ(quoted(std::string("a\0\r\t\"\\\x1b\xff", 8)), "\"a\\x00\\r\\t\\\"\\\\\\x1b\\xff\"");
  // Long text is cut after 200 characters, and the dots stand outside the closing quote so that
  // they cannot be taken for part of it.
  EXPECT_EQ(quoted(std::string(300, 'x')), "\"" + std::string(200, 'x') + "\"...");
}

// The writer as the tool drives it: a DN holding a NUL in base64, a type
// that is not an attribute description refused, nothing written for it.
TEST(SearchToolLdif, WriterRecords) {
  char* buf = nullptr;
  size_t size = 0;
  // With open_memstream, buf and size are dependable only after a flush or close, and the buffer
  // is the caller's to free.
  std::FILE* out = open_memstream(&buf, &size);
  ASSERT_NE(out, nullptr);
  {
    // The inner block ends the lives of both writers before the stream they write to is closed.
    dz_search::LdifWriter w(out, 76);
    w.dn(std::string("uid=jdoe\0,ou=evil", 17));
    EXPECT_TRUE(w.attribute("cn", "ok"));
    // A refused type returns false, which is how a caller learns that it has to report the value
    // in some other way.
    EXPECT_FALSE(w.attribute("\ndn: evil", "x"));
    EXPECT_FALSE(w.attribute("", "x"));
    EXPECT_FALSE(w.attribute("dn", "cn=planted"));
    // The line end in the text must not start a new line; the expected output has a space in its
    // place.
    w.comment("line\nend");
    w.end_record();
    // The third argument switches comments off. This writer shares the stream, so a comment from
    // it would show in the text compared below.
    dz_search::LdifWriter quiet(out, 76, false);
    quiet.comment("not written");
  }
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  // The comment follows cn directly, so the three refused attributes left nothing behind, and
  // end_record adds the blank line.
  EXPECT_EQ(text, "dn:: dWlkPWpkb2UALG91PWV2aWw=\ncn: ok\n# line end\n\n");
}

TEST(SearchToolLdif, FoldsLongLinesAndUnfoldsToTheSame) {
  // With the 13 characters of "description: " the line is 313 long. It needs at least five lines:
  // 76 characters in the first, then up to 75 after the leading space of each following one.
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
      // Asserts, because erasing the first character of a line without the space would take away
      // part of the value.
      ASSERT_EQ(line[0], ' ');
      line.erase(0, 1);
    }
    unfolded += line;
    first = false;
    pos = end + 1;
  }
  // The loop drops every line end, so the expected text has none.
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
    // The list is compared only on success; what it holds after an error is left open.
    if (c.rc == 0) {
      EXPECT_EQ(list, c.list) << c.arg;
    }
  }
  // Where SSL can be had: ldaps URLs make the whole list secure.
  struct SslCase {
    // The flag covers the whole list, so ldaps mixed with a plain host or an ldap URL is an error.
    // The default port becomes 636, and the scheme is matched without regard to case.
    std::string arg;
    int rc;
    std::string list;
    bool ssl;
  } ssl_cases[] = {
      {"ldaps://a", 0, "a:636", true},
      {"LDAPS://a:1636/dc=x,dc=y,ldaps://[::1]", 0, "a:1636 [::1]:636", true},
      {"ldap://a b:2", 0, "a:389 b:2", false},
      {"ldaps://a b:2", LDAP_PARAM_ERROR, "", false},
      {"ldaps://a ldap://b", LDAP_PARAM_ERROR, "", false},
  };
  for (const SslCase& c : ssl_cases) {
    std::string list, error;
    // Starts as the opposite of what is expected, so the check fails if host_list leaves the flag
    // unset.
    bool ssl = !c.ssl;
    EXPECT_EQ(dz_search::host_list(c.arg, &list, &error, &ssl), c.rc) << c.arg << ": " << error;
    if (c.rc == 0) {
      EXPECT_EQ(list, c.list) << c.arg;
      EXPECT_EQ(ssl, c.ssl) << c.arg;
    }
  }
}

}  // namespace
