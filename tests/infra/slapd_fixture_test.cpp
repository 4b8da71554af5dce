// The slapd fixture: it starts, serves the standard data with the intended
// ACLs and limits, runs TLS with the generated certificates, and fails
// clearly on bad input.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "fixture_users.h"
#include "ldap_pdu.h"
#include "slapd_fixture.h"
#include "test_net.h"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// Checks the slapd fixture by running LDAP command line tools against real servers and matching
// their exit codes and LDIF text. Tests that just read use the shared servers, while those that
// change data, stop a server or need special options build their own. Small helpers count LDIF
// lines and escape filter values for these checks. Where the tools cannot tell enough, binds()
// talks to the socket directly and process_state() reads /proc, which is how suspended, stopped
// and orphaned servers are told apart from live ones.
size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts. For "a\nab" and the prefix "a", pos runs through
    // 0, 2 and 5, and the result is 2.
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, prefix.size(), prefix) == 0) ++n;
    pos = end + 1;
  }
  return n;
}

// An LDIF entry opens with its dn line, and a DN that is not plain text is printed in base64 after
// "dn::". The two prefixes differ in their fourth character, so no entry is counted twice.
size_t count_entries(const std::string& ldif) { return count_lines_starting(ldif, "dn: ") + count_lines_starting(ldif, "dn:: "); }

// RFC 4515 assertion value escaping, for ldapsearch filters.
std::string escape_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      // A backslash, two hex digits and the terminating null fill the four bytes exactly; '*'
      // becomes \2a.
      char buf[4];
      std::snprintf(buf, sizeof buf, "\\%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(SlapdFixture, SharedServerServesTheStandardData) {
  SlapdServer& ds = SlapdServer::shared();
  EXPECT_EQ(ds.host(), "127.0.0.1");
  EXPECT_EQ(ds.uri(), "ldap://127.0.0.1:" + std::to_string(ds.port()));
  // The same instance must come back on each call, so data changed here would be seen by the other
  // tests that share it.
  EXPECT_EQ(&ds, &SlapdServer::shared());

  CommandResult r = ds.search(kPeopleBase, "(uid=alice)", {"cn", "mail", "kvoAuthID", "description"});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("dn: uid=alice,ou=people,dc=example,dc=com"), std::string::npos);
  EXPECT_NE(r.output.find("kvoAuthID: ALICE"), std::string::npos);
  EXPECT_EQ(count_lines_starting(r.output, "mail: "), 2u);
  EXPECT_EQ(count_lines_starting(r.output, "description: "), 3u);

  // "1.1" is LDAP's way to ask for no attributes; the dn lines that remain are all that
  // count_entries() needs.
  CommandResult groups = ds.search(kGroupsBase, "(member=uid=alice,ou=people,dc=example,dc=com)", {"1.1"});
  ASSERT_TRUE(groups.ok()) << groups.output;
  EXPECT_EQ(count_entries(groups.output), 2u) << groups.output;  // staff, admins
}

// Each lookup the plug-in tests rely on finds what fixture_users.h says.
TEST(SlapdFixture, EdgeUsersAreFoundByTheirEscapedUid) {
  struct Case {
    users::User user;
    size_t entries;
    std::string authid_line;  // expected in the output, or "" for none
  };
  // The expected line is matched as a substring, so a newline at its end pins the whole value:
  // "kvoAuthID: STAR\n" does not accept a longer value that begins with STAR. The two long values
  // must also come back on one unwrapped line.
  const std::vector<Case> cases{
      {users::twin_one, 2, "kvoAuthID: TWIN1"},
      {users::no_authid, 1, ""},
      {users::two_authids, 1, "kvoAuthID: TWO_B"},
      {users::authid_255, 1, "kvoAuthID: " + users::long_authid(255) + "\n"},
      {users::authid_256, 1, "kvoAuthID: " + users::long_authid(256) + "\n"},
      {users::star, 1, "kvoAuthID: STAR\n"},
      {users::open_paren, 1, "kvoAuthID: OPEN_PAREN"},
      {users::close_paren, 1, "kvoAuthID: CLOSE_PAREN"},
      {users::both_parens, 1, "kvoAuthID: BOTH_PARENS"},
      {users::backslash, 1, "kvoAuthID: BACKSLASH"},
      {users::equals, 1, "kvoAuthID: EQUALS"},
      {users::long_password, 1, "kvoAuthID: LONGPW"},
      {users::juergen, 1, "kvoAuthID: JUERGEN"},
      {users::long_dn, 1, "kvoAuthID: LONGDN"},
  };
  SlapdServer& ds = SlapdServer::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.uid);
    // Unescaped, a '*' in a uid would act as a wildcard and match other entries, and a parenthesis
    // would break the filter's syntax.
    CommandResult r = ds.search(kPeopleBase, "(uid=" + escape_value(c.user.uid) + ")", {"kvoAuthID"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(count_entries(r.output), c.entries) << r.output;
    if (c.authid_line.empty()) {
      EXPECT_EQ(r.output.find("kvoAuthID"), std::string::npos);
    } else {
      EXPECT_NE(r.output.find(c.authid_line), std::string::npos) << r.output;
    }
  }
  // Reads the entry by its DN and not by its uid, so that the whole DN travels as the base of a
  // request.
  CommandResult deep = ds.search(users::long_dn_text(), "(objectClass=*)", {"1.1"}, "base");
  ASSERT_TRUE(deep.ok()) << deep.output;
  EXPECT_GT(users::long_dn_text().size(), 1024u);
}

