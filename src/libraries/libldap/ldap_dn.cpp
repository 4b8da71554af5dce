// DN parsing into RDNs and pairs, and the three public conversions.
#include "libldap/ldap_dn.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "didizuvo/ldap_dn.h"
#include "libdebug/debug.h"
#include "libldap/ldap_dnurl_mem.h"

namespace dz::ldap::dn {
namespace {

// Turns DN text into RDNs of type and value pairs, then builds from them the string arrays and the
// type-less name that callers get. parse walks a private copy through parse_rdn and parse_pair,
// which advance one shared pointer and cut the copy with NULs. The conversions copy or re-escape
// the parsed values into malloc'd memory that the caller owns. A parse error, a DN without RDNs
// and a failed allocation all come out as a null result.
constexpr char kKerberosNameType[] = "velk-kerberosname";
constexpr char kKerberosNameShort[] = "velk-kn";

// Parses one type=value pair at p. On success p is past the character that
// ended the value and ended holds that character (NUL at the end of text).
int parse_pair(char *&p, Rdn &rdn, char &ended) {
  TypeSpan type;
  int rc = scan_type(p, type);
  if (rc != kOk) {
    LDAP_TRACE(LDAP_DBG_API, "BAD RDN type, code=%d.\n", rc);
    return rc;
  }
  // For "cn=x" this cut lands on the '=' itself, so the value scan below starts from the saved
  // type.equals and does not look for the '=' again.
  type.last[1] = '\0';
  Pair pair;
  pair.type = type.first;
  // The long name is matched in any case and stored in its short form. Other types keep the
  // spelling they had in the text.
  if (strcasecmp(pair.type.c_str(), kKerberosNameType) == 0) pair.type = kKerberosNameShort;

  ValueSpan value;
  rc = scan_value(type.equals + 1, value);
  if (rc == kOk) {
    // The ending character must be read before the cut. In "a=b,c=d" value.last[1] is the comma
    // itself; read afterwards it would be NUL, p would stay there, and parse would stop without
    // "c=d".
    ended = *value.end;
    value.last[1] = '\0';
    rc = unescape_value(value.first, value.last, pair.value);
  }
  if (rc != kOk) {
    LDAP_TRACE(LDAP_DBG_API, "BAD RDN value, code=%d.\n", rc);
    return rc;
  }

  LDAP_TRACE(LDAP_DBG_DN, "Adding RDN element with type=%s, value=%s.\n", pair.type.c_str(), pair.value.c_str());
  if (rdn.pairs.empty()) LDAP_TRACE(LDAP_DBG_DN, "New RDN element initializes RDN list.\n");
  rdn.pairs.push_back(std::move(pair));
  // At the end of the text p stays on the NUL, which stops the loop in parse; one step further
  // would leave the buffer.
  p = ended != '\0' ? value.end + 1 : value.end;
  return kOk;
}

int parse_rdn(char *&p, Rdn &rdn) {
  char ended = '\0';
  int rc;
  do {
    // A '+' calls for another pair: for "a=b+" the second round starts on the NUL and scan_type
    // gives kBadType.
    rc = parse_pair(p, rdn, ended);
  } while (rc == kOk && ended == '+');
  if (rc == kOk && (ended == ',' || ended == ';'))
    LDAP_TRACE(LDAP_DBG_DN, "End of DN component, found %c.\n", ended);
  return rc;
}

}  // namespace

// explode_dn and dn2ufn ask this before parsing, because text such as "user@host" has no '=' and
// parse would refuse it.
bool is_simple_name(const char *text) {
  return text != nullptr && *text != '\0' && std::strpbrk(text, "=,") == nullptr;
}

int parse(const char *text, Dn &dn) {
  dn.rdns.clear();
  if (text == nullptr || *text == '\0') {
    LDAP_TRACE(LDAP_DBG_API, "NULL DN value.\n");
    return kOk;
  }
  int rc = kOk;
  try {
    // The scanners cut this private copy with NULs as they go.
    std::string copy(text);
    char *p = copy.data();
    while (*p != '\0' && rc == kOk) {
      Rdn rdn;
      rc = parse_rdn(p, rdn);
      if (rc != kOk) break;
      LDAP_TRACE(LDAP_DBG_DN, "Parsed DN element %d.\n", static_cast<int>(dn.rdns.size() + 1));
      if (dn.rdns.empty()) LDAP_TRACE(LDAP_DBG_DN, "New DN element initializes DN list.\n");
      dn.rdns.push_back(std::move(rdn));
    }
  } catch (const std::bad_alloc &) {
    rc = kNoMemory;
  }
  if (rc != kOk) {
    LDAP_TRACE(LDAP_DBG_ANY, "Bad DN %s.\n", text);
    dn.rdns.clear();
  }
  return rc;
}

}  // namespace dz::ldap::dn

