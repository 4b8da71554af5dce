// The search-filter encoder against hand-built encodings of RFC 4511.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ber_canon.h"
#include "didizuvo/lber.h"
#include "ldap_pdu.h"
#include "liblber/ber_int.h"
#include "libldap/ldap_filter.h"

namespace {

using dz::test::pdu::octets;
using dz::test::pdu::tlv;

// One part of a substring filter: tag is kInitial, kAny or kFinal, and value holds the bytes after
// unescaping.
struct Piece {
  uint8_t tag;
  std::string value;
};

// The tag is context class 0x80 plus constructed bit 0x20 plus the Filter choice number, here 3,
// giving 0xa3. The other item helpers differ in that number. Values are passed already unescaped.
std::string eq(const std::string& a, const std::string& v) { return tlv(0xa3, octets(a) + octets(v)); }
std::string ge(const std::string& a, const std::string& v) { return tlv(0xa5, octets(a) + octets(v)); }
std::string le(const std::string& a, const std::string& v) { return tlv(0xa6, octets(a) + octets(v)); }
std::string approx(const std::string& a, const std::string& v) { return tlv(0xa8, octets(a) + octets(v)); }
// No 0x20 bit here: the content is the attribute name itself, not nested elements, so canonical
// copies it without descending.
std::string present(const std::string& a) { return tlv(0x87, a); }
// The pieces sit in a SEQUENCE of their own after the attribute, in the order given, since their
// order is part of the filter's meaning.
std::string sub(const std::string& a, const std::vector<Piece>& pieces) {
  std::string p;
  for (const auto& piece : pieces) p += tlv(piece.tag, piece.value);
  return tlv(0xa4, octets(a) + tlv(0x30, p));
}
// Takes items that are already encoded and simply joined together. An empty string gives an
// element of length zero, the expected form of "(&)".
std::string all_of(const std::string& items) { return tlv(0xa0, items); }
std::string any_of(const std::string& items) { return tlv(0xa1, items); }
std::string negate(const std::string& item) { return tlv(0xa2, item); }
// An empty rule or attr means the field is left out, but the value is written even when empty, as
// "(cn:=)" expects. The fields must stay in ascending tag order, because canonical does not
// reorder them.
std::string ext(const std::string& rule, const std::string& attr, const std::string& value, bool dn) {
  std::string body;
  if (!rule.empty()) body += tlv(0x81, rule);
  if (!attr.empty()) body += tlv(0x82, attr);
  body += tlv(0x83, value);
  if (dn) body += tlv(0x84, "\xff");  // DEFAULT FALSE: left out when false
  return tlv(0xa9, body);
}

// These tags count only inside the piece list of sub. 0x81 and 0x82 also occur in ext, where the
// enclosing 0xa9 gives them another meaning.
constexpr uint8_t kInitial = 0x80, kAny = 0x81, kFinal = 0x82;

// put_filter on a fresh element; the canonical bytes, or nothing on failure.
std::optional<std::string> encode(const std::string& filter, ber_uint_t utf8_switch = 1) {
  BerElement* ber = fber_alloc();
  // EXPECT rather than ASSERT here and below, because a fatal assertion returns without a value
  // and this function has to return one.
  EXPECT_EQ(fber_set_session_copies(ber, utf8_switch, 3), 0);
  std::optional<std::string> out;
  // A non-zero result leaves out empty, which is how the refusal tests see that a filter was
  // turned down.
  if (put_filter(ber, filter.c_str(), 0) == 0) {
    struct berval* bv = nullptr;
    EXPECT_EQ(fber_flatten(ber, &bv), 0);
    out = dz::test::ber::canonical(std::string_view(bv->bv_val, bv->bv_len));
    // Without this check, malformed output would look the same as a refusal, and a refusal test
    // could pass on it.
    EXPECT_TRUE(out.has_value()) << "not BER: " << filter;
    ber_free_berval(bv);
  }
  fber_free(ber);
  return out;
}

// Expected bytes come from tlv, the same function canonical uses for re-encoding, so both sides
// share one length form. The cases pin down that blanks around a value are dropped, that a raw
// star splits only an equality value ("(cn>=a*)" keeps it), and that an empty middle piece
// vanishes: "a**c" gives initial "a" and final "c".
TEST(FilterEncode, EncodesEachKindOfItem) {
  struct Case {
    // Backslashes are doubled for C++: the encoder sees \2a, which stands for a literal star and
    // never splits the value.
    std::string filter;
    std::string expected;
  } cases[] = {
      {"(cn=abc def)", eq("cn", "abc def")},
      {"(cn=*\\2a*)", sub("cn", {{kAny, "*"}})},
      {"cn=abc def", eq("cn", "abc def")},
      {"  (cn=abc)  ", eq("cn", "abc")},
      {"( cn=abc )", eq("cn", "abc")},
      {"(cn= abc  )", eq("cn", "abc")},
      {"\t cn=abc \r\n", eq("cn", "abc")},
      {"(cn=)", eq("cn", "")},
      {"(cn=*)", present("cn")},
      {"(cn=a*)", sub("cn", {{kInitial, "a"}})},
      {"(cn=*a)", sub("cn", {{kFinal, "a"}})},
      {"(cn=*a*b*)", sub("cn", {{kAny, "a"}, {kAny, "b"}})},
      {"(cn=a*b*c)", sub("cn", {{kInitial, "a"}, {kAny, "b"}, {kFinal, "c"}})},
      {"(cn=a**c)", sub("cn", {{kInitial, "a"}, {kFinal, "c"}})},
      {"(cn=\\28a*\\29)", sub("cn", {{kInitial, "(a"}, {kFinal, ")"}})},
      {"(cn=a\\2ab)", eq("cn", "a*b")},
      {"(cn=a\\00b)", eq("cn", std::string("a\0b", 3))},
      {"(cn=\\5C\\5c)", eq("cn", "\\\\")},
      {"(cn=open\\28paren)", eq("cn", "open(paren")},
      {"(uidNumber>=100)", ge("uidNumber", "100")},
      {"(uidNumber<=100)", le("uidNumber", "100")},
      {"(cn~=alise)", approx("cn", "alise")},
      {"(cn>=a*)", ge("cn", "a*")},
      {"(cn;lang-de=x)", eq("cn;lang-de", "x")},
      {"(&(a=1)(!(b=2)))", all_of(eq("a", "1") + negate(eq("b", "2")))},
      {"(|(a=1)(b=2)(c=*))", any_of(eq("a", "1") + eq("b", "2") + present("c"))},
      {"(& (a=1) (b=2) )", all_of(eq("a", "1") + eq("b", "2"))},
      {"(&)", all_of("")},
      {"(|)", any_of("")},
      {"(&(|(a=1)(b=2))(!(&(c=3)(d=*x*))))",
       all_of(any_of(eq("a", "1") + eq("b", "2")) + negate(all_of(eq("c", "3") + sub("d", {{kAny, "x"}}))))},
      {"(cn:caseExactMatch:=abc)", ext("caseExactMatch", "cn", "abc", false)},
      {"(cn:dn:2.5.13.5:=abc)", ext("2.5.13.5", "cn", "abc", true)},
      {"(cn:DN:2.5.13.5:=abc)", ext("2.5.13.5", "cn", "abc", true)},
      {"(cn:dn:=abc)", ext("", "cn", "abc", true)},
      {"(:dn:2.5.13.5:=abc)", ext("2.5.13.5", "", "abc", true)},
      {"(:caseIgnoreMatch:=abc)", ext("caseIgnoreMatch", "", "abc", false)},
      {"(ou:dn:caseIgnoreMatch:=a\\29b)", ext("caseIgnoreMatch", "ou", "a)b", true)},
      // RFC 4515's own examples, the type alone among them.
      {"(cn:=Betty)", ext("", "cn", "Betty", false)},
      {"(sn:dn:2.4.6.8.10:=Barney Rubble)", ext("2.4.6.8.10", "sn", "Barney Rubble", true)},
      {"(o:dn:=Ace Industry)", ext("", "o", "Ace Industry", true)},
      {"(:1.2.3:=Wilma Flintstone)", ext("1.2.3", "", "Wilma Flintstone", false)},
      {"(:DN:2.4.6.8.10:=Dino)", ext("2.4.6.8.10", "", "Dino", true)},
      {"(cn;lang-de:=x)", ext("", "cn;lang-de", "x", false)},
      {"(cn:=)", ext("", "cn", "", false)},
      {"(cn:=a\\2ab)", ext("", "cn", "a*b", false)},
      {"(!(cn:=x))", negate(ext("", "cn", "x", false))},
  };
  for (const Case& c : cases) {
    auto got = encode(c.filter);
    ASSERT_TRUE(got.has_value()) << c.filter;
    // Compared as hex so that a failure shows readable bytes.
    EXPECT_EQ(dz::test::ber::hex(*got), dz::test::ber::hex(c.expected)) << c.filter;
  }
}

TEST(FilterEncode, RefusesTextThatIsNoFilter) {
  // Several entries are near misses of accepted text: "(cn=*)" is a presence test, but "(cn=**)"
  // has only empty pieces, and "(:dn:=x)" has the dn flag but neither type nor rule.
  const char* bad[] = {
      "",          "   ",           "()",         "(cn=x",       "(cn=x))",     ")",
      "cn",        "(cn)",          "(=x)",       "(<=x)",       "(cn=a\\zz)",  "(cn=a\\2)",
      "(cn=a\\)",  "(cn=a*\\q*b)",  "(cn::x:=a)",  "(cn:dn::x:=a)", "(:dn:=a)",
      "(:=a)",     "(&(a=1)",       "(&(a=1)x)",  "(&a=1)",      "(!)",         "(!(a=1)(b=2))",
      "(a=1)(b=2)", "(a=1) b=2",    "(cn=open(paren)", "(cn=x\\)",
      // Substrings without a single piece: RFC 4511 needs at least one.
      "(cn=**)",   "(cn=***)",      "(cn= ** )",  "cn=**",       "(&(cn=a)(cn=****))",
      // Extensible heads outside [type] [":dn"] [":" rule] with a type or a rule.
      "(cn::=x)",  "(:=x)",         "(:dn:=x)",   "(:DN:=x)",    "(cn:dn:dn:=x)", "(cn:x:dn:=a)",
      "(cn:dn:x:y:=a)", "(cn:x:y:=a)", "(::=x)",  "(cn:dn::=x)", "(:dn::=x)",   "(cn:=a\\zz)",
  };
  for (const char* f : bad) EXPECT_FALSE(encode(f).has_value()) << "'" << f << "'";
}

// Covers the unescaping step alone, which works in place and reports the new length through its
// second argument.
TEST(FilterEncode, CompressHex) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"plain", true, "plain"},
      {"", true, ""},
      {"a\\2ab", true, "a*b"},
      {"\\41\\62\\63", true, "Abc"},
      {"\\ff\\FF", true, "\xff\xff"},
      {"x\\00y", true, std::string("x\0y", 3)},
      {"\\", false, ""},
      {"\\4", false, ""},
      {"\\g0", false, ""},
      {"\\0g", false, ""},
      {"ok\\", false, ""},
  };
  for (const Case& c : cases) {
    // A writable copy with its own terminator, since compress_hex rewrites the buffer it is given
    // and a string's c_str() must not be modified.
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    // A start value that matches no expected length, so a call that succeeds without setting len
    // is noticed.
    ber_len_t len = 12345;
    int rc = compress_hex(buf.data(), &len);
    ASSERT_EQ(rc == 0, c.ok) << c.in;
    // After a refusal neither the buffer nor the length is examined.
    if (!c.ok) continue;
    // Built with the explicit length because a value may hold a zero byte: "x\00y" must give three
    // bytes, not one.
    EXPECT_EQ(std::string(buf.data(), len), c.out) << c.in;
    // The result must be terminated at its new end: the five characters a\2ab shrink to a*b, with
    // the zero at index 3.
    EXPECT_EQ(buf[len], '\0') << c.in;
  }
}

