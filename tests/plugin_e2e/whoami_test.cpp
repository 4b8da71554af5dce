// The default-identity callback through the module against a real slapd.
// The entries for the user who runs the test are added per process under
// ou=whoami, one unit per case; USER_BASEDN picks the case.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/username.h"
#include "plugin_host.h"
#include "slapd_fixture.h"

namespace {

using dz::test::SlapdServer;
using plugin_e2e::PluginHost;
using plugin_e2e::WhoAmI;

// A failed lookup is recorded by EXPECT but does not stop the test, which goes on with whatever
// name holds.
std::string me() {
  std::string name;
  EXPECT_EQ(dz::platform::current_user_name(name), 0);
  return name;
}

// Every person gets the uid of the user running the test, so only the search base decides which of
// them a lookup finds. An empty authids list gives an entry with no kvoAuthID at all. The blank
// line at the end closes the LDIF record, so that records can be joined by simple concatenation.
std::string person(const std::string &dn, const std::vector<std::string> &authids) {
  std::string ldif = "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: kvoUser\n" +
                     "sn: Me\n" + dz::test::ldif_attr("uid", me());
  for (const std::string &a : authids) ldif += dz::test::ldif_attr("kvoAuthID", a);
  return ldif + "\n";
}

std::string unit(const std::string &dn) {
  return "dn: " + dn + "\nobjectClass: organizationalUnit\n\n";
}

// SetUp calls this before each test, but the entries may be added only once, since a directory
// refuses a DN that already exists. The flag is set after add_ldif, so an exception there leaves
// it false.
void add_my_entries() {
  static bool added = false;
  if (added) return;
  const SlapdServer &ds = SlapdServer::shared();
  // Parents come before their children, because a directory rejects an entry whose parent is
  // missing. ou=none stays empty on purpose, and ou=twins holds two entries with the same uid.
  // PEOPLE_ME lies outside ou=whoami, where only the referral test looks for it.
  ds.add_ldif(unit("ou=whoami,dc=example,dc=com") + unit("ou=one,ou=whoami,dc=example,dc=com") +
              person("cn=me,ou=one,ou=whoami,dc=example,dc=com", {"MYSELF"}) +
              unit("ou=none,ou=whoami,dc=example,dc=com") +
              unit("ou=twins,ou=whoami,dc=example,dc=com") +
              person("cn=me1,ou=twins,ou=whoami,dc=example,dc=com", {"T1"}) +
              person("cn=me2,ou=twins,ou=whoami,dc=example,dc=com", {"T2"}) +
              unit("ou=noauthid,ou=whoami,dc=example,dc=com") +
              person("cn=me,ou=noauthid,ou=whoami,dc=example,dc=com", {}) +
              unit("ou=twoauthids,ou=whoami,dc=example,dc=com") +
              person("cn=me,ou=twoauthids,ou=whoami,dc=example,dc=com", {"TWO_A", "TWO_B"}) +
              unit("ou=long255,ou=whoami,dc=example,dc=com") +
              person("cn=me,ou=long255,ou=whoami,dc=example,dc=com", {std::string(255, 'A')}) +
              unit("ou=long256,ou=whoami,dc=example,dc=com") +
              person("cn=me,ou=long256,ou=whoami,dc=example,dc=com", {std::string(256, 'A')}) +
              person("cn=whoami-me,ou=people,dc=example,dc=com", {"PEOPLE_ME"}));
  added = true;
}

std::string base_of(const std::string &name) { return "ou=" + name + ",ou=whoami,dc=example,dc=com"; }

// USER_BASEDN appears both in the added text and in the list of names, so that the base given here
// is the one in force.
std::string config(const std::string &base, const std::string &extra = "",
                   const std::string &host_port = SlapdServer::shared().host_port()) {
  return plugin_e2e::config_for(host_port, "USER_BASEDN=" + base + "\n" + extra, {"USER_BASEDN"});
}

// Builds the complete message, because the tests compare it exactly. The same text is expected in
// the caller's message and in the log, so a change to the module's wording has to be made here
// too.
std::string not_determined(const std::string &reason, const std::string &base) {
  return "LDAP WhoAmI: can't determine LDAP user associated with\nOS user '" + me() + "': " +
         reason +
         "\nUserid attribute='uid'  AuthID attribute='kvoAuthID'\n"
         "user objectClass='inetOrgPerson'  user base DN='" +
         base + "'";
}

class WhoAmITest : public ::testing::Test {
 protected:
  void SetUp() override { add_my_entries(); }
  static PluginHost &host() { return PluginHost::instance(); }

