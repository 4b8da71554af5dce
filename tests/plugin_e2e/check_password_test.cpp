// The password check as a host sees it, through the module loaded with
// dlopen, against a real slapd with the standard test data.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_users.h"
#include "plugin_host.h"
#include "slapd_fixture.h"

namespace {

using dz::test::SlapdServer;
using plugin_e2e::Check;
using plugin_e2e::CheckArgs;
using plugin_e2e::PluginHost;
namespace users = dz::test::users;

// The bit that asks for a token. It is tested as a bit, not as a whole value: flags 3 yield no
// token with a good password, while flags 7 yield one.
constexpr uint32_t kWantToken = 4;

// All tests share the one PluginHost instance, so a configuration outlives the test that set it.
// SetUp therefore loads the standard one before each test, and a test that needs another calls
// init again in its body.
class CheckPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { init(plugin_e2e::config_for(SlapdServer::shared().host_port())); }

  // The ASSERT leaves only this function, not the test that called it. From SetUp a failure still
  // skips the test body; from a test body the test carries on after the call.
  void init(const std::string &config) {
    plugin_e2e::Outcome r = host().init(config);
    ASSERT_EQ(r.rc, 0) << r.message.value_or("");
  }
  static PluginHost &host() { return PluginHost::instance(); }
};