TEST(FilterEncode, OverlineBecomesApproximateWhenTextIsConverted) {
  // With the UTF-8 switch off the text is the local code page's, where
  // '~' may have come out as U+203E; only the attribute part is touched.
  const std::string filter = "(cn\xE2\x80\xBE=x\xE2\x80\xBE)";
  // Switch 0: the three bytes E2 80 BE before '=' act as '~', so the item becomes an approximate
  // match on "cn". The same bytes in the value stay.
  auto converted = encode(filter, 0);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(*converted, approx("cn", "x\xE2\x80\xBE"));
  // Switch 1: the same three bytes remain part of the attribute name and the item is a plain
  // equality.
  auto as_given = encode(filter, 1);
  ASSERT_TRUE(as_given.has_value());
  EXPECT_EQ(*as_given, eq("cn\xE2\x80\xBE", "x\xE2\x80\xBE"));
}

TEST(FilterEncode, NestingDeeperThanTheEncoderAllowsFailsCleanly) {
  // Builds well-formed text at any depth, for example "(&(&(a=1)))" for 2, so that only the depth
  // can cause a refusal.
  auto nested = [](int depth) {
    std::string f;
    for (int i = 0; i < depth; ++i) f += "(&";
    f += "(a=1)";
    for (int i = 0; i < depth; ++i) f += ")";
    return f;
  };
  EXPECT_TRUE(encode(nested(50)).has_value());
  // Together the two checks place the limit somewhere from 50 up to below 5000 without fixing its
  // exact value.
  EXPECT_FALSE(encode(nested(5000)).has_value());
}

