// ldap_url_parse_internal and ldap_url_parse: fields, defaults and codes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../dn/dnurl_test_util.h"
#include "didizuvo/ldap_codes.h"
#include "didizuvo/ldap_url.h"
#include "libldap/ldap_dnurl_mem.h"
#include "libldap/ldap_url.h"

namespace {

using Text = std::optional<std::string>;
using Attrs = std::optional<std::vector<std::string>>;

// Turns a null field into nullopt, so a part the URL leaves out stays distinct from an empty one,
// and comparisons look at the text rather than at the pointers.
Text text_of(const char *s) { return s ? Text(s) : std::nullopt; }
// Copies the strings up to the closing null pointer. A null array gives nullopt, not an empty
// vector; an empty name in the middle is kept, so "cn,,mail" has to give three entries.
Attrs attrs_of(char **a) {
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (; *a != nullptr; ++a) out.emplace_back(*a);
  return out;
}

// What ldap_url_parse_internal gives, before defaults.
struct UrlCase {
  const char *url;
  // With any code but LDAP_SUCCESS the checks stop once the descriptor is known to be null, so the
  // remaining fields of such a row are only fillers.
  int code;
  Text scheme, host;
  // -1 means no port on an ldap URL and -2 no port on an ldaps one; check_defaults turns them into
  // 389 and 636. 0 is a port the URL really names, and both parsers hand it back as 0.
  int port;
  Text dn;
  Attrs attrs;
  // 0 is base, 1 one and 2 sub; -1 says the URL gives no scope, which check_defaults expects to
  // become 0.
  int scope;
  Text filter;
};

// One row has a null URL, and a std::string must not be built from a null pointer.
std::string shown(const char *url) { return url ? url : "(null)"; }

const Text none = std::nullopt;
const Attrs no_attrs = std::nullopt;

// Port, scope and filter come as arguments because they are the fields where the two parsers may
// differ; everything else is compared with the row directly.
void expect_fields(const UrlCase &c, const LDAPURLDesc *d, int port, int scope, const Text &filter) {
  EXPECT_EQ(text_of(d->lud_scheme), c.scheme);
  EXPECT_EQ(text_of(d->lud_host), c.host);
  EXPECT_EQ(d->lud_port, port);
  EXPECT_EQ(text_of(d->lud_dn), c.dn);
  EXPECT_EQ(attrs_of(d->lud_attrs), c.attrs);
  EXPECT_EQ(d->lud_scope, scope);
  EXPECT_EQ(text_of(d->lud_filter), filter);
  EXPECT_EQ(d->lud_string, nullptr);
}

// ldap_url_parse_internal keeps what the URL leaves out.
void check_internal(const UrlCase &c) {
  SCOPED_TRACE(shown(c.url));
  // Starts from a non-null junk pointer, so the null check after a refused URL passes only if the
  // parser itself cleared the result. Starting from nullptr would hide a parser that leaves it
  // alone.
  LDAPURLDesc *d = reinterpret_cast<LDAPURLDesc *>(0x1);
  // A wrong code has to end the check here: d may still be the junk pointer, which must be neither
  // read nor freed. ASSERT_EQ leaves only this function, so check_table goes on with its next row.
  ASSERT_EQ(ldap_url_parse_internal(c.url, &d), c.code);
  if (c.code != LDAP_SUCCESS) {
    EXPECT_EQ(d, nullptr);
    return;
  }
  ASSERT_NE(d, nullptr);
  expect_fields(c, d, c.port, c.scope, c.filter);
  ldap_free_urldesc(d);
}

// ldap_url_parse fills in the defaults.
void check_defaults(const UrlCase &c) {
  SCOPED_TRACE(shown(c.url));
  LDAPURLDesc *d = reinterpret_cast<LDAPURLDesc *>(0x1);
  ASSERT_EQ(ldap_url_parse(c.url, &d), c.code);
  if (c.code != LDAP_SUCCESS) {
    EXPECT_EQ(d, nullptr);
    return;
  }
  ASSERT_NE(d, nullptr);
  int port = c.port == -1 ? 389 : c.port == -2 ? 636 : c.port;
  expect_fields(c, d, port, c.scope == -1 ? 0 : c.scope, c.filter ? c.filter : Text("(objectClass=*)"));
  ldap_free_urldesc(d);
}

// The scheme and host are expected in the case they were written in, so "LDAP" and
// "Srv.Example.COM" come back unchanged. 65535 is the highest port taken; kUrlTablePath has 65536
// refused.
const UrlCase kUrlTableFields[] = {
    UrlCase{"ldap://srv:3890/o=org?cn,mail?sub?(cn=a%20b)", 0, "ldap", "srv", 3890, "o=org",
            std::vector<std::string>{"cn", "mail"}, 2, "(cn=a b)"},
    UrlCase{"ldaps://srv", 0, "ldaps", "srv", -2, none, no_attrs, -1, none},
    UrlCase{"ldap://srv", 0, "ldap", "srv", -1, none, no_attrs, -1, none},
    UrlCase{"LDAP://Srv.Example.COM/", 0, "LDAP", "Srv.Example.COM", -1, none, no_attrs, -1, none},
    UrlCase{"LdapS://srv:1636/o=x", 0, "LdapS", "srv", 1636, "o=x", no_attrs, -1, none},
    UrlCase{"ldap://127.0.0.1:65535/", 0, "ldap", "127.0.0.1", 65535, none, no_attrs, -1, none},
    UrlCase{"ldap://srv:0/", 0, "ldap", "srv", 0, none, no_attrs, -1, none},
    // An empty port is the scheme's default, as with no ':' at all.
    UrlCase{"ldap://srv:/", 0, "ldap", "srv", -1, none, no_attrs, -1, none},
    UrlCase{"ldaps://srv:", 0, "ldaps", "srv", -2, none, no_attrs, -1, none},
    // No host: DNS server location finds the servers of the DN.
    UrlCase{"ldap:///o=org", 0, "ldap", none, -1, "o=org", no_attrs, -1, none},
    UrlCase{"ldap://", 0, "ldap", none, -1, none, no_attrs, -1, none},
    UrlCase{"ldaps://:1636/", 0, "ldaps", none, 1636, none, no_attrs, -1, none}};

// The brackets are dropped from the host, but what stands between them is not percent-decoded:
// "%25eth0" stays as it is, as does the "%00" in the last row of kUrlTablePath. A bracket without
// its partner, or text between ']' and the port, makes the URL invalid.
const UrlCase kUrlTableIpv6[] = {
    UrlCase{"ldap://[::1]:389/", 0, "ldap", "::1", 389, none, no_attrs, -1, none},
    UrlCase{"ldaps://[::1]", 0, "ldaps", "::1", -2, none, no_attrs, -1, none},
    UrlCase{"ldap://[fe80::1%25eth0]:10389/o=a", 0, "ldap", "fe80::1%25eth0", 10389, "o=a", no_attrs, -1, none},
    UrlCase{"ldap://[::1]:/", 0, "ldap", "::1", -1, none, no_attrs, -1, none},
    UrlCase{"ldap://[::1]x/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://[::1/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://x]:1/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://[::1]:38x/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none}};

const UrlCase kUrlTablePath[] = {
    UrlCase{"ldap://srv/o=org??ONE", 0, "ldap", "srv", -1, "o=org", no_attrs, 1, none},
    UrlCase{"ldap://srv/o=org??Base", 0, "ldap", "srv", -1, "o=org", no_attrs, 0, none},
    UrlCase{"ldap://srv/o=org??sub?", 0, "ldap", "srv", -1, "o=org", no_attrs, 2, none},
    UrlCase{"ldap://srv/o=org??", 0, "ldap", "srv", -1, "o=org", no_attrs, -1, none},
    UrlCase{"ldap://srv/?cn", 0, "ldap", "srv", -1, none, std::vector<std::string>{"cn"}, -1, none},
    UrlCase{"ldap://srv/?cn,,mail", 0, "ldap", "srv", -1, none, std::vector<std::string>{"cn", "", "mail"}, -1, none},
    UrlCase{"ldap://srv/?a%2Cb,%63n", 0, "ldap", "srv", -1, none, std::vector<std::string>{"a,b", "cn"}, -1, none},
    UrlCase{"ldap://srv/o%3Dorg%2Cc%3dus", 0, "ldap", "srv", -1, "o=org,c=us", no_attrs, -1, none},
    UrlCase{"ldap://srv/??" "?(uid=x)", 0, "ldap", "srv", -1, none, no_attrs, -1, "(uid=x)"},
    // A fifth '?' (extensions) stays with the filter, which then fails to
    // encode rather than being quietly dropped.
    UrlCase{"ldap://srv/o=a?cn?base?(x=1)?!ext", 0, "ldap", "srv", -1, "o=a",
            std::vector<std::string>{"cn"}, 0, "(x=1)?!ext"},
    UrlCase{"ldap://h%41st:389/", 0, "ldap", "hAst", 389, none, no_attrs, -1, none},
    UrlCase{"ldap://srv/o=org??bogus", LDAP_URL_ERR_BADSCOPE, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv/o=org??subtree", LDAP_URL_ERR_BADSCOPE, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv:38x/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv:-1/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv:65536/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv:99999999999999999999/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    // A %00 would cut a part short and name something else.
    UrlCase{"ldap://evil%00.example.com/", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://%00/o=a", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv/o=a%00,o=b", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv/?cn,ma%00il", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://srv/??" "?(uid=a%00)", LDAP_INVALID_SYNTAX, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap://[::1%00]/", 0, "ldap", "::1%00", -1, none, no_attrs, -1, none}};

// The '<' and the "URL:" prefix are each optional, the prefix is taken in any case, and a missing
// '>' is tolerated. The scheme must follow at once, so a leading blank is enough to make it no
// LDAP URL.
const UrlCase kUrlTableForms[] = {
    UrlCase{"<URL:ldap://srv/>", 0, "ldap", "srv", -1, none, no_attrs, -1, none},
    UrlCase{"<url:LDAPS://srv:1636/o=a>", 0, "LDAPS", "srv", 1636, "o=a", no_attrs, -1, none},
    UrlCase{"<ldap://srv/o=a>", 0, "ldap", "srv", -1, "o=a", no_attrs, -1, none},
    UrlCase{"<ldap://srv/o=a", 0, "ldap", "srv", -1, "o=a", no_attrs, -1, none},
    UrlCase{"URL:ldap://srv", 0, "ldap", "srv", -1, none, no_attrs, -1, none},
    // Only an enclosed URL loses a final '>'.
    UrlCase{"ldap://srv/o=a>", 0, "ldap", "srv", -1, "o=a>", no_attrs, -1, none},
    UrlCase{nullptr, LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"http://srv/", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldapi://%2Frun/", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap:/srv", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"ldap:", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"<", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"URL:", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{" ldap://srv", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none},
    UrlCase{"srv:389", LDAP_URL_ERR_NOTLDAP, none, none, 0, none, no_attrs, 0, none}};

struct DecodeCase {
  const char *in;
  std::string out;
  // The expected return value: false only where a %00 cut the text.
  bool whole = true;
};

// Decoding is a single pass, so "%2525" gives "%25" and not "%". The length is tested before the
// digits: "abc%4" loses its tail, whereas "a%4gb" keeps its text. In "a%%41" the first '%' is kept
// and the second still starts an escape, giving "a%A".
const DecodeCase kPercentDecodeTable[] = {
    DecodeCase{"", ""},
    DecodeCase{"plain", "plain"},
    DecodeCase{"a%20b", "a b"},
    DecodeCase{"%41%62%7e%7E", "Ab~~"},
    DecodeCase{"%e2%82%ac", "\xe2\x82\xac"},
    DecodeCase{"100%25", "100%"},
    DecodeCase{"%2525", "%25"},
    // A '%' short of two characters ends the text.
    DecodeCase{"abc%4", "abc"},
    DecodeCase{"abc%", "abc"},
    // One not followed by two hex digits is kept as written.
    DecodeCase{"a%zzb", "a%zzb"},
    DecodeCase{"a%4gb", "a%4gb"},
    DecodeCase{"a%%41", "a%A"},
    // A NUL cannot be decoded into a C string: reported, text cut there.
    DecodeCase{"a%00b", "a", false},
    DecodeCase{"%00", "", false}};

// Taking the array by reference lets the compiler work out N, so a row added to a table is run
// through both parsers without a count to update.
template <size_t N>
void check_table(const UrlCase (&table)[N]) {
  for (const UrlCase &c : table) {
    check_internal(c);
    check_defaults(c);
  }
}

}  // namespace

TEST(UrlParse, GivesTheFields) { check_table(kUrlTableFields); }
TEST(UrlParse, TakesBracketedIpv6Hosts) { check_table(kUrlTableIpv6); }
TEST(UrlParse, SplitsAndDecodesThePath) { check_table(kUrlTablePath); }
TEST(UrlParse, AcceptsEnclosedFormsOnly) { check_table(kUrlTableForms); }

TEST(UrlPercentDecode, DecodesInPlace) {
  for (const DecodeCase &c : kPercentDecodeTable) {
    // The decoder writes into its argument, so each case gets a writable copy.
    std::string buf(c.in);
    EXPECT_EQ(dz::ldap::url_percent_decode(buf.data()), c.whole) << c.in;
    // Decoding does not change the size buf records. Reading through c_str() stops at the new
    // terminator; comparing buf itself would include the leftover bytes, as with "a%20b", which
    // shrinks from 5 characters to 3.
    EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
  }
}

TEST(UrlParse, RefusesNoPlaceForTheResult) {
  EXPECT_EQ(ldap_url_parse("ldap://srv/", nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_url_parse_internal("ldap://srv/", nullptr), LDAP_PARAM_ERROR);
  // Freeing a null descriptor must be harmless; TracesItsWork depends on it after its refused
  // URLs.
  ldap_free_urldesc(nullptr);
}

TEST(UrlParse, HandlesLongUrls) {
  std::string attrs, dn;
  for (int i = 0; i < 500; ++i) {
    // The comma goes before every name but the first. A trailing one would stand for an additional
    // empty attribute and upset the count of 500.
    attrs += (i ? "," : "") + std::string("attr") + std::to_string(i);
    dn += "ou=u" + std::to_string(i) + "%2C";
  }
  std::string url = "ldap://srv/" + dn + "?" + attrs + "?one";
  LDAPURLDesc *d = nullptr;
  ASSERT_EQ(ldap_url_parse(url.c_str(), &d), 0);
  ASSERT_NE(d->lud_attrs, nullptr);
  size_t n = 0;
  while (d->lud_attrs[n] != nullptr) ++n;
  EXPECT_EQ(n, 500u);
  EXPECT_STREQ(d->lud_attrs[499], "attr499");
  // Nine characters reach just past the first "%2C", which shows that it was decoded to a comma.
  EXPECT_EQ(std::string(d->lud_dn).substr(0, 9), "ou=u0,ou=");
  ldap_free_urldesc(d);
}

// Fails each allocation of a full parse in turn: the result is 99 with no
// descriptor, or the complete descriptor; nothing leaks (ASan checks).
TEST(UrlParse, ReportsEveryFailedAllocation) {
  using dz::ldap::testing::dnurl_fail_allocation;
  // Has a wrapper, an encoded host, a DN, three attributes and a scope, so that many copies are
  // needed. It has no filter, which leaves ldap_url_parse to supply the default.
  const char *url = "<URL:ldaps://h%41st:1636/o=a%2Cc=b?cn,mail,uid?sub>";
  for (bool defaults : {false, true}) {
    bool completed = false;
    // n is the number of the allocation to fail, counted from 0. The first success ends the loop;
    // the limit of 64 stops it if success never comes, and the check on completed then reports
    // that.
    for (long n = 0; n < 64 && !completed; ++n) {
      LDAPURLDesc *d = reinterpret_cast<LDAPURLDesc *>(0x1);
      dnurl_fail_allocation(n);
      int rc = defaults ? ldap_url_parse(url, &d) : ldap_url_parse_internal(url, &d);
      // Turns the failures off again before anything is checked or freed, so the setting does not
      // outlast the one call under test.
      dnurl_fail_allocation(-1);
      if (rc == LDAP_SUCCESS) {
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->lud_host, "hAst");
        EXPECT_STREQ(d->lud_attrs[2], "uid");
        // EXPECT_STREQ takes null pointers and treats two of them as equal, so this also proves
        // that the internal parser leaves the filter unset.
        EXPECT_STREQ(d->lud_filter, defaults ? "(objectClass=*)" : nullptr);
        ldap_free_urldesc(d);
        completed = true;
      } else {
        EXPECT_EQ(rc, LDAP_URL_ERR_MEM) << "allocation " << n;
        EXPECT_EQ(d, nullptr);
      }
    }
    EXPECT_TRUE(completed);
  }
}

TEST(UrlParse, TracesItsWork) {
  using dz::ldap::testing::dnurl_fail_allocation;
  struct Case {
    const char *url;
    long fail;  // allocation to fail, -1 none
    std::vector<const char *> lines;
  };
  const Case cases[] = {
      {"ldap://srv/", -1, {"ldap_url_parse(ldap://srv/)\n", "ldap_url_parse_internal(ldap://srv/)\n",
                           "ldap_url_parse_internal: return(SUCCESS)\n"}},
      {"http://x", -1, {"ldap_url_parse_internal: Not an LDAP URL\n"}},
      {nullptr, -1, {"ldap_url_parse((null))\n", "ldap_url_parse_internal: Not an LDAP URL\n"}},
      {"ldap://srv/o??bogus", -1, {"ldap_url_parse_internal: bad scope=bogus\n"}},
      {"ldap://srv/", 0, {"ldap_url_parse_internal: No memory for LDAPURLDesc\n"}},
      {"ldap://srv/", 2, {"ldap_url_parse_internal: No memory for copy of url\n"}},
      {"ldap://srv/?a,b", 3, {"ldap_url_parse_internal: No memory for attrs array\n"}},
      {"ldap://srv/?a,b", 5, {"ldap_url_parse_internal: No memory for lud_attrs[1]\n"}},
      {"ldap://srv/o", 3, {"ldap_url_parse_internal: strdup for lud_dn failed\n"}},
      {"ldap://srv/??" "?(a=b)", 3, {"ldap_url_parse_internal: strdup for lud_filter failed\n"}},
      {"ldap://srv/", 3, {"ldap_url_parse_internal: strdup for lud_host failed\n"}},
      {"ldap://srv/", 4, {"ldap_url_parse: strdup for default filter failed\n"}},
  };
  for (const Case &c : cases) {
    dz::test::TraceCapture trace({LDAP_DBG_API, LDAP_DBG_ERROR});
    LDAPURLDesc *d = nullptr;
    dnurl_fail_allocation(c.fail);
    int rc = ldap_url_parse(c.url, &d);
    dnurl_fail_allocation(-1);
    ldap_free_urldesc(d);
    std::string t = trace.text();
    // Looks for each line anywhere in the trace, so other lines may stand between them and their
    // order is not checked.
    for (const char *line : c.lines) EXPECT_NE(t.find(line), std::string::npos) << line << " in\n" << t;
    // Rows without a failed allocation include both good and refused URLs, so their codes are left
    // to the tables above.
    if (c.fail >= 0) {
      EXPECT_EQ(rc, LDAP_URL_ERR_MEM);
    }
  }
}
