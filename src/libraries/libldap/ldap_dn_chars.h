// Character classes of the DN grammar. ASCII only: the host's locale must
// not change what a DN means.
#ifndef DZ_LIBLDAP_LDAP_DN_CHARS_H
#define DZ_LIBLDAP_LDAP_DN_CHARS_H

namespace dz::ldap::dn {

inline bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool is_hex(char c) { return hex_value(c) >= 0; }

// Characters a '\' may escape, besides a hex pair.
inline bool is_escapable(char c) {
  switch (c) {
    case ' ': case '"': case '#': case '+': case ',': case ';':
    case '<': case '=': case '>': case '\\':
      return true;
    default:
      return false;
  }
}

}  // namespace dz::ldap::dn

#endif
