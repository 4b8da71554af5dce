// Whole DNs: RDN and pair structure, unescaping, parser codes and the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../dn/dnurl_test_util.h"
#include "libldap/ldap_dn.h"

namespace dn = dz::ldap::dn;

namespace {

// "type=value" per pair, RDNs as lists; values shown raw.
using Shape = std::vector<std::vector<std::string>>;

// Flattens a parse result for comparison. An entry "cn=" therefore means type cn with an empty
// value.
Shape shape_of(const dn::Dn &parsed) {
  Shape out;
  for (const dn::Rdn &rdn : parsed.rdns) {
    std::vector<std::string> pairs;
    for (const dn::Pair &p : rdn.pairs) pairs.push_back(p.type + "=" + p.value);
    out.push_back(pairs);
  }
  return out;
}

// For a failing code the expected shape is empty, even where earlier RDNs were well formed, as in
// "cn=a,o=": a failed parse leaves no partial result.
struct ParseCase {
  const char *text;
  int code;
  Shape shape;
};

void check_parse(const ParseCase &c) {
  SCOPED_TRACE(c.text ? c.text : "(null)");
  dn::Dn parsed;
  ASSERT_EQ(dn::parse(c.text, parsed), c.code) << (c.text ? c.text : "(null)");
  EXPECT_EQ(shape_of(parsed), c.shape) << (c.text ? c.text : "(null)");
}

// Null and empty text succeed with no RDNs, although the explode functions return null for them.
// "cn=a," is complete, but in "cn=a, " the space already begins another RDN, which then has no
// type. In a numeric OID a digit must follow each dot, so both "2.5.=a" and "2..5=a" fail.
const ParseCase kParseStructure[] = {
    ParseCase{nullptr, 0, {}},
    ParseCase{"", 0, {}},
    ParseCase{"cn=a,o=b", 0, {{"cn=a"}, {"o=b"}}},
    ParseCase{"cn=a+sn=b;o=c", 0, {{"cn=a", "sn=b"}, {"o=c"}}},
    ParseCase{"cn = a , o = b", 0, {{"cn=a"}, {"o=b"}}},
    ParseCase{"OID.2.5.4.3=a,2.5.4.10=b", 0, {{"OID.2.5.4.3=a"}, {"2.5.4.10=b"}}},
    ParseCase{"VELK-KERBEROSNAME=u,Velk-KerberosName=v", 0, {{"velk-kn=u"}, {"velk-kn=v"}}},
    ParseCase{"velk-kerberosnamex=u", 0, {{"velk-kerberosnamex=u"}}},
    // A trailing separator ends the DN; a trailing '+' asks for another pair.
    ParseCase{"cn=a,", 0, {{"cn=a"}}},
    ParseCase{"cn=a+", dn::kBadType, {}},
    ParseCase{"cn=a,,o=b", dn::kBadType, {}},
    ParseCase{"cn=a, ", dn::kBadType, {}},
    ParseCase{"cn=", dn::kEmptyValue, {}},
    ParseCase{"cn=a,o=", dn::kEmptyValue, {}},
    ParseCase{"=a", dn::kBadType, {}},
    ParseCase{"cn", dn::kBadType, {}},
    ParseCase{"cn=a,o", dn::kBadType, {}},
    ParseCase{"2.5.=a", dn::kBadOid, {}},
    ParseCase{"2..5=a", dn::kBadOid, {}},
    ParseCase{"cn=a=b", dn::kSpecial, {}},
    ParseCase{"cn=\"a\" b", dn::kAfterQuote, {}}};

// Two hex digits after a backslash give one byte, and that byte is data: "a\\2Cb" holds a comma
// that does not end the RDN. A quote that is never closed takes the rest of the text, so
// "cn=\"a,o=b" is one RDN with the value "a,o=b". An escaped space is accepted as the first or
// last character of a value, inside quotes as well.
const ParseCase kParseValues[] = {
    ParseCase{"cn=\"a,b\",o=c", 0, {{"cn=a,b"}, {"o=c"}}},
    ParseCase{"cn=\"a+b;c<d>e=f#\"", 0, {{"cn=a+b;c<d>e=f#"}}},
    ParseCase{"cn=\"a\\\"b\"", 0, {{"cn=a\"b"}}},
    ParseCase{"cn=\"  a  \"", 0, {{"cn=  a  "}}},
    ParseCase{"cn=\"\"", 0, {{"cn="}}},
    ParseCase{"cn=\"a,o=b", 0, {{"cn=a,o=b"}}},
    ParseCase{"cn=a\\2Cb,o=c", 0, {{"cn=a,b"}, {"o=c"}}},
    ParseCase{"cn=a\\2cb", 0, {{"cn=a,b"}}},
    ParseCase{"cn=a\\,b", 0, {{"cn=a,b"}}},
    ParseCase{"cn=a\\2C", 0, {{"cn=a,"}}},
    ParseCase{"cn=x,o=a\\2C", 0, {{"cn=x"}, {"o=a,"}}},
    ParseCase{"cn=\\\\\\\"\\#\\+\\,\\;\\<\\=\\>", 0, {{"cn=\\\"#+,;<=>"}}},
    ParseCase{"cn=a#b", 0, {{"cn=a#b"}}},
    ParseCase{"cn=\\C3\\A9", 0, {{"cn=\xc3\xa9"}}},
    ParseCase{"cn=\\ a", 0, {{"cn= a"}}},
    ParseCase{"cn=a\\ ", 0, {{"cn=a "}}},
    ParseCase{"cn=a\\ ,o=b", 0, {{"cn=a "}, {"o=b"}}},
    ParseCase{"cn=\\ ", 0, {{"cn= "}}},
    ParseCase{"cn=\"\\ a\\ \"", 0, {{"cn= a "}}},
    // An escaped space anywhere else is refused.
    ParseCase{"cn=a\\ b", dn::kBadType, {}},
    ParseCase{"cn=\\ \\ a", dn::kBadType, {}},
    ParseCase{"cn=\"a\\ b\"", dn::kBadType, {}},
    ParseCase{"cn=a\\q", dn::kBadEscape, {}},
    ParseCase{"cn=a\\", dn::kBadType, {}},
    ParseCase{"cn=a\\4", dn::kBadType, {}}};

// "04024869" reads as tag 04, length 02, bytes 48 69, "Hi". A length octet of 0x80 or more gives
// in its low bits how many length octets follow: 81 02 has one, 82 00 02 has two, and 80 has none,
// so in "04800a" the 0a is already the value. Those octets are skipped and the stated length is
// not compared with the data. Five of them (85) are refused even when present, as is a count that
// runs past the end (82 00).
const ParseCase kParseBerOctetString[] = {
    ParseCase{"cn=#04024869", 0, {{"cn=Hi"}}},
    ParseCase{"cn=#04024869 ,o=b", 0, {{"cn=Hi"}, {"o=b"}}},
    ParseCase{"cn=#0400", 0, {{"cn="}}},
    ParseCase{"cn=#0481024869", 0, {{"cn=Hi"}}},  // long form, one octet
    ParseCase{"cn=#04054869", 0, {{"cn=Hi"}}},  // the length is not checked
    ParseCase{"cn=#0482000248", 0, {{"cn=H"}}},
    ParseCase{"cn=#04800a", 0, {{"cn=\n"}}},
    ParseCase{"cn=#0C024869", dn::kBadType, {}},
    ParseCase{"cn=#02024869", dn::kBadType, {}},
    ParseCase{"cn=#", dn::kBadType, {}},
    ParseCase{"cn=#04", dn::kBadType, {}},
    ParseCase{"cn=#040", dn::kBadType, {}},
    ParseCase{"cn=#0402486", dn::kBadType, {}},
    ParseCase{"cn=#0485000000000248", dn::kBadType, {}},
    ParseCase{"cn=#048200", dn::kBadType, {}},
    ParseCase{"cn=#04ab4869", dn::kBadType, {}},
    ParseCase{"cn=#04024869zz", dn::kBadHexValue, {}}};

}  // namespace