// One row of the table: what goes into the check and all that must come out of it. The message is
// compared as a whole, so a row must give its full text, line breaks included.
struct Case {
  const char *name;
  CheckArgs args;
  int32_t rc;
  std::optional<std::string> message;  // nullopt: none handed back
  std::string token_dn;                // empty: no token expected
  std::string token_authid;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure; without
// it the parameter would be shown as a dump of its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The full message for a search without a match. It quotes the user ID as the caller gave it, not
// the escaped form used in the filter.
std::string no_results(const std::string &user) {
  return "kvoldapGetUserDN:\nLDAP search for user '" + user + "' returned no results";
}

// Must stay above kCases: objects with dynamic initialization in one source file are set up in
// order of definition, and the rows copy this string.
const std::string kAliceDn = users::alice.dn;

// The rows with an empty password spell out the flag rule. Bit 1 must be set to accept it, so
// flags 0, 2, 4 and 6 give -10 and flags 1 and 3 give 0. When bit 4 also asks for a token, bit 2
// is needed as well: 5 gives -10, and 7 gives 0 with a token. The user is looked up even then, as
// the unknown user with flags 1 gets -2. Length limits come in pairs: 255 bytes pass, and 256 give
// -2 for an AuthID but -10 for a password.
const Case kCases[] = {
    // The plain form, with and without a token.
    {"GoodPassword", {"alice", "alice-pw-1"}, 0, std::nullopt, "", ""},
    {"GoodPasswordWithToken", {"alice", "alice-pw-1", kWantToken}, 0, std::nullopt, kAliceDn, "ALICE"},
    {"TokenNeedsFlag4", {"bob", "bob-pw-2", 3}, 0, std::nullopt, "", ""},
    {"WrongPassword", {"alice", "bob-pw-2", kWantToken}, -10, std::nullopt, "", ""},
    {"EntryWithoutPassword", {"nopassword", "anything"}, -10, std::nullopt, "", ""},
    {"UnknownUser", {"nobody", "x"}, -2, no_results("nobody"), "", ""},
    {"TwoEntries", {"twin", users::kEdgePassword}, -2,
     "kvoldapGetUserDN:\nsearch for user 'twin' returned multiple (2) entries", "", ""},
    // AuthID rules apply only when the token is wanted.
    {"NoAuthIdNotWanted", {"noauthid", users::kEdgePassword}, 0, std::nullopt, "", ""},
    {"NoAuthId", {"noauthid", users::kEdgePassword, kWantToken}, -2,
     "kvoldapGetUserDN: no AuthID values found for user 'noauthid'", "", ""},
    // Refused before the password is bound: a wrong one changes nothing.
    {"TwoAuthIds", {"twoauthids", "wrong", kWantToken}, -2,
     "kvoldapGetUserDN: too many AuthID values found for user 'twoauthids'", "", ""},
    {"AuthIdOf255Bytes", {"authid255", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::authid_255.dn, users::long_authid(255)},
    {"AuthIdOf256Bytes", {"authid256", users::kEdgePassword, kWantToken}, -2,
     "kvoldapGetUserDN: authID too long (256 bytes)\nuser='authid256'\nauthID='" +
         users::long_authid(256) + "'",
     "", ""},
    {"Utf8Dn", {"juergen", users::kEdgePassword, kWantToken}, 0, std::nullopt, users::juergen.dn,
     "JUERGEN"},
    {"DnTooLong", {"longdn", users::kEdgePassword}, -1,
     "kvoldapGetUserDN:\nDN for user 'longdn' is too long (1063 bytes):\n" + users::long_dn_text(),
     "", ""},
    // The three forms of user ID.
    {"DnForm", {users::bob.dn, "bob-pw-2", kWantToken}, 0, std::nullopt, users::bob.dn, "BOB"},
    {"DnFormWrongPassword", {users::bob.dn, "alice-pw-1"}, -10, std::nullopt, "", ""},
    {"DnFormNoSuchEntry", {"uid=ghost,ou=people,dc=example,dc=com", "x"}, -2,
     "kvoldapGetUserDN:\nLDAP search failed with ldap rc=32 (No such object)\n"
     "user='uid=ghost,ou=people,dc=example,dc=com'",
     "", ""},
    {"FilterForm", {"mail=alice@example.com", "alice-pw-1", kWantToken}, 0, std::nullopt, kAliceDn,
     "ALICE"},
    {"FilterFormWithBlank", {"cn=Twin One", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::twin_one.dn, "TWIN1"},
    {"FilterFormNumericOid", {"0.9.2342.19200300.100.1.1=bob", "bob-pw-2", kWantToken}, 0,
     std::nullopt, users::bob.dn, "BOB"},
    // "a" is no attribute of the entry; the retry finds uid "a=b".
    {"FilterFormRetry", {"a=b", users::kEdgePassword, kWantToken}, 0, std::nullopt, users::equals.dn,
     "EQUALS"},
    // Two '=' without a ',' make a filter item, not a DN.
    {"TwoEqualsNoComma", {"uid=a=b", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::equals.dn, "EQUALS"},
    // Filter characters in a plain user ID match only themselves.
    {"StarMatchesLiterally", {"star*", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::star.dn, "STAR"},
    {"StarAloneMatchesNobody", {"*", "x"}, -2, no_results("*"), "", ""},
    {"OpenParen", {"open(paren", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::open_paren.dn, "OPEN_PAREN"},
    {"CloseParen", {"close)paren", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::close_paren.dn, "CLOSE_PAREN"},
    {"BothParens", {"p(1)", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::both_parens.dn, "BOTH_PARENS"},
    {"Backslash", {"back\\slash", users::kEdgePassword, kWantToken}, 0, std::nullopt,
     users::backslash.dn, "BACKSLASH"},
    // User IDs crafted to change the filter find nothing and bind nothing.
    {"InjectedItem", {"uid=x)(uid=*", "alice-pw-1"}, -2, no_results("uid=x)(uid=*"), "", ""},
    {"InjectedOr", {"uid=alice)(|(uid=*", "alice-pw-1"}, -2, no_results("uid=alice)(|(uid=*"), "",
     ""},
    {"InjectedWildcardValue", {"uid=*", "alice-pw-1"}, -2, no_results("uid=*"), "", ""},
    {"BadAttributePart", {"(uid=alice", "alice-pw-1"}, -2, no_results("(uid=alice"), "", ""},
    {"NotAnEqualityItem", {"uid>=a", "alice-pw-1"}, -2, no_results("uid>=a"), "", ""},
    // Lengths: the limits pass, and what passes reaches the directory.
    {"UserIdOf255Bytes", {std::string(255, 'u'), "x"}, -2, no_results(std::string(255, 'u')), "", ""},
    {"PasswordOf255Bytes", {"longpw", users::long_password_text(), kWantToken}, 0, std::nullopt,
     users::long_password.dn, "LONGPW"},
    {"PasswordOf256Bytes", {"longpw", users::long_password_text() + "P"}, -10,
     "LDAP CheckPassword:\nbad password length (256) for user 'longpw'", "", ""},
    // A new password is refused before anything else; an empty one is none.
    {"NewPassword", {"alice", "alice-pw-1", 0, true, "n"}, -12, "Change password not supported", "", ""},
    {"EmptyNewPassword", {"alice", "alice-pw-1", 0, true, ""}, 0, std::nullopt, "", ""},
    // An empty password is never bound; the flags decide.
    {"EmptyPasswordFlags0", {"alice", ""}, -10, std::nullopt, "", ""},
    {"EmptyPasswordFlags1", {"alice", "", 1}, 0, std::nullopt, "", ""},
    {"EmptyPasswordFlags2", {"alice", "", 2}, -10, std::nullopt, "", ""},
    {"EmptyPasswordFlags3", {"alice", "", 3}, 0, std::nullopt, "", ""},
    {"EmptyPasswordFlags4", {"alice", "", 4}, -10, std::nullopt, "", ""},
    {"EmptyPasswordFlags5", {"alice", "", 5}, -10, std::nullopt, "", ""},
    {"EmptyPasswordFlags6", {"alice", "", 6}, -10, std::nullopt, "", ""},
    {"EmptyPasswordFlags7", {"alice", "", 7}, 0, std::nullopt, kAliceDn, "ALICE"},
    {"EmptyPasswordUnknownUser", {"nobody", "", 1}, -2, no_results("nobody"), "", ""},
};

// CheckPasswordTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CheckCaseTest : public CheckPasswordTest, public ::testing::WithParamInterface<Case> {};

// Runs one row under the standard configuration set by SetUp and compares the code, message, token
// and log.
TEST_P(CheckCaseTest, Answers) {
  const Case &c = GetParam();
  Check r = host().check(c.args);
  EXPECT_EQ(r.rc, c.rc) << r.message.value_or("(no message)");
  // Both sides are optional, so a row with nullopt fails if the module hands back a message, even
  // an empty one.
  EXPECT_EQ(r.message, c.message);
  // An empty token_dn also demands that no token came back, so a token handed out on a refused or
  // tokenless check fails the row.
  if (c.token_dn.empty()) {
    EXPECT_FALSE(r.token.has_value());
  } else {
    // Fatal, because the lines below dereference the token.
    ASSERT_TRUE(r.token.has_value());
    EXPECT_EQ(r.token->eyecatcher, "KVO-LDAP-PLUGIN");
    EXPECT_TRUE(r.token->eyecatcher_terminated);
    EXPECT_TRUE(r.token->has_session);
    EXPECT_EQ(r.token->user_dn, c.token_dn);
    EXPECT_EQ(r.token->authid, c.token_authid);
    // The stored length leaves out any terminator: 5 for ALICE, and 255 for the longest AuthID in
    // the table.
    EXPECT_EQ(r.token->authid_len, c.token_authid.size());
  }
  // Without DEBUG the password check logs nothing.
  EXPECT_TRUE(host().log().empty());
}

// The row name becomes part of the test name, as in Directory/CheckCaseTest.Answers/GoodPassword.
// GoogleTest accepts only unique names here, so a new row needs one of its own, made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Directory, CheckCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

// Calls the function table directly, so that the raw token stays in the test's hands and sockets
// can be counted both while it lives and after it is freed.
TEST_F(CheckPasswordTest, TokenKeepsTheSearchSessionUntilFreed) {
  // A baseline rather than an expected total: the process may hold other sockets that have nothing
  // to do with this check.
  int before = plugin_e2e::open_sockets();
  void *token = nullptr;
  char *message = nullptr;
  int32_t length = 0;
  // Lengths are passed separately and must match the text: 5 for carol, 10 for carol-pw-3.
  // Changing either string means changing its number.
  ASSERT_EQ(host().table().check_password("carol", 5, 0, nullptr, 0, "carol-pw-3", 10, nullptr, 0,
                                          nullptr, 0, kWantToken, &token, &message, &length),
            0);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(message, nullptr);
  // The user's session is closed; the search session lives in the token.
  EXPECT_EQ(plugin_e2e::open_sockets(), before + 1);
  // The token has to be read before free_token below; afterwards the pointer must not be used.
  EXPECT_EQ(plugin_e2e::view_token(token).user_dn, users::carol.dn);
  EXPECT_EQ(host().table().free_token(token, &message, &length), 0);
  EXPECT_EQ(plugin_e2e::open_sockets(), before);
  // Without a token nothing stays open.
  EXPECT_EQ(host().check({"carol", "carol-pw-3", kWantToken, false}).rc, 0);
  // The token flag is set here, but the password is refused after the search has run, so the count
  // below also covers the session of a failed check.
  EXPECT_EQ(host().check({"carol", "wrong", kWantToken}).rc, -10);
  EXPECT_EQ(plugin_e2e::open_sockets(), before);
}

// The last argument of config_for names the settings to leave out of the standard configuration.
// With no search identity the lookup runs anonymously, and the token still has to carry a session.
TEST_F(CheckPasswordTest, AnonymousSearchWithoutSearchDn) {
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(), "", {"SEARCH_DN", "SEARCH_PW"}));
  Check r = host().check({"dana", "dana-pw-4", kWantToken});
  EXPECT_EQ(r.rc, 0) << r.message.value_or("");
  ASSERT_TRUE(r.token.has_value());
  EXPECT_TRUE(r.token->has_session);
  EXPECT_EQ(r.token->authid, "DANA");
  // The user's own password is still checked: an anonymous search does not make the bind
  // anonymous.
  EXPECT_EQ(host().check({"dana", "wrong"}).rc, -10);
}

// The standard SEARCH_PW is left out and a wrong one put in its place. Alice's password is right,
// so the failure can come only from the search identity.
TEST_F(CheckPasswordTest, WrongSearchPassword) {
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(), "SEARCH_PW=not-it\n",
                              {"SEARCH_PW"}));
  Check r = host().check({"alice", "alice-pw-1"});
  // The directory answers 49 to a wrong user password too, but here it was the search bind that
  // failed, which is reported as -16 and not as -10. The message names the search DN and not the
  // user.
  EXPECT_EQ(r.rc, -16);
  EXPECT_EQ(r.message, "InitLDAP: bind failed rc=49 (Invalid credentials)\n"
                       "SearchDN='cn=search,ou=services,dc=example,dc=com'");
}

TEST_F(CheckPasswordTest, ServerNotReachable) {
  // Nothing listens on port 1 of the loopback address.
  init(plugin_e2e::config_for("127.0.0.1:1"));
  Check r = host().check({"alice", "alice-pw-1"});
  EXPECT_EQ(r.rc, -16);
  // Fatal, because the message is dereferenced below.
  ASSERT_TRUE(r.message.has_value());
  // The message as it always was, then the line that says what was tried.
  EXPECT_EQ(*r.message, "InitLDAP: bind failed rc=81 (Can't contact LDAP server)\n"
                        "SearchDN='cn=search,ou=services,dc=example,dc=com'\n"
                        "tried 127.0.0.1:1 (connection refused)");
}

// Servers are separated by a blank and the dead one comes first, so both checks succeed in
// reaching a directory only if the module moves on to the second. The -10 for a wrong password
// shows that a server really judged it; with none reachable the answer would be -16.
TEST_F(CheckPasswordTest, SecondServerOfTheListAnswers) {
  init(plugin_e2e::config_for("127.0.0.1:1 " + SlapdServer::shared().host_port()));
  EXPECT_EQ(host().check({"alice", "alice-pw-1"}).rc, 0);
  EXPECT_EQ(host().check({"alice", "wrong"}).rc, -10);
}

// The user ID a=b* is first read as attribute a with value b*. That search finds nothing, so the
// whole text is tried again as a uid. In both filters '*' becomes \2a, its hexadecimal code, while
// '=' needs no escape. With DEBUG on, the message handed to the caller is logged as the third
// line.
TEST_F(CheckPasswordTest, DebugLogsTheSearchesAndTheMessage) {
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(), "DEBUG=true\n"));
  Check r = host().check({"a=b*", "edge-pw-0"});
  EXPECT_EQ(r.rc, -2);
  std::vector<plugin_e2e::LogLine> log = host().log();
  // Fatal, since the lines below index the log; a shorter one would be read past its end.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].level, 3);
  // The value part is written as an assertion value: '*' cannot widen it.
  EXPECT_EQ(log[0].text,
            "kvoldapGetUserDN: searching (retried=0 scope=2) with\n"
            "base=ou=people,dc=example,dc=com\n"
            "filter=(&(objectClass=inetOrgPerson)(a=b\\2a))");
  EXPECT_EQ(log[1].level, 3);
  EXPECT_EQ(log[1].text,
            "kvoldapGetUserDN: searching (retried=1 scope=2) with\n"
            "base=ou=people,dc=example,dc=com\n"
            "filter=(&(objectClass=inetOrgPerson)(uid=a=b\\2a))");
  EXPECT_EQ(log[2].level, 3);
  EXPECT_EQ(log[2].text, no_results("a=b*"));
}

// A user ID that is a DN is read directly: scope 0 is a base search on that very entry, in
// contrast to scope 2, the subtree search used for the other forms. The filter is left with the
// object class alone, as the DN already names the user. A successful check adds no message, hence
// a single line.
TEST_F(CheckPasswordTest, DebugLogsTheDnFormAsABaseSearch) {
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(), "DEBUG=true\n"));
  EXPECT_EQ(host().check({users::bob.dn, "bob-pw-2"}).rc, 0);
  std::vector<plugin_e2e::LogLine> log = host().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "kvoldapGetUserDN: searching (retried=0 scope=0) with\nbase=" +
                             std::string(users::bob.dn) + "\nfilter=(objectClass=inetOrgPerson)");
}

