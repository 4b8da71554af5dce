// The public conversions: ldap_explode_dn, ldap_explode_rdn, ldap_dn2ufn.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../dn/dnurl_test_util.h"
#include "didizuvo/ldap_dn.h"
#include "libldap/ldap_dn.h"
#include "libldap/ldap_dnurl_mem.h"

using dz::test::take_string;
using dz::test::take_strings;
using Strings = std::optional<std::vector<std::string>>;

namespace {

// with_types is the answer for a second argument of 0, without_types for 1. nullopt stands for a
// null return, which differs from an array holding no strings.
struct ExplodeCase {
  const char *text;
  Strings with_types;
  Strings without_types;
};

void check_explode_dn(const ExplodeCase &c) {
  SCOPED_TRACE(c.text ? c.text : "(null)");
  const char *shown = c.text ? c.text : "(null)";
  EXPECT_EQ(take_strings(ldap_explode_dn(c.text, 0)), c.with_types) << shown;
  EXPECT_EQ(take_strings(ldap_explode_dn(c.text, 1)), c.without_types) << shown;
}

const Strings kNone = std::nullopt;
// Makes an empty list expressible: S({}) is a present but empty vector, while a bare {} would be
// an empty optional and so mean null.
Strings S(std::vector<std::string> v) { return v; }

// In "cn=#04022341" the hex is an octet string: tag 04, length 02, bytes 23 41, which is "#A"; it
// comes back as "\\#A" because a leading '#' would read as hex again. Text without '=' is split as
// a simple name with empty pieces dropped, so "..." gives an empty list and not null, but "a,b" is
// refused.
const ExplodeCase kExplodeDnTable[] = {
    ExplodeCase{"cn=a,o=b", S({"cn=a", "o=b"}), S({"a", "b"})},
    ExplodeCase{"cn=a+sn=b;o=c", S({"cn=a+sn=b", "o=c"}), S({"a+b", "c"})},
    ExplodeCase{" cn = a , o = b ", S({"cn=a", "o=b"}), S({"a", "b"})},
    ExplodeCase{"OID.2.5.4.3=a", S({"OID.2.5.4.3=a"}), S({"a"})},
    ExplodeCase{"VELK-KERBEROSNAME=u,o=b", S({"velk-kn=u", "o=b"}), S({"u", "b"})},
    // Values come back escaped.
    ExplodeCase{"cn=\"a,b\"", S({"cn=a\\,b"}), S({"a\\,b"})},
    ExplodeCase{"cn=a\\2Cb", S({"cn=a\\,b"}), S({"a\\,b"})},
    ExplodeCase{"cn=\"+;<>=\\\\\\\"\"", S({"cn=\\+\\;\\<\\>\\=\\\\\\\""}), S({"\\+\\;\\<\\>\\=\\\\\\\""})},
    ExplodeCase{"cn=\\#a#", S({"cn=\\#a#"}), S({"\\#a#"})},
    ExplodeCase{"cn=\\ a b\\ ", S({"cn=\\ a b\\ "}), S({"\\ a b\\ "})},
    ExplodeCase{"cn=#04022341", S({"cn=\\#A"}), S({"\\#A"})},
    // Bytes that would be lost written bare go out as hex pairs.
    ExplodeCase{"cn=a\\00b", S({"cn=a\\00b"}), S({"a\\00b"})},
    ExplodeCase{"cn=\\09a\\0A", S({"cn=\\09a\\0A"}), S({"\\09a\\0A"})},
    ExplodeCase{"cn=\"\"", S({"cn=\"\""}), S({"\"\""})},
    // Simple names split at '@' and '.'.
    ExplodeCase{"x.y.z", S({"x", "y", "z"}), S({"x", "y", "z"})},
    ExplodeCase{"jo smith@example.com", S({"jo smith", "example", "com"}), S({"jo smith", "example", "com"})},
    ExplodeCase{"..a@@b.", S({"a", "b"}), S({"a", "b"})},
    ExplodeCase{"...", S({}), S({})},
    ExplodeCase{nullptr, kNone, kNone},
    ExplodeCase{"", kNone, kNone},
    ExplodeCase{"cn=", kNone, kNone},
    ExplodeCase{"cn=a,", S({"cn=a"}), S({"a"})},
    ExplodeCase{"cn=a\\q", kNone, kNone},
    ExplodeCase{"cn=#0C024869", kNone, kNone},
    ExplodeCase{"x=1,", S({"x=1"}), S({"1"})},
    ExplodeCase{"a,b", kNone, kNone}};

void check_explode_rdn(const ExplodeCase &c) {
  SCOPED_TRACE(c.text ? c.text : "(null)");
  const char *shown = c.text ? c.text : "(null)";
  EXPECT_EQ(take_strings(ldap_explode_rdn(c.text, 0)), c.with_types) << shown;
  EXPECT_EQ(take_strings(ldap_explode_rdn(c.text, 1)), c.without_types) << shown;
}

// Just the first RDN is returned: ",o=c" in the first case leaves no trace in the result. Simple
// names are not split here, so "x.y" gives null although ldap_explode_dn accepts it.
const ExplodeCase kExplodeRdnTable[] = {
    ExplodeCase{"cn=a+sn=b,o=c", S({"cn=a", "sn=b"}), S({"a", "b"})},
    ExplodeCase{"cn=a", S({"cn=a"}), S({"a"})},
    // Values come back as they are, not escaped.
    ExplodeCase{"cn=\"a,b\"+sn=\\ x", S({"cn=a,b", "sn= x"}), S({"a,b", " x"})},
    ExplodeCase{"velk-KerberosName=u", S({"velk-kn=u"}), S({"u"})},
    ExplodeCase{"cn=#04024869", S({"cn=Hi"}), S({"Hi"})},
    // A value with a NUL cannot go out unescaped without being cut.
    ExplodeCase{"cn=a\\00b", kNone, kNone},
    ExplodeCase{"x.y", kNone, kNone},
    ExplodeCase{nullptr, kNone, kNone},
    ExplodeCase{"", kNone, kNone},
    ExplodeCase{"cn=a+", kNone, kNone}};

struct UfnCase {
  const char *text;
  std::optional<std::string> ufn;
};

void check_ufn(const UfnCase &c) {
  SCOPED_TRACE(c.text ? c.text : "(null)");
  EXPECT_EQ(take_string(ldap_dn2ufn(c.text)), c.ufn) << (c.text ? c.text : "(null)");
}

// Types are dropped and '+' between pairs is kept, while ';' between RDNs is written as ','.
// Simple names pass unchanged. An unclosed quote is accepted and runs to the end of the text, but
// an escaped space in the middle of a value makes the parse fail and the result null.
const UfnCase kDn2UfnTable[] = {
    UfnCase{"cn=J Smith+uid=js,o=Org", "J Smith+js,Org"},
    UfnCase{"cn=a\\,b;o=c", "a\\,b,c"},
    UfnCase{"VELK-KERBEROSNAME=u", "u"},
    UfnCase{"x.y.z", "x.y.z"},
    UfnCase{"jo@example.com", "jo@example.com"},
    UfnCase{nullptr, std::nullopt},
    UfnCase{"", std::nullopt},
    UfnCase{"cn=", std::nullopt},
    UfnCase{"cn=a,o=\"b", "a,b"},
    UfnCase{"cn=a\\ b", std::nullopt}};

// What parse() makes of text, as (type, value) pairs per RDN.
std::vector<std::vector<std::pair<std::string, std::string>>> pairs_of(const char *text, int *rc) {
  dz::ldap::dn::Dn parsed;
  *rc = dz::ldap::dn::parse(text, parsed);
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  // Keeps one inner list per RDN, so "cn=a+sn=b" and "cn=a,sn=b" compare as different. The values
  // are std::string, so NUL bytes take part in the comparison.
  for (const auto &rdn : parsed.rdns) {
    out.emplace_back();
    for (const auto &p : rdn.pairs) out.back().emplace_back(p.type, p.value);
  }
  return out;
}

}  // namespace

