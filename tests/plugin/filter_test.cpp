// What the plug-in writes into search filters: values from outside can
// never add filter syntax, and only attribute descriptions pass as the
// attribute of a filter-form user ID.
#include <string>

#include <gtest/gtest.h>

#include "plugin/filter.h"

namespace {

// An escaped byte becomes a backslash and two hex digits, as in star* giving star\2a. Blanks count
// only at the ends: "Twin One" stays as it is, " pad " becomes \20pad\20, and a value of three
// blanks is escaped throughout. An equals sign and UTF-8 bytes pass unchanged.
TEST(AssertionValue, EscapesFilterSyntaxAndEdgeBlanks) {
  struct Case {
    // std::string rather than const char *, because one row holds a NUL byte; its length of 3 is
    // given so that the value does not end at the NUL.
    std::string in, out;
  } const cases[] = {
      {"alice", "alice"},
      {"star*", "star\\2a"},
      {"p(1)", "p\\281\\29"},
      {"back\\slash", "back\\5cslash"},
      {"x)(uid=*", "x\\29\\28uid=\\2a"},
      {std::string("a\0b", 3), "a\\00b"},
      {"a=b", "a=b"},
      {"Twin One", "Twin One"},
      {" pad ", "\\20pad\\20"},
      {"\tx\r\n", "\\09x\\0d\\0a"},
      {"   ", "\\20\\20\\20"},
      {"", ""},
      {"J\xc3\xbcrgen", "J\xc3\xbcrgen"},
  };
  for (const Case &c : cases) EXPECT_EQ(kvoldapAssertionValue(c.in), c.out) << c.in;
}

// A name starts with a letter, while an OID is numbers joined by single dots without leading
// zeros, so "0" passes and "01" or "2.05.4" fails. Options follow a semicolon and may not be
// empty.
TEST(AttributeDescription, DescriptorsOidsAndOptions) {
  for (const char *good : {"uid", "mail", "cn", "x", "userPassword", "kvo-Auth-ID2", "cn;lang-en",
                           "cn;binary;x-1", "0.9.2342.19200300.100.1.1", "2.5.4.3", "0",
                           "2.5.4.3;lang-de"})
    EXPECT_TRUE(kvoldapIsAttributeDescription(good)) << good;
  for (const char *bad : {"", "(uid", "uid)", "1uid", "-uid", "uid ", " uid", "u id", "uid*",
                          "uid>", "uid<", "uid~", "uid:", "uid:dn", "uid;", "uid;;x", "cn;lang_en",
                          "2.5..4", "2.5.4.", ".2.5", "2.05.4", "01", "2.5.4.3a", "&", "|",
                          "!", "uid\\"})
    EXPECT_FALSE(kvoldapIsAttributeDescription(bad)) << bad;
}

// A DN needs both a second equals sign and a comma. With one equals sign, or two but no comma, the
// ID is a filter; without an equals sign it is plain, even with a comma as in "smith, john".
TEST(UserIdForm, CountsEqualsAndComma) {
  struct Case {
    const char *userid;
    KvoldapUserIdForm form;
  } const cases[] = {
      {"alice", KvoldapUserIdForm::plain},
      {"star*", KvoldapUserIdForm::plain},
      {"smith, john", KvoldapUserIdForm::plain},
      {"mail=joe@example.com", KvoldapUserIdForm::filter},
      {"a=b", KvoldapUserIdForm::filter},
      {"uid=a=b", KvoldapUserIdForm::filter},          // two '=' but no ','
      {"cn=x,o", KvoldapUserIdForm::filter},           // a ',' but one '='
      {"uid=bob,dc=com", KvoldapUserIdForm::dn},
      {"uid=bob,ou=people,dc=example,dc=com", KvoldapUserIdForm::dn},
      {"=", KvoldapUserIdForm::filter},
  };
  for (const Case &c : cases) EXPECT_EQ(kvoldapClassifyUserId(c.userid), c.form) << c.userid;
}

// DNs compared RDN by RDN from the end, the pairs of an RDN in any order,
// types and values without regard to case, escapes and quotes resolved.
TEST(DnWithin, ComparesAsDns) {
  struct Case {
    const char *dn;
    const char *base;
    // The base itself counts as within, but a parent of the base does not. A string that fails to
    // parse, on either side, gives false rather than an error.
    bool within;
  } const cases[] = {
      {"uid=a,ou=users,dc=x", "ou=users,dc=x", true},
      {"uid=a,ou=users,dc=x", "uid=a,ou=users,dc=x", true},
      {"uid=a,ou=sub,ou=users,dc=x", "ou=users,dc=x", true},
      {"UID=A,OU=Users,DC=X", "ou=users,dc=x", true},
      {"uid=a, ou = users ,dc=x", "ou=users,dc=x", true},
      {"uid=a;ou=users;dc=x", "ou=users,dc=x", true},
      {"uid=a,ou=\\75sers,dc=x", "ou=users,dc=x", true},
      {"uid=a,ou=\"users\",dc=x", "ou=users,dc=x", true},
      {"uid=a,cn=b+sn=c,dc=x", "SN=C+CN=B,dc=x", true},
      {"uid=a,cn=b+sn=c,dc=x", "cn=b,dc=x", false},
      {"uid=a,ou=other,dc=x", "ou=users,dc=x", false},
      {"uid=a,ou=users,ou=other,dc=x", "ou=users,dc=x", false},
      {"uid=a,ou=xusers,dc=x", "ou=users,dc=x", false},
      {"ou=users,dc=x", "uid=a,ou=users,dc=x", false},
      {"uid=a,ou=users,dc=x,dc=evil", "ou=users,dc=x", false},
      {"uid=a,2.5.4.11=users,dc=x", "ou=users,dc=x", false},  // types by name only
      {"uid=a,ou=users,=dc=x", "ou=users,dc=x", false},        // does not parse
      {"uid=a,ou=users,dc=x", "ou=users,,dc=x", false},
  };
  for (const Case &c : cases) EXPECT_EQ(kvoldapDnIsWithin(c.dn, c.base), c.within) << c.dn << " in " << c.base;
  // A null DN or base is answered with false too, so a caller need not test for it first.
  EXPECT_FALSE(kvoldapDnIsWithin(nullptr, "dc=x"));
  EXPECT_FALSE(kvoldapDnIsWithin("dc=x", nullptr));
}

}  // namespace