namespace {

using dz::ldap::dnurl_malloc;
using dz::ldap::dnurl_strdup;
namespace dn = dz::ldap::dn;

void free_strings(char **array) {
  if (array == nullptr) return;
  for (char **p = array; *p != nullptr; ++p) std::free(*p);
  std::free(array);
}

// A malloc'd NULL-terminated array of malloc'd copies, or NULL.
char **to_string_array(const std::vector<std::string> &items) {
  char **array = static_cast<char **>(dnurl_malloc((items.size() + 1) * sizeof(char *)));
  if (array == nullptr) return nullptr;
  size_t i = 0;
  for (; i < items.size(); ++i) {
    array[i] = dnurl_strdup(items[i].c_str());
    if (array[i] == nullptr) break;
  }
  // The terminator is written after a failed copy too, so that free_strings releases just the i
  // copies made so far.
  array[i] = nullptr;
  if (i < items.size()) {
    free_strings(array);
    return nullptr;
  }
  return array;
}

// A simple name split at '@' and '.', empty pieces dropped.
std::vector<std::string> split_simple_name(const char *name) {
  std::vector<std::string> pieces;
  const char *p = name;
  while (*p != '\0') {
    size_t n = std::strcspn(p, "@.");
    // "a@b..c" gives a, b and c; the empty piece between the two dots has n == 0.
    if (n > 0) pieces.emplace_back(p, n);
    p += n;
    if (*p != '\0') ++p;
  }
  return pieces;
}

std::string write_rdn(const dn::Rdn &rdn, bool notypes) {
  std::string out;
  for (size_t i = 0; i < rdn.pairs.size(); ++i) {
    const dn::Pair &pair = rdn.pairs[i];
    if (i > 0) out += '+';
    if (!notypes) {
      out += pair.type;
      out += '=';
    }
    dn::escape_value(pair.value, out);
  }
  return out;
}

// Parses text; false for a parse error or a DN without RDNs.
bool parse_nonempty(const char *text, dn::Dn &parsed) {
  return dn::parse(text, parsed) == dn::kOk && !parsed.rdns.empty();
}

char **explode_dn(const char *text, int notypes) {
  if (text == nullptr) return nullptr;
  if (dn::is_simple_name(text)) return to_string_array(split_simple_name(text));
  dn::Dn parsed;
  if (!parse_nonempty(text, parsed)) return nullptr;
  std::vector<std::string> rdns;
  rdns.reserve(parsed.rdns.size());
  for (const dn::Rdn &rdn : parsed.rdns) rdns.push_back(write_rdn(rdn, notypes != 0));
  return to_string_array(rdns);
}

// There is no branch for simple names here, so text without '=' fails in the type scan. The first
// RDN alone is used: "cn=a+sn=b,o=c" gives "cn=a" and "sn=b", or "a" and "b" with notypes.
char **explode_rdn(const char *text, int notypes) {
  if (text == nullptr) return nullptr;
  dn::Dn parsed;
  if (!parse_nonempty(text, parsed)) return nullptr;
  std::vector<std::string> pairs;
  for (const dn::Pair &pair : parsed.rdns.front().pairs) {
    // Values go out as they are; one holding a NUL would come out cut short.
    if (pair.value.find('\0') != std::string::npos) return nullptr;
    pairs.push_back(notypes ? pair.value : pair.type + "=" + pair.value);
  }
  return to_string_array(pairs);
}

char *dn2ufn(const char *text) {
  if (dn::is_simple_name(text)) return dnurl_strdup(text);
  dn::Dn parsed;
  if (!parse_nonempty(text, parsed)) return nullptr;
  std::string out;
  for (size_t i = 0; i < parsed.rdns.size(); ++i) {
    if (i > 0) out += ',';
    out += write_rdn(parsed.rdns[i], true);
  }
  // escape_value writes a NUL byte as a hex escape, so c_str() carries the whole text.
  // "cn=a+sn=b,o=c" gives "a+b,c".
  return dnurl_strdup(out.c_str());
}

}  // namespace

extern "C" {

char **ldap_explode_dn(const char *dn, int notypes) {
  // The C callers cannot handle a C++ exception, so a failed allocation is turned into a null
  // result here.
  try {
    return explode_dn(dn, notypes);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

char **ldap_explode_rdn(const char *rdn, int notypes) {
  try {
    return explode_rdn(rdn, notypes);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

char *ldap_dn2ufn(const char *dn) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_dn2ufn\n");
  try {
    return dn2ufn(dn);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // extern "C"