TEST(FilterEncode, LongValuesAndManyItems) {
  // 200000 is 0x030D40, so the length itself takes three bytes in long form, unlike the short
  // values in the other tests.
  std::string value(200000, 'v');
  auto got = encode("(description=" + value + ")");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, eq("description", value));

  // Many small items instead of one large one. Expected grows in the same order as the text, so a
  // lost, repeated or swapped item shows up.
  std::string items, expected;
  for (int i = 0; i < 2000; ++i) {
    items += "(uid=u" + std::to_string(i) + ")";
    expected += eq("uid", "u" + std::to_string(i));
  }
  got = encode("(|" + items + ")");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, any_of(expected));
}

TEST(FilterEncode, NullArgumentsAreRefused) {
  // A real element is passed wherever the null under test is another argument, so that null is the
  // only reason to refuse.
  BerElement* ber = fber_alloc();
  ber_len_t len = 0;
  EXPECT_EQ(put_filter(nullptr, "(a=1)", 0), -1);
  EXPECT_EQ(put_filter(ber, nullptr, 0), -1);
  EXPECT_EQ(put_filter_list(ber, nullptr), -1);
  EXPECT_EQ(put_simple_filter(ber, nullptr), -1);
  EXPECT_EQ(put_substring_filter(ber, "cn", nullptr), -1);
  EXPECT_EQ(put_extensible_filter(ber, nullptr, "x"), -1);
  EXPECT_EQ(compress_hex(nullptr, &len), -1);
  fber_free(ber);
}