// The item is never searched: the plain search is the only one, so it is
// the first, and its failure is the one reported.
TEST_F(CheckPasswordTest, InvalidAttributeIsNeverSearched) {
  // The part before '=' is uid)(x, which cannot be an attribute name, so the whole text is
  // searched as a uid straight away, with ')' written as \29 and '(' as \28. The counter shows
  // retried=0 because no search came before it.
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(), "DEBUG=true\n"));
  EXPECT_EQ(host().check({"uid)(x=alice", "alice-pw-1"}).rc, -2);
  std::vector<plugin_e2e::LogLine> log = host().log();
  // One search and its message; a search for the rejected item would add a third line.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text,
            "kvoldapGetUserDN: searching (retried=0 scope=2) with\n"
            "base=ou=people,dc=example,dc=com\n"
            "filter=(&(objectClass=inetOrgPerson)(uid=uid\\29\\28x=alice))");
  EXPECT_EQ(log[1].text, no_results("uid)(x=alice"));

  // With a base that does not exist, the plain search itself fails with rc 32, and that error must
  // reach the caller rather than the text about no results.
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(),
                              "DEBUG=true\nUSER_BASEDN=ou=absent,dc=example,dc=com\n", {"USER_BASEDN"}));
  Check r = host().check({"uid)(x=alice", "alice-pw-1"});
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(r.message.value_or(""),
            "kvoldapGetUserDN:\nLDAP search failed with ldap rc=32 (No such object)\nuser='uid)(x=alice'");
}