TEST(ExplodeDn, GivesOneStringPerRdn) {
  for (const ExplodeCase &c : kExplodeDnTable) check_explode_dn(c);
}

TEST(ExplodeRdn, GivesThePairsOfTheFirstRdn) {
  for (const ExplodeCase &c : kExplodeRdnTable) check_explode_rdn(c);
}

TEST(Dn2Ufn, WritesTheValues) {
  for (const UfnCase &c : kDn2UfnTable) check_ufn(c);
}

TEST(ExplodeDn, OutputParsesBackToTheSamePairs) {
  // Values that break if written bare: leading, trailing and sole spaces, a leading '#', NUL and
  // other control bytes, and empty values. An empty value has to come out as a pair of quotes,
  // because "cn=" alone does not parse.
  const char *dns[] = {
      "cn=a,o=b",
      "cn=a+sn=b;o=c",
      "cn=\"a,b+c;d<e>f=g\\\\h\\\"i\"",
      "cn=\\ lead,sn=trail\\ ,o=\\ \\ ",
      "cn=\\#x#y,o=#04022341",
      "cn=a\\00b\\0A,o=\\09\\20\\09,l=\\0Ax\\09",
      "cn=\"\",o=#0400",
      "cn=\"   \"",
      "cn=\\C3\\A9t\\C3\\A9,ou=\xe2\x82\xac",
      "OID.2.5.4.3=x+2.5.4.4=y,VELK-KERBEROSNAME=k",
      "cn=a\r\x01\x7f b",
  };
  for (const char *text : dns) {
    int rc = -2;
    auto original = pairs_of(text, &rc);
    ASSERT_EQ(rc, 0) << text;
    auto rdns = take_strings(ldap_explode_dn(text, 0));
    ASSERT_TRUE(rdns) << text;
    std::string joined;
    // Joined with ',' whatever separator the input used; both separators parse to the same
    // structure, so the comparison still holds.
    for (size_t i = 0; i < rdns->size(); ++i) joined += (i ? "," : "") + (*rdns)[i];
    auto again = pairs_of(joined.c_str(), &rc);
    ASSERT_EQ(rc, 0) << text << " -> " << joined;
    EXPECT_EQ(again, original) << text << " -> " << joined;
    // An RDN string exploded on its own comes back unchanged.
    for (const std::string &rdn : *rdns)
      EXPECT_EQ(take_strings(ldap_explode_dn(rdn.c_str(), 0)), S({rdn})) << rdn;
  }
}

