// Distinguished-name parsing: the two scanners (attribute type, attribute
// value), the unescaping pass and output escaping, and the parse that ties
// them into RDNs and attribute pairs. The public conversions
// (ldap_explode_dn, ldap_explode_rdn, ldap_dn2ufn) are built on parse().
#ifndef DZ_LIBLDAP_LDAP_DN_H
#define DZ_LIBLDAP_LDAP_DN_H

#include <string>
#include <string_view>
#include <vector>

namespace dz::ldap::dn {

// Parser result codes. They never leave the library: the conversions give
// none on any of them, and only the trace shows which one it was.
enum ParseError : int {
  kOk = 0,
  kBadType = 1,       // bad attribute type, or a value that does not unescape
  kBadEscape = 2,     // '\' followed by a character that cannot be escaped
  kBadHexPair = 3,    // '\' and a hex digit not followed by a second one
  kBadHexValue = 4,   // a non-hex character in a '#' value
  kSpecial = 6,       // a special character where none is allowed
  kBadOid = 7,        // a dotted numeric type without a digit after a '.'
  kBadState = 8,      // a scanner state outside its table
  kAfterQuote = 9,    // text after a closing quote
  kEmptyValue = -1,   // nothing after the '='
  kNoMemory = 90,
};

struct Pair {
  std::string type;
  std::string value;  // unescaped; may hold any byte, NUL included
};

struct Rdn {
  std::vector<Pair> pairs;
};

struct Dn {
  std::vector<Rdn> rdns;
};

// Result of scanning an attribute type: first and last character of the
// type and the '=' that ends it.
struct TypeSpan {
  char *first = nullptr;
  char *last = nullptr;
  char *equals = nullptr;
};

// Result of scanning a value: its first and last character (empty value:
// both null) and the character that ended it (a delimiter or the NUL).
struct ValueSpan {
  char *first = nullptr;
  char *last = nullptr;
  char *end = nullptr;
};

// Scanners over NUL-terminated text; they never look past the NUL.
int scan_type(char *text, TypeSpan &span);
int scan_value(char *text, ValueSpan &span);

// Unescapes the value text [first, last] into out. 0 or kBadType.
int unescape_value(const char *first, const char *last, std::string &out);

// Appends value to out, escaped so that parsing gives the same value back.
void escape_value(std::string_view value, std::string &out);

// Non-empty text with neither '=' nor ','.
bool is_simple_name(const char *text);

// Parses text (null or empty: a DN without RDNs). On error dn is left empty.
int parse(const char *text, Dn &dn);

}  // namespace dz::ldap::dn

#endif