TEST(SlapdFixture, UsersBindButCannotReadPasswords) {
  SlapdServer& ds = SlapdServer::shared();
  struct Case {
    std::string dn;
    std::string password;
    int exit_code;  // ldapwhoami's: 0, or the LDAP result code
  };
  // 49 is LDAP's invalidCredentials. The no_password row expects the same code as a wrong
  // password, so a client cannot tell the two cases apart.
  const std::vector<Case> cases{
      {users::alice.dn, users::alice.password, 0},  // {SSHA}
      {users::bob.dn, users::bob.password, 0},      // clear text
      {users::search.dn, users::search.password, 0},
      {users::long_password.dn, users::long_password_text(), 0},
      {users::alice.dn, "wrong", 49},
      {users::no_password.dn, "anything", 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    TempDir tmp("pw");
    // The tools take the complete content of the -y file as the password, so a newline after it
    // would make the bind fail.
    write_file(tmp / "pw", c.password);
    CommandResult r = ds.ldap_tool("ldapwhoami", {"-D", c.dn, "-y", (tmp / "pw").string()}, false);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  }

  TempDir tmp("pw");
  write_file(tmp / "pw", users::alice.password);
  // Alice reads bob's entry and asks for userPassword by name. Finding cn shows that the entry
  // itself is visible, so the absence of userPassword is down to access control.
  CommandResult as_user = ds.ldap_tool(
      "ldapsearch", {"-D", users::alice.dn, "-y", (tmp / "pw").string(), "-LLL", "-b", users::bob.dn,
                     "-s", "base", "(objectClass=*)", "userPassword", "cn"},
      false);
  ASSERT_TRUE(as_user.ok()) << as_user.output;
  EXPECT_NE(as_user.output.find("cn: Bob Brown"), std::string::npos);
  EXPECT_EQ(as_user.output.find("userPassword"), std::string::npos);

  // The counterpart to the search above: root does see userPassword, so the attribute exists and
  // was withheld from alice.
  CommandResult as_root = ds.search(users::bob.dn, "(objectClass=*)", {"userPassword"}, "base");
  ASSERT_TRUE(as_root.ok()) << as_root.output;
  EXPECT_NE(as_root.output.find("userPassword"), std::string::npos);
}

TEST(SlapdFixture, BinaryAndReferralEntries) {
  SlapdServer& ds = SlapdServer::shared();
  CommandResult dana = ds.search(users::dana.dn, "(objectClass=*)", {"jpegPhoto", "userCertificate;binary"}, "base");
  ASSERT_TRUE(dana.ok()) << dana.output;
  // Binary values are printed in base64 after a double colon, and just the start of each is
  // compared.
  EXPECT_NE(dana.output.find("jpegPhoto:: /9j/4AAQSkZJRg"), std::string::npos) << dana.output;
  EXPECT_NE(dana.output.find("userCertificate;binary:: MII"), std::string::npos) << dana.output;

  // A subtree search from the suffix meets the referral objects as references.
  CommandResult refs = ds.search(kSuffix, "(uid=alice)", {"1.1"});
  ASSERT_TRUE(refs.ok()) << refs.output;
  // One reference leads back to this same server, so its URL carries the port of this run; the
  // other has the fixed port 1.
  EXPECT_NE(refs.output.find("ldap://127.0.0.1:" + std::to_string(ds.port()) + "/ou=people,dc=example,dc=com"),
            std::string::npos)
      << refs.output;
  EXPECT_NE(refs.output.find("ldap://127.0.0.1:1/"), std::string::npos) << refs.output;

  // With ManageDsaIT the referral objects are plain entries.
  CommandResult manage = ds.ldap_tool(
      "ldapsearch", {"-M", "-LLL", "-b", "ou=elsewhere,ou=referrals,dc=example,dc=com", "-s", "base", "ref"});
  ASSERT_TRUE(manage.ok()) << manage.output;
  EXPECT_NE(manage.output.find("ref: ldap://127.0.0.1:" + std::to_string(ds.port())), std::string::npos);
}

TEST(SlapdFixture, AddLdifAtRunTime) {
  SlapdServer ds;  // a server of its own: this test changes data
  // The uid holds a '*' and the authid a non-ASCII letter, so the lookup below needs filter
  // escaping and its output needs base64.
  const std::string entry = "dn: cn=Runtime User,ou=people,dc=example,dc=com\n"
                            "objectClass: inetOrgPerson\n"
                            "objectClass: kvoUser\n"
                            "cn: Runtime User\nsn: User\n" +
                            ldif_attr("uid", "run time*") + ldif_attr("kvoAuthID", "RUN\xc3\xa9");
  ds.add_ldif(entry);
  // The filter sent is (uid=run time\2a), which matches a literal '*'. A bare '*' would match any
  // uid that begins with "run time".
  CommandResult r = ds.search(kPeopleBase, "(uid=run time\\2a)", {"kvoAuthID"});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(count_entries(r.output), 1u) << r.output;
  // The value is not ASCII, so it comes back in base64: RUN gives UlVO, and the bytes C3 A9 give
  // w6k=.
  EXPECT_NE(r.output.find("kvoAuthID:: UlVOw6k="), std::string::npos) << r.output;

  EXPECT_THROW(ds.add_ldif(entry), std::runtime_error);  // already exists
  ds.modify_ldif("dn: cn=Runtime User,ou=people,dc=example,dc=com\nchangetype: delete\n");
  EXPECT_EQ(count_entries(ds.search(kPeopleBase, "(cn=Runtime User)").output), 0u);
}

TEST(SlapdFixture, LdifAttrEncodesUnsafeValues) {
  struct Case {
    std::string value;
    std::string line;
  };
  // A reader of LDIF would drop a leading space, take a leading ':' as the base64 mark and a
  // leading '<' as a URL, and end the value at a newline, so such values have to be encoded. An
  // empty value stays plain. The explicit length 3 in the last row keeps the null byte, at which a
  // bare literal would end.
  const std::vector<Case> cases{
      {"plain value", "cn: plain value\n"},
      {"", "cn: \n"},
      {" leading", "cn:: IGxlYWRpbmc=\n"},
      {"trailing ", "cn:: dHJhaWxpbmcg\n"},
      {":colon", "cn:: OmNvbG9u\n"},
      {"<lt", "cn:: PGx0\n"},
      {"two\nlines", "cn:: dHdvCmxpbmVz\n"},
      {"\xc3\xbc", "cn:: w7w=\n"},
      {std::string("a\0b", 3), "cn:: YQBi\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ldif_attr("cn", c.value), c.line);
}

TEST(SlapdFixture, BulkSubtreeHasNoLimitForRootAndSearchIdentity) {
  SlapdServer& ds = SlapdServer::shared_bulk();
  // Scope "one" covers the direct children and leaves out the base entry, so the count can be
  // compared with kBulkEntries exactly.
  CommandResult root = ds.search(kBulkBase, "(objectClass=inetOrgPerson)", {"1.1"}, "one");
  ASSERT_TRUE(root.ok()) << root.output.substr(0, 2000);
  EXPECT_EQ(count_entries(root.output), static_cast<size_t>(kBulkEntries));

  TempDir tmp("pw");
  write_file(tmp / "pw", users::search.password);
  CommandResult search_id = ds.ldap_tool(
      "ldapsearch", {"-D", users::search.dn, "-y", (tmp / "pw").string(), "-LLL", "-b", kBulkBase, "-s",
                     "one", "(uid=bulk*)", "1.1"},
      false);
  ASSERT_TRUE(search_id.ok()) << search_id.output.substr(0, 2000);
  EXPECT_EQ(count_entries(search_id.output), static_cast<size_t>(kBulkEntries));

  // Everyone else stops at the configured size limit (4: sizeLimitExceeded).
  CommandResult anon = ds.ldap_tool("ldapsearch", {"-LLL", "-b", kBulkBase, "-s", "one", "(uid=bulk*)", "1.1"}, false);
  EXPECT_EQ(anon.exit_code, 4) << anon.output.substr(0, 2000);
  // ldapsearch prints the entries it received before the limit struck, so their number must be the
  // configured limit itself.
  EXPECT_EQ(count_entries(anon.output), static_cast<size_t>(ds.options().size_limit));
}

TEST(SlapdFixture, TlsWithTheGeneratedCertificates) {
  SlapdServer& ds = SlapdServer::shared_tls();
  ASSERT_TRUE(ds.has_tls());
  // An empty base with scope "base" reads the root DSE, the entry in which a server describes
  // itself, here without a bind.
  CommandResult ldaps = ds.ldap_tool("ldapsearch", {"-LLL", "-b", "", "-s", "base", "namingContexts"}, false,
                                     ds.ldaps_uri());
  ASSERT_TRUE(ldaps.ok()) << ldaps.output;
  EXPECT_NE(ldaps.output.find("namingContexts: dc=example,dc=com"), std::string::npos);

  // -ZZ makes the tool fail when StartTLS does; a single -Z would go on without encryption.
  CommandResult starttls = ds.ldap_tool("ldapwhoami", {"-ZZ"}, true);
  EXPECT_TRUE(starttls.ok()) << starttls.output;

  // A client that trusts another CA must refuse the server.
  SpawnOptions so;
  so.env = tool_environment(false);
  so.env.push_back("LDAPTLS_CACERT=" + ds.certs().other_ca_cert().string());
  // Run directly and not through ldap_tool(), because this test has to choose the CA in the
  // environment itself.
  CommandResult untrusted = run_command({find_program("ldapsearch"), "-x", "-H", ds.ldaps_uri(), "-o",
                                         "nettimeout=10", "-b", "", "-s", "base"},
                                        60s, so);
  EXPECT_FALSE(untrusted.ok()) << untrusted.output;

  // The key database opens with its password and carries both labels.
  const TestCerts& c = ds.certs();
  // -nokeys keeps the private key out of the captured output and so out of the test log. The
  // labels appear as friendlyName attributes of the certificates.
  CommandResult p12 = run_command({find_program("openssl"), "pkcs12", "-in", c.keydb().string(), "-passin",
                                   "file:" + c.keydb_password_file().string(), "-nokeys", "-info"},
                                  60s);
  ASSERT_TRUE(p12.ok()) << p12.output;
  EXPECT_NE(p12.output.find("friendlyName: client"), std::string::npos);
  EXPECT_NE(p12.output.find("friendlyName: ca"), std::string::npos);
  EXPECT_FALSE(c.keydb_password().empty());
}

TEST(SlapdFixture, IPv6LoopbackWhenAvailable) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this host";
  SlapdOptions o;
  o.ipv6 = true;
  o.ldif = {kBaseLdif};
  SlapdServer ds(o);
  ASSERT_TRUE(ds.has_ipv6());
  // The search names uri6(), so an answer proves the IPv6 listener and not the IPv4 one.
  CommandResult r = ds.ldap_tool("ldapsearch", {"-LLL", "-b", users::bob.dn, "-s", "base", "cn"}, false, ds.uri6());
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("cn: Bob Brown"), std::string::npos);
}

// Sends an anonymous bind; true when a BindResponse comes back in time.
bool binds(const SlapdServer& ds, std::chrono::milliseconds timeout) {
  UniqueFd fd = connect_tcp(ds.host(), ds.port(), timeout);
  // Empty name and password make the bind anonymous. A failed connection and a failed send both
  // count as no answer.
  if (!fd.valid() || !send_all(fd.get(), pdu::simple_bind_request(1, "", ""))) return false;
  std::string reply;
  // 0x30 is the BER SEQUENCE tag that opens an LDAP message. The result code is not looked at, so
  // this tells whether the server answers, not whether it accepts the bind. reply[0] is read only
  // after recv_exact() has delivered two bytes.
  return recv_exact(fd.get(), 2, reply, timeout) && static_cast<uint8_t>(reply[0]) == 0x30;
}

TEST(SlapdFixture, SeveralServersAndStopStartSuspend) {
  SlapdOptions o;
  o.ldif = {kBaseLdif};
  SlapdServer a(o);
  SlapdServer b(o);
  EXPECT_NE(a.port(), b.port());
  EXPECT_TRUE(binds(a, 2s));
  EXPECT_TRUE(binds(b, 2s));

  a.suspend();
  EXPECT_FALSE(binds(a, 300ms));  // connects (the kernel accepts) but nothing answers
  a.resume();
  EXPECT_TRUE(binds(a, 2s));

  a.stop();
  EXPECT_FALSE(a.running());
  // Unlike a suspended server, a stopped one has no listening socket, so the connection itself
  // must fail.
  EXPECT_FALSE(connect_tcp(a.host(), a.port(), 500ms).valid());
  a.start();
  EXPECT_TRUE(binds(a, 2s));
  EXPECT_TRUE(a.search(users::bob.dn, "(objectClass=*)", {"cn"}, "base").ok());  // data kept
}

// State of a process from /proc: 0 when it is gone (or a zombie).
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The line reads "pid (name) state ...", and the name may contain spaces and parentheses, hence
  // the search for the last ')'. In "42 (a) b) S 1" that is the one before S, and the state stands
  // two characters after it.
  size_t paren = stat.rfind(')');
  char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
  // A killed process stays a zombie until its parent collects it; it runs no more code, so it
  // counts as gone.
  return state == 'Z' ? 0 : state;
}