TEST(ExplodeDn, GrowsForManyPieces) {
  std::string simple, dn;
  for (int i = 0; i < 100; ++i) {
    // Both texts end in a separator, which adds no piece, so exactly 100 come back and the last
    // simple one is "p99".
    simple += "p" + std::to_string(i) + ".";
    dn += "cn=v" + std::to_string(i) + ",";
  }
  auto pieces = take_strings(ldap_explode_dn(simple.c_str(), 0));
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 100u);
  EXPECT_EQ((*pieces)[99], "p99");
  auto rdns = take_strings(ldap_explode_dn(dn.c_str(), 1));
  ASSERT_TRUE(rdns);
  ASSERT_EQ(rdns->size(), 100u);
  EXPECT_EQ((*rdns)[42], "v42");
}

// Every allocation the conversions make, failed in turn: each call gives
// none or the full answer, and nothing leaks (checked under ASan).
TEST(Conversions, SurviveEveryFailedAllocation) {
  using dz::ldap::testing::dnurl_fail_allocation;
  // A plain function pointer is enough because the lambdas capture nothing. Results share one type
  // so that a single loop can compare them.
  struct Call {
    const char *name;
    std::optional<std::vector<std::string>> (*run)();
  };
  const Call calls[] = {
      {"explode_dn", [] { return take_strings(ldap_explode_dn("cn=a+sn=b,o=c,dc=d", 0)); }},
      {"explode_dn simple", [] { return take_strings(ldap_explode_dn("a.b@c.d", 0)); }},
      {"explode_rdn", [] { return take_strings(ldap_explode_rdn("cn=a+sn=b+uid=c,o=d", 1)); }},
      {"dn2ufn", [] {
         auto s = take_string(ldap_dn2ufn("cn=a,o=b"));
         // The single string is wrapped in a one-element list to fit that type.
         return s ? std::optional<std::vector<std::string>>({*s}) : std::nullopt;
       }},
  };
  for (const Call &call : calls) {
    // The reference answer, taken while no allocation is made to fail.
    auto full = call.run();
    ASSERT_TRUE(full) << call.name;
    bool completed = false;
    // Each round moves the failure to a later allocation. Once n lies beyond the last one the call
    // makes, nothing fails, the full answer appears and the loop ends.
    for (long n = 0; n < 64 && !completed; ++n) {
      dnurl_fail_allocation(n);
      auto got = call.run();
      // Switched off at once, so the failure cannot hit anything outside the call under test.
      dnurl_fail_allocation(-1);
      if (got) {
        EXPECT_EQ(got, full) << call.name << " failing allocation " << n;
        completed = true;
      }
    }
    // Guards the bound of 64: if no round had succeeded, the comparison above would never have
    // run.
    EXPECT_TRUE(completed) << call.name;
  }
}

TEST(Dn2Ufn, TracesItsCall) {
  // Has to exist before the call, since it collects what is traced during its lifetime.
  dz::test::TraceCapture trace({LDAP_DBG_API});
  take_string(ldap_dn2ufn("cn=a"));
  EXPECT_NE(trace.text().find("ldap_dn2ufn\n"), std::string::npos);
}
