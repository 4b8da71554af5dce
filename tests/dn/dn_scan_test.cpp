// The two scanners on their own: where a type or value ends and which code
// each wrong input gives.
#include <gtest/gtest.h>

#include <string>

#include "libldap/ldap_dn.h"

namespace dn = dz::ldap::dn;

namespace {

// Every row pairs an input with the code scan_type must return. Rows that fail leave type null,
// and check_type returns before it would read it.
struct TypeCase {
  const char *text;
  int code;
  const char *type;  // first..last on success
};

// The span points into buf, so buf has to live until the last check. The ASSERT lines leave only
// this function, so a failing row does not keep the table loop from trying the rest.
void check_type(const TypeCase &c) {
  SCOPED_TRACE(c.text);
  std::string buf(c.text);
  dn::TypeSpan span;
  // The rows write success as 0 while the branch below compares with dn::kOk. The two have to stay
  // equal, or the span checks no longer run for the good rows.
  ASSERT_EQ(dn::scan_type(buf.data(), span), c.code) << c.text;
  if (c.code != dn::kOk) {
    // A failed scan must not leave a half-filled span behind.
    EXPECT_EQ(span.first, nullptr);
    return;
  }
  ASSERT_NE(span.equals, nullptr);
  EXPECT_EQ(*span.equals, '=');
  // last is the final character of the type, not one past it, hence the + 1. For "cn \t\n=a" last
  // is at index 1 and equals at index 5; the blanks between belong to neither.
  EXPECT_EQ(std::string(span.first, span.last + 1), c.type);
}

// An "OID." prefix counts in any case and makes the rest numeric, while "oidx" without the dot is
// a plain name. "2.5.=a" is a bad OID because '=' stands where a digit must be, but "2.5." runs
// out of text and gives kBadType.
const TypeCase kScanTypeTable[] = {
    TypeCase{"cn=a", 0, "cn"},
    TypeCase{" \t\ncn=a", 0, "cn"},
    TypeCase{"cn \t\n=a", 0, "cn"},
    TypeCase{"c-n2=a", 0, "c-n2"},
    TypeCase{"OID.2.5.4.3=a", 0, "OID.2.5.4.3"},
    TypeCase{"oId.2=a", 0, "oId.2"},
    TypeCase{"2.5.4.3=a", 0, "2.5.4.3"},
    TypeCase{"2.5.4.3 =a", 0, "2.5.4.3"},
    TypeCase{"oidx=a", 0, "oidx"},
    // Numeric types need a digit after every '.'.
    TypeCase{"2.5.=a", dn::kBadOid, nullptr},
    TypeCase{"2..5=a", dn::kBadOid, nullptr},
    TypeCase{"OID.x=a", dn::kBadOid, nullptr},
    TypeCase{"OID.=a", dn::kBadOid, nullptr},
    TypeCase{"2.5.", dn::kBadType, nullptr},
    // No type, no '=', or something other than blanks before the '='.
    TypeCase{"", dn::kBadType, nullptr},
    TypeCase{"   ", dn::kBadType, nullptr},
    TypeCase{"=a", dn::kBadType, nullptr},
    TypeCase{"cn", dn::kBadType, nullptr},
    TypeCase{"cn ", dn::kBadType, nullptr},
    TypeCase{"2.5.4", dn::kBadType, nullptr},
    TypeCase{"cn x=a", dn::kBadType, nullptr},
    TypeCase{"cn#=a", dn::kBadType, nullptr},
    TypeCase{"2a=x", dn::kBadType, nullptr},
    TypeCase{"-cn=a", dn::kBadType, nullptr},
    TypeCase{"_cn=a", dn::kBadType, nullptr},
    TypeCase{"\xc3\xa9=a", dn::kBadType, nullptr},
    TypeCase{",cn=a", dn::kBadType, nullptr}};

// In rows that fail, value and ended are fillers that check_value never reads. In good rows an
// ended of '\0' means the value ran to the end of the text.
struct ValueCase {
  const char *text;
  int code;
  const char *value;  // first..last on success
  char ended;         // the character that ended the value
};

void check_value(const ValueCase &c) {
  SCOPED_TRACE(c.text);
  std::string buf(c.text);
  dn::ValueSpan span;
  ASSERT_EQ(dn::scan_value(buf.data(), span), c.code) << c.text;
  if (c.code != dn::kOk) return;
  // The span is compared as raw text: quotes and escapes stay in it, so "a\2Cb" comes back with
  // its backslash and not as "a,b".
  EXPECT_EQ(std::string(span.first, span.last + 1), c.value) << c.text;
  // end lies past the blanks that last leaves out. In "a b \t,o=x" last is at index 2 and end at
  // index 5, the comma. At the end of the text this reads the string's terminating NUL.
  EXPECT_EQ(*span.end, c.ended) << c.text;
}

// Nothing but blanks is an empty value, yet a delimiter in first place is kSpecial: "" and ",o=b"
// give different codes.
const ValueCase kScanValuePlain[] = {
    ValueCase{"a", 0, "a", '\0'},
    ValueCase{"  a b  ", 0, "a b", '\0'},
    ValueCase{"a b \t,o=x", 0, "a b", ','},
    ValueCase{"a+sn=b", 0, "a", '+'},
    ValueCase{"a;o=b", 0, "a", ';'},
    ValueCase{"\xc3\xa9t\xc3\xa9", 0, "\xc3\xa9t\xc3\xa9", '\0'},
    ValueCase{"", dn::kEmptyValue, nullptr, 0},
    ValueCase{" \t\n", dn::kEmptyValue, nullptr, 0},
    ValueCase{",o=b", dn::kSpecial, nullptr, 0},
    ValueCase{"+", dn::kSpecial, nullptr, 0},
    ValueCase{";", dn::kSpecial, nullptr, 0},
    ValueCase{"<", dn::kSpecial, nullptr, 0},
    ValueCase{"=", dn::kSpecial, nullptr, 0},
    ValueCase{">", dn::kSpecial, nullptr, 0},
    ValueCase{"a=b", dn::kSpecial, nullptr, 0},
    ValueCase{"a\"b", dn::kSpecial, nullptr, 0},
    ValueCase{"a<b", dn::kSpecial, nullptr, 0},
    ValueCase{"a>b", dn::kSpecial, nullptr, 0}};

// The first character after the backslash picks the error: 'q' can start neither kind of escape
// and gives kBadEscape, while '2' opens a hex pair, so "2q" gives kBadHexPair. A lone backslash at
// the end of the text is accepted.
const ValueCase kScanValueEscapes[] = {
    ValueCase{"a\\,b,c", 0, "a\\,b", ','},
    ValueCase{"a\\2Cb", 0, "a\\2Cb", '\0'},
    ValueCase{"a\\2C", 0, "a\\2C", '\0'},
    ValueCase{"a\\2c,o=b", 0, "a\\2c", ','},
    ValueCase{"\\ a", 0, "\\ a", '\0'},
    // An escaped space is part of the value; the blanks after it are not.
    ValueCase{"a\\  ,o=b", 0, "a\\ ", ','},
    ValueCase{"\\#a", 0, "\\#a", '\0'},
    ValueCase{"a\\", 0, "a\\", '\0'},
    ValueCase{"a\\q", dn::kBadEscape, nullptr, 0},
    ValueCase{"\\q", dn::kBadEscape, nullptr, 0},
    ValueCase{"a\\\t", dn::kBadEscape, nullptr, 0},
    ValueCase{"a\\2q", dn::kBadHexPair, nullptr, 0},
    ValueCase{"a\\2,", dn::kBadHexPair, nullptr, 0}};

// Delimiters inside the quotes are plain text. After the closing quote only blanks may come before
// a delimiter or the end.
const ValueCase kScanValueQuoted[] = {
    ValueCase{"\"a,b\"", 0, "\"a,b\"", '\0'},
    ValueCase{"\"a,b\"  ;o=c", 0, "\"a,b\"", ';'},
    ValueCase{"\"a\\\"b\",x", 0, "\"a\\\"b\"", ','},
    ValueCase{"\" a \"", 0, "\" a \"", '\0'},
    // Without its closing quote a quoted value runs to the end.
    ValueCase{"\"a,o=b  ", 0, "\"a,o=b", '\0'},
    ValueCase{"\"a\" x", dn::kAfterQuote, nullptr, 0},
    ValueCase{"\"a\"b", dn::kAfterQuote, nullptr, 0},
    ValueCase{"\"a\\q\"", dn::kBadEscape, nullptr, 0}};

// Where the wrong digit stands decides the code: in "#04g" it would start a new pair, in "#0g" it
// is the second half of one. An odd count of digits, or none, passes at this level.
const ValueCase kScanValueHex[] = {
    ValueCase{"#04024869", 0, "#04024869", '\0'},
    ValueCase{"#0402 ,o=b", 0, "#0402", ','},
    ValueCase{"#04+x", 0, "#04", '+'},
    ValueCase{"#041", 0, "#041", '\0'},
    ValueCase{"#", 0, "#", '\0'},
    ValueCase{"#,", 0, "#", ','},
    ValueCase{"#04g", dn::kBadHexValue, nullptr, 0},
    ValueCase{"#04 x", dn::kAfterQuote, nullptr, 0},
    ValueCase{"#0g", dn::kBadHexPair, nullptr, 0}};

}  // namespace

TEST(ScanType, EndsAtTheEqualsSign) {
  for (const TypeCase &c : kScanTypeTable) check_type(c);
}

TEST(ScanValue, EndsAtDelimiterOrText) {
  for (const ValueCase &c : kScanValuePlain) check_value(c);
}

TEST(ScanValue, StepsOverEscapes) {
  for (const ValueCase &c : kScanValueEscapes) check_value(c);
}

TEST(ScanValue, EndsQuotedValuesAtTheirQuote) {
  for (const ValueCase &c : kScanValueQuoted) check_value(c);
}

TEST(ScanValue, TakesHexDigitsAfterHash) {
  for (const ValueCase &c : kScanValueHex) check_value(c);
}
