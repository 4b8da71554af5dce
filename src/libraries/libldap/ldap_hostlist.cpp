// Parsing one entry of a host list: "host", "host:port", "[v6]",
// "[v6]:port", a bare IPv6 address or an LDAP URL; entries are separated by
// spaces.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "didizuvo/ldap_url.h"
#include "libdebug/debug.h"
#include "libldap/ldap_connect.h"

namespace {

bool is_separator(char c) { return c == ' '; }

// Decimal port as atoi reads it ("389x" is 389); 0 for no digits. Values
// beyond a port's range stay beyond it, so the caller refuses them.
long read_port(const char *text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE) return -1;
  return v;
}

int count_colons(const char *s) {
  int n = 0;
  for (; *s != '\0'; s++)
    if (*s == ':') n++;
  return n;
}

// Splits buf (a copy of one entry) in place into host and port text.
// False when the entry has no usable shape.
bool split_entry(char *buf, char **host, const char **port_text) {
  *port_text = nullptr;
  if (count_colons(buf) >= 2 || buf[0] == '[') {
    if (buf[0] != '[') {
      *host = buf;  // a bare IPv6 address takes the default port
      return true;
    }
    char *close = std::strchr(buf, ']');
    if (close == nullptr) return false;
    *close = '\0';
    *host = buf + 1;
    if (close[1] == ':') {
      *port_text = close + 2;
    } else if (close[1] != '\0') {
      return false;
    }
    return true;
  }
  *host = buf;
  if (char *colon = std::strchr(buf, ':')) {
    *colon = '\0';
    *port_text = colon + 1;
  }
  return true;
}

struct DescFree {
  void operator()(LDAPURLDesc *desc) const { ldap_free_urldesc(desc); }
};

// "ldap://", "LDAPS://", "<URL:ldap://...>": anything with a scheme goes to
// the URL parser, which refuses the schemes that are not LDAP's.
bool is_url_entry(const char *entry) { return std::strstr(entry, "://") != nullptr; }

bool is_ldaps(const char *scheme) {
  return scheme != nullptr && std::strlen(scheme) == 5 && (scheme[4] == 's' || scheme[4] == 'S');
}

}  // namespace

// Percent-decoding lets a URL name any byte; a host name, an IPv4 address
// or an IPv6 literal (with its zone) never holds more than these.
extern "C" int ldap_host_name_chars_ok(const char *host) {
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(host); *c != '\0'; c++) {
    bool alnum = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
    if (!alnum && std::strchr("-._:%", *c) == nullptr) return 0;
  }
  return 1;
}

namespace {

// A URL entry: its host, port and scheme. False when it cannot be used.
bool url_entry(const char *entry, int default_port, LDAPHostEntry *out) {
  LDAPURLDesc *parsed = nullptr;
  int rc = ldap_url_parse(entry, &parsed);
  if (rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_ERROR, "open_ldap_connection: URL entry (%s) does not parse, rc=%d, skipped\n", entry, rc);
    return false;
  }
  std::unique_ptr<LDAPURLDesc, DescFree> desc(parsed);
  if (desc->lud_host == nullptr || desc->lud_host[0] == '\0') {
    LDAP_TRACE(LDAP_DBG_ERROR, "open_ldap_connection: URL entry (%s) names no host, skipped\n", entry);
    return false;
  }
  if (!ldap_host_name_chars_ok(desc->lud_host)) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "open_ldap_connection: URL entry (%s) names a host with characters no host name has, skipped\n",
               entry);
    return false;
  }
  size_t len = std::strlen(desc->lud_host);
  if (len >= LDAP_MAX_HOST_ENTRY) return false;
  std::memcpy(out->he_host, desc->lud_host, len + 1);
  out->he_port = desc->lud_port > 0 ? desc->lud_port : default_port;
  out->he_scheme = is_ldaps(desc->lud_scheme) ? LDAP_HOST_SCHEME_LDAPS : LDAP_HOST_SCHEME_LDAP;
  return true;
}

}  // namespace

extern "C" int ldap_next_host_entry(const char **cursor, int default_port, LDAPHostEntry *out) {
  const char *p = *cursor;
  while (is_separator(*p)) p++;
  if (*p == '\0') {
    *cursor = p;
    return 0;
  }
  const char *start = p;
  while (*p != '\0' && !is_separator(*p)) p++;
  *cursor = p;
  size_t len = static_cast<size_t>(p - start);
  if (len >= LDAP_MAX_HOST_ENTRY) {
    LDAP_TRACE(LDAP_DBG_ERROR, "open_ldap_connection: host entry of %lu characters is too long, skipped\n",
               static_cast<unsigned long>(len));
    return -1;
  }
  char buf[LDAP_MAX_HOST_ENTRY];
  std::memcpy(buf, start, len);
  buf[len] = '\0';

  out->he_scheme = LDAP_HOST_SCHEME_NONE;
  if (is_url_entry(buf)) return url_entry(buf, default_port, out) ? 1 : -1;

  char *host;
  const char *port_text;
  if (!split_entry(buf, &host, &port_text) || *host == '\0') {
    LDAP_TRACE(LDAP_DBG_ERROR, "open_ldap_connection: unusable host entry (%.*s), skipped\n",
               static_cast<int>(len), start);
    return -1;
  }
  long port = port_text != nullptr ? read_port(port_text) : default_port;
  if (port < 1 || port > 65535) {
    LDAP_TRACE(LDAP_DBG_ERROR, "open_ldap_connection: bad port in host entry (%.*s), skipped\n",
               static_cast<int>(len), start);
    return -1;
  }
  std::memmove(out->he_host, host, std::strlen(host) + 1);
  out->he_port = static_cast<int>(port);
  return 1;
}