// Sends one recognizable password down several paths and looks for it in every log line, with
// DEBUG on so that there is something to look through.
TEST_F(CheckPasswordTest, PasswordsNeverReachTheLog) {
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(), "DEBUG=true\n"));
  const std::string password = "Pw-That-Must-Not-Show-1";
  // Four different ends: a password that is wrong for alice, an unknown user, a user ID with two
  // entries, and a refused password change.
  for (const CheckArgs &a : {CheckArgs{"alice", password}, CheckArgs{"nobody", password},
                             CheckArgs{"twin", password}, CheckArgs{"alice", password, 0, true, "n"}})
    host().check(a);
  for (const plugin_e2e::LogLine &line : host().log())
    EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
  // Now the same text is the search password as well. The failed search bind produces a message
  // about that identity, so the message is looked through along with the log.
  init(plugin_e2e::config_for(SlapdServer::shared().host_port(), "DEBUG=true\nSEARCH_PW=" + password + "\n",
                              {"SEARCH_PW"}));
  Check r = host().check({"alice", password});
  EXPECT_EQ(r.rc, -16);
  EXPECT_EQ(r.message.value_or("").find(password), std::string::npos);
  for (const plugin_e2e::LogLine &line : host().log())
    EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
}

// A user whose entry lives on a second server: the first refers its branch
// there. Found and checked there with FOLLOW_REFERRALS true; not found
// with false.
class FarUserTest : public CheckPasswordTest {
 protected:
  // Both servers are members, so they are running before the constructor body adds any data. The
  // body needs that: the referral contains the far server's URI.
  struct Pair {
    SlapdServer near_server{dz::test::SlapdOptions{}};
    SlapdServer far_server{dz::test::SlapdOptions{}};
    Pair() {
      // The branch has the same DN on both servers. On the far one it is a real unit holding the
      // user; on the near one it is only a pointer.
      const std::string branch = "ou=far,ou=people,dc=example,dc=com";
      far_server.add_ldif("dn: " + branch + "\nobjectClass: organizationalUnit\nou: far\n\n"
                          "dn: uid=faruser," + branch + "\nobjectClass: inetOrgPerson\nobjectClass: kvoUser\n"
                          "uid: faruser\ncn: Far User\nsn: User\nkvoAuthID: FARUSER\nuserPassword: far-pw-9\n");
      // The referral class alone does not allow the ou attribute that names the entry;
      // extensibleObject does. The ref value is an LDAP URL, the server's URI followed by the DN
      // to continue from.
      near_server.add_ldif("dn: " + branch + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: far\n"
                           "ref: " + far_server.uri() + "/" + branch + "\n");
    }
  };
  // Built on first use and shared by the tests of this class, so the two servers start once for
  // each process that needs them.
  static Pair &pair() {
    static Pair *p = new Pair();  // stopped by the process's end
    return *p;
  }
  // Replaces the configuration from SetUp. Only the near server is named in it, so the far one can
  // be reached through the referral alone.
  void use(bool follow) {
    init(plugin_e2e::config_for(pair().near_server.host_port(),
                                follow ? "FOLLOW_REFERRALS=true\n" : "FOLLOW_REFERRALS=false\n"));
  }
};