TEST(Parse, SplitsRdnsAndPairs) {
  for (const ParseCase &c : kParseStructure) check_parse(c);
}

TEST(Parse, UnescapesValues) {
  for (const ParseCase &c : kParseValues) check_parse(c);
}

TEST(Parse, DecodesBerOctetStrings) {
  for (const ParseCase &c : kParseBerOctetString) check_parse(c);
}

TEST(Parse, KeepsNulBytesOfValues) {
  dn::Dn parsed;
  ASSERT_EQ(dn::parse("cn=a\\00b,o=#0402FF00", parsed), 0);
  ASSERT_EQ(parsed.rdns.size(), 2u);
  // The explicit length is needed, since building the string from a bare literal would stop at the
  // NUL.
  EXPECT_EQ(parsed.rdns[0].pairs[0].value, std::string("a\0b", 3));
  EXPECT_EQ(parsed.rdns[1].pairs[0].value, std::string("\xff\0", 2));
}

TEST(Parse, HandlesLongNames) {
  std::string text;
  // Each round adds one RDN with two pairs and its separator; the final "o=end" makes 2001, so
  // index 1999 holds the last generated one.
  for (int i = 0; i < 2000; ++i) text += "ou=unit" + std::to_string(i) + "+cn=x,";
  text += "o=end";
  dn::Dn parsed;
  ASSERT_EQ(dn::parse(text.c_str(), parsed), 0);
  ASSERT_EQ(parsed.rdns.size(), 2001u);
  EXPECT_EQ(parsed.rdns[1999].pairs[0].value, "unit1999");
  EXPECT_EQ(parsed.rdns[2000].pairs[0].value, "end");
}