  // The host is shared by all tests in the process, so each run loads its own configuration first.
  // A failed init() is recorded and whoami() is called all the same, so the caller's own checks
  // report as well.
  WhoAmI run(const std::string &config_text) {
    plugin_e2e::Outcome init = host().init(config_text);
    EXPECT_EQ(init.rc, 0) << init.message.value_or("");
    return host().whoami();
  }
};

struct Case {
  const char *name;
  std::string base;
  int32_t rc;
  std::string authid;  // on success
  std::string reason;  // on failure
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the case's name rather than a dump of its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The codes separate two kinds of failure. -21 means that no entry matched, and a base that does
// not exist counts the same as an empty one. -2 means that something matched but gave no single
// AuthID: two entries, an entry without the attribute, or an entry with two values. 255 bytes is
// the longest AuthID accepted; AuthIdTooLong tries 256.
const Case kCases[] = {
    {"Found", base_of("one"), 0, "MYSELF", ""},
    {"AuthIdOf255Bytes", base_of("long255"), 0, std::string(255, 'A'), ""},
    {"NotFound", base_of("none"), -21, "", "user not found in LDAP."},
    {"BaseDoesNotExist", "ou=missing,dc=example,dc=com", -21, "", "user not found in LDAP."},
    {"TwoEntries", base_of("twins"), -2, "", "more than one AuthID found for user."},
    {"NoAuthId", base_of("noauthid"), -2, "", "no AuthID found for user."},
    {"TwoAuthIds", base_of("twoauthids"), -2, "", "more than one AuthID found for user."},
};

class WhoAmICaseTest : public WhoAmITest, public ::testing::WithParamInterface<Case> {};

TEST_P(WhoAmICaseTest, Answers) {
  const Case &c = GetParam();
  WhoAmI r = run(config(c.base));
  EXPECT_EQ(r.rc, c.rc) << r.message.value_or("");
  EXPECT_EQ(r.userid, me());
  // The two lengths are counted differently. userid_len is one more than the name's length, while
  // authid_len is the exact length: a user "bob" gives 4, and "MYSELF" gives 6. The user id is
  // filled in on failure too.
  EXPECT_EQ(r.userid_len, static_cast<int32_t>(me().size() + 1));
  EXPECT_EQ(r.authid, c.authid);
  EXPECT_EQ(r.authid_len, static_cast<int32_t>(c.authid.size()));
  std::vector<plugin_e2e::LogLine> log = host().log();
  if (c.rc == 0) {
    EXPECT_FALSE(r.message.has_value());
    // Without DEBUG, a successful lookup must leave the log empty.
    EXPECT_TRUE(log.empty());
    return;
  }
  std::string expected = not_determined(c.reason, c.base);
  // The message is optional, and an empty optional never equals a string, so a missing message
  // fails here as well.
  EXPECT_EQ(r.message, expected);
  // Failures are logged at level 2 even without DEBUG.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, 2);
  EXPECT_EQ(log[0].text, expected);
}

INSTANTIATE_TEST_SUITE_P(Directory, WhoAmICaseTest, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(WhoAmITest, AuthIdTooLong) {
  WhoAmI r = run(config(base_of("long256")));
  EXPECT_EQ(r.rc, -2);
  // This failure has a message of its own, with the byte count and the whole value. The AuthID is
  // returned empty, not cut to 255 bytes.
  EXPECT_EQ(r.message, "LDAP WhoAmI: AuthID too long for user " + me() + ": (256 bytes): " +
                           std::string(256, 'A'));
  EXPECT_EQ(r.authid, "");
  EXPECT_EQ(r.authid_len, 0);
}

TEST_F(WhoAmITest, DebugShowsWhatWasFoundTwice) {
  std::string filter = "(&(objectClass=inetOrgPerson)(uid=" + me() + "))";
  WhoAmI r = run(config(base_of("twins"), "DEBUG=true\n"));
  EXPECT_EQ(r.rc, -2);
  std::vector<plugin_e2e::LogLine> log = host().log();
  // DEBUG adds a line ahead of the usual failure line. The exact count also relies on the log
  // starting afresh for each run, since the host is shared.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 3);
  // Scope 2 is LDAP's subtree scope, so entries at any depth below the base are found.
  EXPECT_EQ(log[0].text, "kvoldapFindAttrib: found 2 results (scope=2)\nfilter=" + filter);
  EXPECT_EQ(log[1].level, 2);

  r = run(config(base_of("twoauthids"), "DEBUG=true\n"));
  log = host().log();
  ASSERT_EQ(log.size(), 2u);
  // The comparison is exact, so the spelling here must follow the module's text letter for letter.
  EXPECT_EQ(log[0].text,
            "kvoldapFindAttrib: found 2 values for attribyte 'kvoAuthID'\nfilter=" + filter);
}

TEST_F(WhoAmITest, AnonymousSearch) {
  // With SEARCH_DN and SEARCH_PW both left out there is no identity to bind with, so the search
  // itself runs anonymously.
  WhoAmI r = run(plugin_e2e::config_for(SlapdServer::shared().host_port(),
                                        "USER_BASEDN=" + base_of("one") + "\n",
                                        {"USER_BASEDN", "SEARCH_DN", "SEARCH_PW"}));
  EXPECT_EQ(r.rc, 0) << r.message.value_or("");
  EXPECT_EQ(r.authid, "MYSELF");
}

TEST_F(WhoAmITest, WrongSearchPassword) {
  WhoAmI r = run(plugin_e2e::config_for(SlapdServer::shared().host_port(),
                                        "USER_BASEDN=" + base_of("one") + "\nSEARCH_PW=not-it\n",
                                        {"USER_BASEDN", "SEARCH_PW"}));
  // The bind fails before any search takes place, so the message is the bind's own and not the
  // not_determined text.
  EXPECT_EQ(r.rc, -16);
  std::string expected =
      "InitLDAP: bind failed rc=49 (Invalid credentials)\n"
      "SearchDN='cn=search,ou=services,dc=example,dc=com'";
  EXPECT_EQ(r.message, expected);
  std::vector<plugin_e2e::LogLine> log = host().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, 2);
  EXPECT_EQ(log[0].text, expected);
}

TEST_F(WhoAmITest, DirectoryFailureWithoutSearchIdentity) {
  // Nothing is expected to listen on port 1. Without a search identity there is no bind to fail
  // first, so the error surfaces in the search and gives -1, where a failed bind gives -16.
  WhoAmI r = run(plugin_e2e::config_for("127.0.0.1:1", "USER_BASEDN=" + base_of("one") + "\n",
                                        {"USER_BASEDN", "SEARCH_DN", "SEARCH_PW"}));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, not_determined("LDAP error while searching for AuthID.", base_of("one")));
  std::vector<plugin_e2e::LogLine> log = host().log();
  ASSERT_EQ(log.size(), 3u);
  for (const plugin_e2e::LogLine &line : log) EXPECT_EQ(line.level, 2);
  // rfind with position 0 matches only at the start of the text. The prefix stops before the
  // number, so the test does not depend on which LDAP code the failed connection produces.
  EXPECT_EQ(log[0].text.rfind("kvoldapFindAttrib:\nldap_search_s failed rc=", 0), 0u) << log[0].text;
  EXPECT_NE(log[0].text.find("\nfilter=(&(objectClass=inetOrgPerson)(uid=" + me() + "))"),
            std::string::npos);
  EXPECT_EQ(log[1].text.rfind("kvoldapFindAttrib: unexpected LDAP rc=", 0), 0u) << log[1].text;
}

TEST_F(WhoAmITest, ReferralNotFollowed) {
  std::string base = "ou=elsewhere,ou=referrals,dc=example,dc=com";
  WhoAmI r = run(config(base, "FOLLOW_REFERRALS=false\n"));
  // A referral that is not followed ends like a user who was not found. Only the level 4 log line,
  // written even without DEBUG, tells the two apart.
  EXPECT_EQ(r.rc, -21);
  std::vector<plugin_e2e::LogLine> log = host().log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 4);
  EXPECT_EQ(log[0].text, "kvoldapFindAttrib:\nldap_search_s chased referral rc=10 (Referral returned)\n"
                         "filter=(&(objectClass=inetOrgPerson)(uid=" + me() + "))\n"
                         "referrals=ldap://127.0.0.1:" + std::to_string(SlapdServer::shared().port()) +
                         "/ou=people,dc=example,dc=com??sub");
  EXPECT_EQ(log[1].text, not_determined("user not found in LDAP.", base));
}

TEST_F(WhoAmITest, ReferralFollowedWithTheSearchIdentity) {
#if !DZ_LIBRARY_CHASES_REFERRALS
  // GTEST_SKIP returns from the test body, so the lines below still compile but do not run in such
  // a build.
  GTEST_SKIP() << "the library's referral chasing is not in the tree yet";
#endif
  // The referral leads back to ou=people of the same server.
  WhoAmI r = run(config("ou=elsewhere,ou=referrals,dc=example,dc=com"));
  EXPECT_EQ(r.rc, 0) << r.message.value_or("");
  // PEOPLE_ME exists only under ou=people, so this answer proves that the search went through the
  // referral.
  EXPECT_EQ(r.authid, "PEOPLE_ME");
}

}  // namespace
