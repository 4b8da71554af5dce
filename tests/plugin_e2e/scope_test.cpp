// Where a password check may look a user up: a DN-form user ID only at or
// below USER_BASEDN, and never a filter item that asserts a password. The
// server lets the search identity read passwords, so a password filter
// would find its user if the plug-in sent it.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_host.h"
#include "slapd_fixture.h"
#include "test_tempdir.h"

namespace {

using dz::test::SlapdServer;
using plugin_e2e::Check;
using plugin_e2e::PluginHost;

// Most cases use this subtree as USER_BASEDN, and kEntries puts users both inside and outside it.
constexpr const char *kBase = "ou=users,dc=example,dc=com";

// Parents come before their children, as an LDAP add needs the parent to exist. The users outside
// the base sit close to it on purpose: lookalike has an ou=users in its DN but under ou=other, and
// the DN of suffix ends in the same characters "users,dc=example,dc=com" though its unit is
// xusers. The raw string keeps the backslashes of the comma\,plus\+ DN, while the uid value itself
// is unescaped.
const char *const kEntries = R"(dn: ou=users,dc=example,dc=com
objectClass: organizationalUnit
ou: users

dn: uid=inside,ou=users,dc=example,dc=com
objectClass: inetOrgPerson
objectClass: kvoUser
uid: inside
cn: Inside
sn: Inside
kvoAuthID: INSIDE
userPassword: inside-pw

dn: ou=Sub Unit,ou=users,dc=example,dc=com
objectClass: organizationalUnit
ou: Sub Unit

dn: uid=deep,ou=Sub Unit,ou=users,dc=example,dc=com
objectClass: inetOrgPerson
uid: deep
cn: Deep
sn: Deep
userPassword: deep-pw

dn: uid=comma\,plus\+,ou=users,dc=example,dc=com
objectClass: inetOrgPerson
uid: comma,plus+
cn: Comma
sn: Comma
userPassword: comma-pw

dn: uid=pwuser,ou=users,dc=example,dc=com
objectClass: inetOrgPerson
uid: pwuser
cn: Password User
sn: User
userPassword: t1

dn: ou=other,dc=example,dc=com
objectClass: organizationalUnit
ou: other

dn: uid=twin,ou=other,dc=example,dc=com
objectClass: inetOrgPerson
uid: twin
cn: Twin
sn: Twin
userPassword: twin-pw

dn: ou=users,ou=other,dc=example,dc=com
objectClass: organizationalUnit
ou: users

dn: uid=lookalike,ou=users,ou=other,dc=example,dc=com
objectClass: inetOrgPerson
uid: lookalike
cn: Lookalike
sn: Lookalike
userPassword: lookalike-pw

dn: ou=xusers,dc=example,dc=com
objectClass: organizationalUnit
ou: xusers

dn: uid=suffix,ou=xusers,dc=example,dc=com
objectClass: inetOrgPerson
uid: suffix
cn: Suffix
sn: Suffix
userPassword: suffix-pw
)";

// The server starts on the first call and is then shared by the tests here, so none of them may
// change its entries.
SlapdServer &server() {
  static std::unique_ptr<SlapdServer> ds = [] {
    dz::test::SlapdOptions o;
    o.ldif = {dz::test::kBaseLdif};
    // Read access includes search and compare, so a filter on userPassword matches for the search
    // identity. Everyone else gets auth, which is enough to bind with a password but not to search
    // for one.
    o.access_first = {
        "access to attrs=userPassword",
        "\tby dn.exact=\"cn=search,ou=services,dc=example,dc=com\" read",
        "\tby * auth",
    };
    auto s = std::make_unique<SlapdServer>(o);
    s->add_ldif(kEntries);
    return s;
  }();
  return *ds;
}

