// LDAP URL parsing: ldap[s]://host[:port][/dn[?attrs[?scope[?filter]]]].
#include "libldap/ldap_url.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_dnurl_mem.h"

namespace dz::ldap {
namespace {

// Turns an LDAP URL into a heap-allocated descriptor. The text is copied once and cut in place at
// its separators, and each piece is percent-decoded only after the cutting, so an escaped
// separator stays part of its piece. The descriptor owns the working copy and whatever has been
// stored so far, which lets a failing step simply return its code while the smart pointer in the
// entry point frees the rest. The internal entry point leaves sentinels for omitted parts, and the
// public one calls it and replaces those with defaults.
constexpr char kDefaultFilter[] = "(objectClass=*)";
constexpr int kLdapPort = 389;
constexpr int kLdapsPort = 636;
constexpr long kMaxPort = 65535;

// Frees through ldap_free_urldesc, which copes with a half-filled descriptor, so early returns
// need no cleanup of their own.
struct DescFree {
  void operator()(LDAPURLDesc *desc) const { ldap_free_urldesc(desc); }
};
using DescPtr = std::unique_ptr<LDAPURLDesc, DescFree>;

// Passing a null pointer to a %s conversion is undefined, so traces print this text instead.
const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the scheme ("ldap" or "ldaps") when text starts with
// "ldap://" or "ldaps://" in any case, else 0.
size_t scheme_length(const char *text) {
  if (strncasecmp(text, "ldap://", 7) == 0) return 4;
  if (strncasecmp(text, "ldaps://", 8) == 0) return 5;
  return 0;
}

// Digits only, at most 65535. An empty text means the scheme's default.
int parse_port(const char *text, bool ssl, int &port) {
  if (*text == '\0') {
    port = ssl ? kUrlPortSslNone : kUrlPortNone;
    return LDAP_SUCCESS;
  }
  long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return LDAP_INVALID_SYNTAX;
    value = value * 10 + (*p - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and
    // cannot overflow however long the text is. Leading zeros are accepted: "00389" gives 389.
    if (value > kMaxPort) return LDAP_INVALID_SYNTAX;
  }
  port = static_cast<int>(value);
  return LDAP_SUCCESS;
}

struct HostPart {
  char *host = nullptr;  // points into the working copy
  int port = kUrlPortNone;
  bool ipv6 = false;     // bracketed: kept as written, not percent-decoded
};

// Splits "host[:port]" or "[address][:port]" in place.
int split_host_port(char *text, bool ssl, HostPart &out) {
  char *port_text = nullptr;
  out.port = ssl ? kUrlPortSslNone : kUrlPortNone;
  if (*text == '[') {
    // The bracket form is needed for addresses that contain colons: "[::1]:636" gives host "::1"
    // and port 636.
    char *close = std::strchr(text, ']');
    if (close == nullptr) return LDAP_INVALID_SYNTAX;
    *close = '\0';
    out.host = text + 1;
    out.ipv6 = true;
    // Only a port may follow the bracket.
    if (close[1] == ':') {
      port_text = close + 2;
    } else if (close[1] != '\0') {
      return LDAP_INVALID_SYNTAX;
    }
  } else {
    if (std::strchr(text, ']') != nullptr) return LDAP_INVALID_SYNTAX;
    out.host = text;
    // The first colon ends the host, so an unbracketed "fe80::1" leaves ":1" as port text and is
    // rejected by parse_port.
    char *colon = std::strchr(text, ':');
    if (colon != nullptr) {
      *colon = '\0';
      port_text = colon + 1;
    }
  }
  if (port_text == nullptr) return LDAP_SUCCESS;
  int rc = parse_port(port_text, ssl, out.port);
  if (rc != LDAP_SUCCESS)
    LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse_internal: bad port=%s\n", port_text);
  return rc;
}

// Cuts text at the next '?' and returns what follows it, or null.
char *next_field(char *text) {
  // Null passes through, so parse_path can chain the calls without checking whether an earlier
  // field was present.
  if (text == nullptr) return nullptr;
  char *mark = std::strchr(text, '?');
  if (mark == nullptr) return nullptr;
  *mark = '\0';
  return mark + 1;
}

int parse_scope(const char *text, int &scope) {
  // A missing or empty scope keeps the sentinel, so the caller can tell it from an explicit
  // "base", which is 0.
  scope = kUrlScopeNone;
  if (text == nullptr || *text == '\0') return LDAP_SUCCESS;
  if (strcasecmp(text, "base") == 0) {
    scope = 0;
  } else if (strcasecmp(text, "one") == 0) {
    scope = 1;
  } else if (strcasecmp(text, "sub") == 0) {
    scope = 2;
  } else {
    LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse_internal: bad scope=%s\n", text);
    return LDAP_URL_ERR_BADSCOPE;
  }
  return LDAP_SUCCESS;
}

// Decodes text in place; a NUL it would decode to gives LDAP_INVALID_SYNTAX.
int decode_part(char *text, const char *what) {
  if (url_percent_decode(text)) return LDAP_SUCCESS;
  LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse_internal: %%00 in %s\n", what);
  return LDAP_INVALID_SYNTAX;
}

// A decoded copy of text into *out: 0, LDAP_INVALID_SYNTAX or, with *out
// left null, LDAP_URL_ERR_MEM.
int copy_decoded(char *text, const char *what, char **out) {
  int rc = decode_part(text, what);
  if (rc != LDAP_SUCCESS) return rc;
  *out = dnurl_strdup(text);
  return *out != nullptr ? LDAP_SUCCESS : LDAP_URL_ERR_MEM;
}

// Splits at literal commas before decoding, so "%2C" stays inside an attribute name. An empty
// piece, as in "cn,,sn", is kept as an empty string.
int parse_attrs(char *text, LDAPURLDesc &desc) {
  size_t count = 1;
  for (const char *p = text; *p != '\0'; ++p)
    if (*p == ',') ++count;
  // The extra zeroed slot ends the array: "cn,sn" has count 2 and gets 3 slots. Zeroing also keeps
  // the array terminated when a later copy fails, which ldap_free_urldesc relies on.
  desc.lud_attrs = static_cast<char **>(dnurl_calloc(count + 1, sizeof(char *)));
  if (desc.lud_attrs == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: No memory for attrs array\n");
    return LDAP_URL_ERR_MEM;
  }
  char *attr = text;
  for (size_t i = 0; i < count; ++i) {
    char *comma = std::strchr(attr, ',');
    if (comma != nullptr) *comma = '\0';
    int rc = copy_decoded(attr, "attributes", &desc.lud_attrs[i]);
    if (rc == LDAP_URL_ERR_MEM)
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: No memory for lud_attrs[%d]\n", static_cast<int>(i));
    if (rc != LDAP_SUCCESS) return rc;
    if (comma != nullptr) attr = comma + 1;
  }
  return LDAP_SUCCESS;
}

// dn?attrs?scope?filter after the first '/'.
int parse_path(char *path, LDAPURLDesc &desc) {
  // Each call cuts the field before it, so the order matters: "dc=a?cn,sn?sub" gives DN "dc=a",
  // attributes "cn,sn", scope "sub" and a null filter. A further '?' stays in the filter, since
  // nothing cuts there.
  char *dn = path;
  char *attrs = next_field(dn);
  char *scope = next_field(attrs);
  char *filter = next_field(scope);

  // Checked first, so a bad scope is reported ahead of an error in the attributes, DN or filter.
  int rc = parse_scope(scope, desc.lud_scope);
  if (rc != LDAP_SUCCESS) return rc;
  if (attrs != nullptr && *attrs != '\0') {
    rc = parse_attrs(attrs, desc);
    if (rc != LDAP_SUCCESS) return rc;
  }
  if (dn != nullptr && *dn != '\0') {
    rc = copy_decoded(dn, "DN", &desc.lud_dn);
    if (rc == LDAP_URL_ERR_MEM) LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: strdup for lud_dn failed\n");
    if (rc != LDAP_SUCCESS) return rc;
  }
  if (filter != nullptr && *filter != '\0') {
    rc = copy_decoded(filter, "filter", &desc.lud_filter);
    if (rc == LDAP_URL_ERR_MEM)
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: strdup for lud_filter failed\n");
    if (rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}

int copy_host(HostPart &part, LDAPURLDesc &desc) {
  if (!part.ipv6) {
    int rc = decode_part(part.host, "host");
    if (rc != LDAP_SUCCESS) return rc;
  }
  if (*part.host == '\0') return LDAP_SUCCESS;  // no host: server location
  desc.lud_host = dnurl_strdup(part.host);
  if (desc.lud_host == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: strdup for lud_host failed\n");
    return LDAP_URL_ERR_MEM;
  }
  return LDAP_SUCCESS;
}

int parse_url(const char *url, LDAPURLDesc &desc) {
  const char *p = url;
  bool enclosed = *p == '<';
  if (enclosed) ++p;
  if (strncasecmp(p, "URL:", 4) == 0) p += 4;

  size_t scheme = scheme_length(p);
  if (scheme == 0) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse_internal: Not an LDAP URL\n");
    return LDAP_URL_ERR_NOTLDAP;
  }
  bool ssl = scheme == 5;
  desc.lud_scheme = dnurl_strndup(p, scheme);
  if (desc.lud_scheme == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: No memory for lud_scheme\n");
    return LDAP_URL_ERR_MEM;
  }

  // The split writes NULs into the text, so it needs a copy of the const input. The offset skips
  // the scheme and "://", 5 + 3 = 8 characters for ldaps. Storing it in the descriptor gets it
  // freed on early returns too.
  desc.lud_string = dnurl_strdup(p + scheme + 3);
  if (desc.lud_string == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: No memory for copy of url\n");
    return LDAP_URL_ERR_MEM;
  }
  char *rest = desc.lud_string;
  size_t length = std::strlen(rest);
  if (enclosed && length > 0 && rest[length - 1] == '>') rest[length - 1] = '\0';

  // Splitting off the path first keeps colons and brackets in a DN or filter away from the host
  // and port parsing.
  char *path = std::strchr(rest, '/');
  if (path != nullptr) *path++ = '\0';

  HostPart host;
  int rc = split_host_port(rest, ssl, host);
  if (rc != LDAP_SUCCESS) return rc;
  desc.lud_port = host.port;
  desc.lud_scope = kUrlScopeNone;

  if (path != nullptr) {
    rc = parse_path(path, desc);
    if (rc != LDAP_SUCCESS) return rc;
  }
  // part.host points into lud_string, so the host must be copied before that buffer is freed
  // below.
  rc = copy_host(host, desc);
  if (rc != LDAP_SUCCESS) return rc;

  std::free(desc.lud_string);
  desc.lud_string = nullptr;
  return LDAP_SUCCESS;
}

}  // namespace

// Works in place because the output never overtakes the input: an escape reads three characters
// and writes one. For "%2C" the digits 2 and 12 give 2 * 16 + 12 = 44, a comma. The text is
// decoded once only, so "%2541" becomes "%41" and not "A".
bool url_percent_decode(char *text) {
  char *out = text;
  const char *in = text;
  bool whole = true;
  while (*in != '\0') {
    if (*in == '%') {
      if (in[1] == '\0' || in[2] == '\0') break;
      int high = hex_digit(in[1]);
      int low = hex_digit(in[2]);
      if (high >= 0 && low >= 0) {
        char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') {
          // A C string cannot hold it; cutting here would quietly name
          // another host or DN.
          whole = false;
          break;
        }
        *out++ = byte;
        in += 3;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
  return whole;
}

}  // namespace dz::ldap

using namespace dz::ldap;

extern "C" {

int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse_internal(%s)\n", shown(url));
  if (ludpp == nullptr) return LDAP_PARAM_ERROR;
  *ludpp = nullptr;
  // Zeroed memory makes every pointer field null, so the descriptor can be freed at any stage of
  // parsing.
  DescPtr desc(static_cast<LDAPURLDesc *>(dnurl_calloc(1, sizeof(LDAPURLDesc))));
  if (!desc) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse_internal: No memory for LDAPURLDesc\n");
    return LDAP_URL_ERR_MEM;
  }
  if (url == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse_internal: Not an LDAP URL\n");
    return LDAP_URL_ERR_NOTLDAP;
  }
  int rc = parse_url(url, *desc);
  if (rc != LDAP_SUCCESS) return rc;
  *ludpp = desc.release();
  LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse_internal: return(SUCCESS)\n");
  return LDAP_SUCCESS;
}

int ldap_url_parse(const char *url, LDAPURLDesc **ludpp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_url_parse(%s)\n", shown(url));
  if (ludpp == nullptr) return LDAP_PARAM_ERROR;
  *ludpp = nullptr;
  LDAPURLDesc *parsed = nullptr;
  int rc = ldap_url_parse_internal(url, &parsed);
  if (rc != LDAP_SUCCESS) return rc;
  // Takes ownership before the defaults are filled in, so a failed filter copy frees the whole
  // result and leaves *ludpp null.
  DescPtr desc(parsed);

  if (desc->lud_port == kUrlPortNone) desc->lud_port = kLdapPort;
  if (desc->lud_port == kUrlPortSslNone) desc->lud_port = kLdapsPort;
  if (desc->lud_scope == kUrlScopeNone) desc->lud_scope = 0;
  if (desc->lud_filter == nullptr) {
    desc->lud_filter = dnurl_strdup(kDefaultFilter);
    if (desc->lud_filter == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_url_parse: strdup for default filter failed\n");
      return LDAP_URL_ERR_MEM;
    }
  }
  *ludpp = desc.release();
  return LDAP_SUCCESS;
}

// Fields that were not set are null, which free ignores. Only the attribute array needs a check,
// because it is walked up to its null end first.
void ldap_free_urldesc(LDAPURLDesc *ludp) {
  if (ludp == nullptr) return;
  std::free(ludp->lud_scheme);
  std::free(ludp->lud_host);
  if (ludp->lud_attrs != nullptr) {
    for (char **attr = ludp->lud_attrs; *attr != nullptr; ++attr) std::free(*attr);
    std::free(ludp->lud_attrs);
  }
  std::free(ludp->lud_filter);
  std::free(ludp->lud_dn);
  std::free(ludp->lud_string);
  std::free(ludp);
}

}  // extern "C"
