// Turning scanned value text into the value's bytes, and back.
#include "libldap/ldap_dn.h"

#include "libldap/ldap_dn_chars.h"

namespace dz::ldap::dn {
namespace {

// The BER tag of an OCTET STRING, the only kind a '#' value may carry.
constexpr char kOctetStringTag[] = "04";
// Longer long-form lengths than this cannot describe a DN value.
constexpr int kMaxLengthOctets = 4;

int hex_pair(const char *p) { return hex_value(p[0]) * 16 + hex_value(p[1]); }

// Decodes the escape at p (p[0] == '\\') of the value text [begin, end).
// An escaped space is allowed only where a plain one would be lost: at the
// very start or as the last character.
int take_escape(const char *&p, const char *begin, const char *end, std::string &out) {
  if (end - p >= 3 && is_hex(p[1]) && is_hex(p[2])) {
    out += static_cast<char>(hex_pair(p + 1));
    p += 3;
    return kOk;
  }
  if (end - p < 2) return kBadType;
  char c = p[1];
  if (c == ' ') {
    if (p != begin && p + 2 != end) return kBadType;
  } else if (!is_escapable(c)) {
    return kBadType;
  }
  out += c;
  p += 2;
  return kOk;
}

// The closing quote of quoted content starting at p, or end without one.
const char *closing_quote(const char *p, const char *end) {
  for (; p < end; ++p) {
    if (*p == '"') return p;
    // Whatever follows a '\' is part of the escape, a quote too.
    if (*p == '\\' && p + 1 < end) ++p;
  }
  return end;
}

int unescape_quoted(const char *p, const char *end, std::string &out) {
  const char *content_end = closing_quote(p, end);
  const char *begin = p;
  while (p < content_end) {
    if (*p == '\\') {
      int rc = take_escape(p, begin, content_end, out);
      if (rc != kOk) return rc;
      continue;
    }
    out += *p++;
  }
  // After the closing quote only white space may follow.
  for (p = content_end < end ? content_end + 1 : end; p < end; ++p)
    if (!is_white(*p)) return kBadType;
  return kOk;
}

int unescape_plain(const char *p, const char *end, std::string &out) {
  const char *begin = p;
  while (p < end) {
    char c = *p;
    if (c == '\\') {
      int rc = take_escape(p, begin, end, out);
      if (rc != kOk) return rc;
      continue;
    }
    if (c == '"' || c == '<' || c == '=' || c == '>') return kBadType;
    out += c;
    ++p;
  }
  return kOk;
}

// "#04" LL [long length] then hex pairs: the bytes of a BER octet string.
// The length octets are skipped, not checked against the data.
int unescape_ber(const char *p, const char *end, std::string &out) {
  while (end > p && is_white(end[-1])) --end;
  if (end - p < 2 || p[0] != kOctetStringTag[0] || p[1] != kOctetStringTag[1]) return kBadType;
  p += 2;
  if (end - p < 2 || !is_hex(p[0]) || !is_hex(p[1])) return kBadType;
  int length = hex_pair(p);
  p += 2;
  if (length & 0x80) {
    int octets = length & 0x7F;
    if (octets > kMaxLengthOctets || end - p < 2 * octets) return kBadType;
    p += 2 * octets;
  }
  if ((end - p) % 2 != 0) return kBadType;
  for (; p < end; p += 2) {
    if (!is_hex(p[0]) || !is_hex(p[1])) return kBadType;
    out += static_cast<char>(hex_pair(p));
  }
  return kOk;
}

void append_hex_escape(unsigned char c, std::string &out) {
  static const char digits[] = "0123456789ABCDEF";
  out += '\\';
  out += digits[c >> 4];
  out += digits[c & 0x0F];
}

}  // namespace

int unescape_value(const char *first, const char *last, std::string &out) {
  out.clear();
  const char *end = last + 1;
  if (*first == '"') return unescape_quoted(first + 1, end, out);
  if (*first == '#') return unescape_ber(first + 1, end, out);
  return unescape_plain(first, end, out);
}

void escape_value(std::string_view value, std::string &out) {
  // An empty value written bare would not parse again.
  if (value.empty()) {
    out += "\"\"";
    return;
  }
  const size_t n = value.size();
  for (size_t i = 0; i < n; ++i) {
    char c = value[i];
    bool at_edge = i == 0 || i + 1 == n;
    // Bytes the parser would drop or cut at: NUL anywhere, a tab or line
    // feed at either end (a space there takes the plain '\' form below).
    if (c == '\0' || (at_edge && (c == '\t' || c == '\n'))) {
      append_hex_escape(static_cast<unsigned char>(c), out);
      continue;
    }
    bool escape = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == n && c == ' ');
    switch (c) {
      case '"': case '+': case ',': case ';': case '<': case '=': case '>': case '\\':
        escape = true;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
}

}  // namespace dz::ldap::dn
