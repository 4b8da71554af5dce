// Parsing one entry of a host list: "host", "host:port", "[v6]",
// "[v6]:port" or a bare IPv6 address; entries are separated by spaces.
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