// The search identity's password in a 0600 file, for ldapsearch's -y.
std::string search_password_file() {
  static dz::test::TempDir dir("scope-test");
  std::filesystem::path file = dir.path() / "search.pw";
  if (!std::filesystem::exists(file)) {
    // No newline is written, because ldapsearch -y takes the whole content of the file as the
    // password.
    std::ofstream(file) << "search-pw-7";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  return file.string();
}

std::string config(const std::string &basedn) {
  return plugin_e2e::config_for(server().host_port(), "USER_BASEDN=" + basedn + "\nDEBUG=true\n",
                                {"USER_BASEDN"});
}

// The whole message is compared, so a refusal that differed in any character from the answer for
// an unknown user would fail. The caller passes the user ID as the plug-in shows it, masked where
// needed.
std::string no_results(const std::string &user) {
  return "kvoldapGetUserDN:\nLDAP search for user '" + user + "' returned no results";
}

// An empty log gives false, so an EXPECT_FALSE on this proves little alone; the tests pair it with
// a line that must be present.
bool logged(const std::vector<plugin_e2e::LogLine> &log, const std::string &part) {
  for (const auto &line : log)
    if (line.text.find(part) != std::string::npos) return true;
  return false;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ScopeCase {
  const char *name;
  std::string basedn;
  std::string userid;
  std::string password;
  bool found;
};

// GoogleTest finds this through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const ScopeCase &c, std::ostream *os) { *os << c.name; }

// Each refused case carries the user's correct password, so the refusal can only come from the DN.
// In HexEscapedBase, \75 is the hex code of "u", so the base equals ou=users once parsed.
// UnparsableDn has a part with no attribute name before its "=", and counts as outside the base.
const ScopeCase kScopeCases[] = {
    {"BelowBase", kBase, "uid=inside,ou=users,dc=example,dc=com", "inside-pw", true},
    {"InASubUnit", kBase, "uid=deep,ou=Sub Unit,ou=users,dc=example,dc=com", "deep-pw", true},
    {"BaseInOtherCase", "OU=Users,DC=Example,DC=COM", "uid=deep,ou=sub unit,ou=users,dc=example,dc=com",
     "deep-pw", true},
    {"SpacesAroundEquals", kBase, "uid = inside , ou = users , dc = example , dc = com", "inside-pw", true},
    {"EscapedCharacters", kBase, "uid=comma\\,plus\\+,ou=users,dc=example,dc=com", "comma-pw", true},
    {"HexEscapedBase", "ou=\\75sers,dc=example,dc=com", "uid=inside,ou=users,dc=example,dc=com", "inside-pw",
     true},
    {"AtTheBaseItself", "uid=inside,ou=users,dc=example,dc=com", "UID=Inside,OU=users,dc=example,dc=com",
     "inside-pw", true},
    {"EmptyBaseKeepsEverywhere", "", "uid=twin,ou=other,dc=example,dc=com", "twin-pw", true},
    {"TwinOutsideBase", kBase, "uid=twin,ou=other,dc=example,dc=com", "twin-pw", false},
    {"BaseAsAnInnerPart", kBase, "uid=lookalike,ou=users,ou=other,dc=example,dc=com", "lookalike-pw", false},
    {"BaseAsAStringSuffix", kBase, "uid=suffix,ou=xusers,dc=example,dc=com", "suffix-pw", false},
    {"AboveTheBase", "uid=inside,ou=users,dc=example,dc=com", "uid=deep,ou=Sub Unit,ou=users,dc=example,dc=com",
     "deep-pw", false},
    {"UnparsableDn", kBase, "uid=inside,ou=users,=dc=example,dc=com", "inside-pw", false},
};

class DnScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(DnScope, OnlyAtOrBelowTheBase) {
  const ScopeCase &c = GetParam();
  PluginHost &host = PluginHost::instance();
  // The host is one shared instance, so each case initialises it again with its own base.
  ASSERT_EQ(host.init(config(c.basedn)).rc, 0);
  Check r = host.check({c.userid, c.password});
  if (c.found) {
    EXPECT_EQ(r.rc, 0) << r.message.value_or("");
    return;
  }
  // Answered exactly as for a user who does not exist, and no DN search.
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(r.message, no_results(c.userid));
  auto log = host.log();
  EXPECT_TRUE(logged(log, "is not at or below USER_BASEDN")) << c.userid;
  // Scope 0 is LDAP's base scope, which reads just the named entry. This rules out that lookup,
  // not a search with another scope.
  EXPECT_FALSE(logged(log, "retried=0 scope=0"));
}

INSTANTIATE_TEST_SUITE_P(PasswordCheck, DnScope, ::testing::ValuesIn(kScopeCases),
                         [](const auto &p) { return std::string(p.param.name); });

struct PasswordAttrCase {
  const char *name;
  std::string userid;
};

void PrintTo(const PasswordAttrCase &c, std::ostream *os) { *os << c.name; }

const PasswordAttrCase kPasswordAttrCases[] = {
    {"Plain", "userPassword=t1"},
    {"UpperCase", "USERPASSWORD=t1"},
    {"WithOption", "userPassword;binary=t1"},
    {"ByOid", "2.5.4.35=t1"},
    {"AuthPassword", "authPassword=t1"},
    {"Samba", "sambaNTPassword=t1"},
};

class PasswordAttribute : public ::testing::TestWithParam<PasswordAttrCase> {};

TEST_P(PasswordAttribute, RefusedAsNotFound) {
  const PasswordAttrCase &c = GetParam();
  // The filter would find pwuser: the server lets the search identity
  // compare passwords.
  auto found = server().ldap_tool("ldapsearch", {"-LLL", "-D", "cn=search,ou=services,dc=example,dc=com", "-y",
                                                 search_password_file(), "-b", kBase, "(userPassword=t1)", "1.1"},
                                  false);
  // This must hold before the plug-in is tried: if the server did not match the filter, the
  // refusal below would prove nothing. Asking for "1.1" returns no attributes, so the DN is what
  // shows the match.
  ASSERT_NE(found.output.find("uid=pwuser"), std::string::npos) << found.output;

  PluginHost &host = PluginHost::instance();
  ASSERT_EQ(host.init(config(kBase)).rc, 0);
  // The password t1 is the right one for pwuser, so a filter that got through would end in a
  // successful check.
  Check r = host.check({c.userid, "t1"});
  EXPECT_EQ(r.rc, -2);
  std::string shown = c.userid.substr(0, c.userid.find('=') + 1) + "xx";
  EXPECT_EQ(r.message, no_results(shown));
  auto log = host.log();
  EXPECT_TRUE(logged(log, "asserts a value of the password attribute"));
  EXPECT_FALSE(logged(log, "searching (retried="));  // nothing searched, nothing bound
  for (const auto &line : log) EXPECT_EQ(line.text.find("=t1"), std::string::npos) << line.text;
}

INSTANTIATE_TEST_SUITE_P(PasswordCheck, PasswordAttribute, ::testing::ValuesIn(kPasswordAttrCases),
                         [](const auto &p) { return std::string(p.param.name); });

// Other filter items still work, and a longer name is another attribute.
TEST(PasswordAttribute, OtherItemsStillSearched) {
  PluginHost &host = PluginHost::instance();
  ASSERT_EQ(host.init(config(kBase)).rc, 0);
  EXPECT_EQ(host.check({"cn=Password User", "t1"}).rc, 0);
  // The name starts with userPassword but goes on, so it must be searched for; the -2 then means
  // that no entry matched.
  Check r = host.check({"userPasswordHint=t1", "t1"});
  EXPECT_EQ(r.rc, -2);
  EXPECT_TRUE(logged(host.log(), "searching (retried=0"));
}

// A configuration that names a password attribute as USERID_ATTRIBUTE
// still logs its filters with the value masked.
TEST(PasswordAttribute, FilterLogLinesMasked) {
  PluginHost &host = PluginHost::instance();
  std::string cfg = plugin_e2e::config_for(server().host_port(),
                                           std::string("USER_BASEDN=") + kBase + "\nDEBUG=true\nUSERID_ATTRIBUTE=userPassword\n",
                                           {"USER_BASEDN", "USERID_ATTRIBUTE"});
  ASSERT_EQ(host.init(cfg).rc, 0);
  // The result is ignored because only the log matters. A plain user ID becomes the value in the
  // filter, and the same text serves as password, so one search of the log covers both.
  host.check({"Zz9-guess", "Zz9-guess"});
  auto log = host.log();
  // Nine x's, one for each character of "Zz9-guess".
  EXPECT_TRUE(logged(log, "(userPassword=xxxxxxxxx)"));
  for (const auto &line : log) EXPECT_EQ(line.text.find("Zz9-guess"), std::string::npos) << line.text;
}

}  // namespace