TEST(SlapdFixture, DiesWithItsTestProcess) {
  TempDir tmp("holder");
  SpawnOptions so;
  so.output_path = tmp / "out";
  // The server must belong to a separate process, because killing this one would end the test
  // itself.
  Child holder = Child::spawn({DZ_SLAPD_HOLDER}, so);
  pid_t slapd = 0;
  std::string dir;
  // Waits at most 300 times 50 ms, or 15 s, and gives up early when the holder exits. While the
  // file is still empty, slapd stays 0 and the file is read again.
  for (int i = 0; i < 300 && slapd == 0 && holder.running(); ++i) {
    std::istringstream in(read_file(tmp / "out"));
    in >> slapd >> dir;
    if (slapd == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(slapd, 0) << read_file(tmp / "out");
  // The server must be seen alive first, or its absence after the kill would prove nothing.
  EXPECT_NE(process_state(slapd), 0);

  kill(holder.pid(), SIGKILL);  // no destructor runs in the holder
  holder.wait_for(5s);
  bool gone = false;
  // slapd may need a moment to end after its parent's death, so it gets up to 100 times 50 ms, or
  // 5 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_state(slapd) == 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "slapd " << slapd << " outlived the process that started it";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // what the holder's destructor would have done
}

TEST(SlapdFixture, BadInputFailsClearly) {
  {
    SlapdOptions o;
    o.ldif = {"no-such-file.ldif"};
    // The braces matter: SlapdServer(o) as a statement would declare a new, default-built server
    // named o and never use these options.
    EXPECT_THROW(SlapdServer{o}, std::runtime_error);
  }
  {
    SlapdOptions o;
    o.ldif = {kBaseLdif};
    o.extra_config = {"no-such-directive here"};
    // EXPECT_THROW checks just the type; the try block gives access to the message, which has to
    // name the bad directive.
    try {
      SlapdServer ds(o);
      ADD_FAILURE() << "a bad slapd.conf must not start";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("no-such-directive"), std::string::npos) << e.what();
    }
  }
  {
    SlapdOptions o;
    o.ldif = {kBaseLdif, kBaseLdif};  // every entry twice
    try {
      SlapdServer ds(o);
      ADD_FAILURE() << "duplicate entries must not load";
    } catch (const std::runtime_error& e) {
      // Naming slapadd tells the reader that loading the data failed, as opposed to the
      // configuration.
      EXPECT_NE(std::string(e.what()).find("slapadd"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace dz::test