TEST(Parse, TracesItsSteps) {
  dz::test::TraceCapture trace({LDAP_DBG_DN, LDAP_DBG_API, LDAP_DBG_ANY});
  dn::Dn parsed;
  ASSERT_EQ(dn::parse("cn=a,OID.2.5=b", parsed), 0);
  std::string t = trace.text();
  // Lines ending in "0x" stop where a varying address follows. Each is searched for in the whole
  // text, so their presence is checked but not their order.
  for (const char *line : {
           "Looking for end of attribute type in cn=a,OID.2.5=b, 0x",
           "Start in state B4TYPE.\n",
           "State tx B4TYPE -> INIDENT.\n",
           "State tx INIDENT -> TYPEDONE.\n",
           "Looking for end of attribute in a,OID.2.5=b, 0x",
           "Start in state B4Value.\n",
           "Adding RDN element with type=cn, value=a.\n",
           "New RDN element initializes RDN list.\n",
           "End of DN component, found ,.\n",
           "Parsed DN element 1.\n",
           "New DN element initializes DN list.\n",
           "Read in OID prefix.",
           "State tx B4TYPE -> INOIDDIGIT.\n",
           "State tx INOIDDIGIT -> INDIGITS.\n",
           "State tx INDIGITS -> TYPEDONE.\n",
           "Parsed DN element 2.\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line;
  // That line is kept for failed parses and must not show up after a success.
  EXPECT_EQ(t.find("Bad DN"), std::string::npos);
}

TEST(Parse, TracesWhyItFailed) {
  struct Case {
    const char *text;
    std::vector<const char *> lines;
  };
  // The codes in these lines are the parser's own: 2 for a bad escape, 7 for a bad OID, 1 for a
  // bad type and -1 for an empty value. The empty text is no failure, yet it leaves a line of its
  // own.
  const Case cases[] = {
      {"cn=a\\q", {"BAD RDN value, code=2.\n", "Bad DN cn=a\\q.\n"}},
      {"2..5=a", {"Found bad type spec, bad oid . not digit.\n", "State tx INOIDDIGIT -> INVALID.\n",
                  "BAD RDN type, code=7.\n", "Bad DN 2..5=a.\n"}},
      {"cn x=a", {"State tx INDIGITS -> AFTERTYPE.\n", "Found bad type spec, bad char x after type.\n",
                  "State tx AFTERTYPE -> INVALID.\n", "BAD RDN type, code=1.\n"}},
      {"#=a", {"State tx B4TYPE -> INVALID.\n", "BAD RDN type, code=1.\n"}},
      {"cn=", {"BAD RDN value, code=-1.\n"}},
      {"", {"NULL DN value.\n"}},
  };
  for (const Case &c : cases) {
    dz::test::TraceCapture trace({LDAP_DBG_DN, LDAP_DBG_API, LDAP_DBG_ANY});
    dn::Dn parsed;
    // The return code is ignored here; the tables above cover it, and this test looks at the trace
    // alone.
    dn::parse(c.text, parsed);
    std::string t = trace.text();
    for (const char *line : c.lines) EXPECT_NE(t.find(line), std::string::npos) << c.text << ": " << line;
  }
}

TEST(Parse, WritesNoTraceWithTheMaskOff) {
  // An empty list selects no level. The text parsed is one that fails, so an unconditional error
  // line would be seen.
  dz::test::TraceCapture trace({});
  dn::Dn parsed;
  dn::parse("cn=a\\q", parsed);
  EXPECT_EQ(trace.text(), "");
}

TEST(Parse, SendsBadDnsToEveryLevel) {
  // "Bad DN" is an LDAP_DBG_ANY line: any trace level shows it.
  dz::test::TraceCapture trace({LDAP_DBG_BER});
  dn::Dn parsed;
  dn::parse("cn=a\\q", parsed);
  std::string t = trace.text();
  EXPECT_NE(t.find("Bad DN cn=a\\q.\n"), std::string::npos);
  // The line with the error code belongs to a narrower level that BER does not select, so a reader
  // tracing BER sees which DN was bad but not why.
  EXPECT_EQ(t.find("BAD RDN value"), std::string::npos);
}