// The user entry and its password exist only on the far server, so a result of 0 needs both the
// search and the bind to arrive there.
TEST_F(FarUserTest, FoundAndCheckedOnTheSecondServerWhenFollowing) {
  use(true);
  Check r = host().check({"faruser", "far-pw-9", kWantToken});
  EXPECT_EQ(r.rc, 0) << r.message.value_or("");
  ASSERT_TRUE(r.token.has_value());
  EXPECT_EQ(r.token->user_dn, "uid=faruser,ou=far,ou=people,dc=example,dc=com");
  EXPECT_EQ(r.token->authid, "FARUSER");
  // Shows that the far server judged the password: merely finding the entry is not enough for
  // success.
  EXPECT_EQ(host().check({"faruser", "wrong"}).rc, -10);
  // Users of the first server are not disturbed.
  EXPECT_EQ(host().check({"alice", "alice-pw-1"}).rc, 0);
}

// An unfollowed referral is no error of its own: the user simply counts as not found, with -2 and
// the usual message.
TEST_F(FarUserTest, NotFoundWithoutFollowing) {
  use(false);
  Check r = host().check({"faruser", "far-pw-9"});
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(r.message.value_or(""), no_results("faruser"));
  // The referral lies in the same tree as alice, and leaving it unfollowed must not spoil lookups
  // of the near server's own users.
  EXPECT_EQ(host().check({"alice", "alice-pw-1"}).rc, 0);
}

}  // namespace