// What trace lines and logs show of a filter: a password attribute's value
// masked one 'x' per character, in any case, with options, for every kind
// of item; everything else as it was.
TEST(FilterForTrace, MasksPasswordValuesOnly) {
  // Masking works on the text as typed: \53\65 gives six x, not two, and the parentheses in a(b)c
  // are masked too. Substring stars stay visible. The attribute name must match as a whole, so
  // userPasswordHint is kept, and it ends at the first '=', so a value that mentions userPassword
  // is kept as well. Text without its closing parenthesis is still masked.
  struct Case {
    const char* filter;
    const char* shown;
  } cases[] = {
      {"(userPassword=Secret1)", "(userPassword=xxxxxxx)"},
      {"(&(uid=a)(userPassword;binary=Secret1))", "(&(uid=a)(userPassword;binary=xxxxxxx))"},
      {"(USERPASSWORD=*Secret1*)", "(USERPASSWORD=*xxxxxxx*)"},
      {"(authPassword:caseExactMatch:=Secret1)", "(authPassword:caseExactMatch:=xxxxxxx)"},
      {"(|(userPassword>=Se)(userPassword<=Se)(userPassword~=Se))",
       "(|(userPassword>=xx)(userPassword<=xx)(userPassword~=xx))"},
      {"(userPassword=\\53\\65)", "(userPassword=xxxxxx)"},
      {"(!(sambaNTPassword=a(b)c))", "(!(sambaNTPassword=xxxxx))"},
      {"userPassword=bare", "userPassword=xxxx"},
      {"(userPassword=*)", "(userPassword=*)"},
      {"(userPassword=unclosed", "(userPassword=xxxxxxxx"},
      {"(uid=userPassword=Secret1)", "(uid=userPassword=Secret1)"},
      {"(userPasswordHint=kept)", "(userPasswordHint=kept)"},
      {"(&(cn=a\\29)(cn=(b)))", "(&(cn=a\\29)(cn=(b)))"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ldap_filter_for_trace(c.filter), c.shown) << c.filter;
}

}  // namespace
