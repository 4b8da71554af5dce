// Writing LDIF.
#include "ldif.h"

#include <strings.h>

namespace dz_search {

namespace {

// Turns names and values into LDIF text and writes it to a stdio stream. LdifWriter::attribute has
// the name checked first, then ldif_line picks the plain or the base64 form and folds the result,
// and put sends it out by length. The functions ahead of the writer depend on their arguments
// alone. The writer does not track records, so the caller keeps the order: version before the
// first record, then dn, the attributes and end_record for an entry.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_keychar(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }

// An empty string is refused, which is what makes "cn;" and "cn;;binary" invalid descriptions:
// each has an empty option.
bool all_keychars(std::string_view s) {
  for (unsigned char c : s)
    if (!is_keychar(c)) return false;
  return !s.empty();
}

// 1.2.840.113549: digits in arcs, no empty arc.
bool numeric_oid(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // s[i + 1] stays inside the view because a trailing dot was refused above. "1..2" fails at i =
    // 1, where a second dot follows; a single arc such as "5" passes.
    if (s[i] == '.' ? s[i + 1] == '.' : !is_digit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool is_attribute_type(std::string_view s) {
  if (s.empty()) return false;
  if (is_digit(static_cast<unsigned char>(s.front()))) return numeric_oid(s);
  return is_alpha(static_cast<unsigned char>(s.front())) && all_keychars(s);
}

bool equals_nocase(std::string_view a, const char *b) {
  std::string_view bv(b);
  return a.size() == bv.size() && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

bool ldif_safe(std::string_view v) {
  if (v.empty()) return true;
  unsigned char first = static_cast<unsigned char>(v.front());
  if (first == ' ' || first == ':' || first == '<') return false;
  if (v.back() == ' ') return false;
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool always_base64(std::string_view name) {
  size_t semi = name.find(';');
  std::string_view type = name.substr(0, semi);
  if (equals_nocase(type, "userPassword") || type == "2.5.4.35") return true;
  // Walks the options one by one. For "cn;lang-en;binary" the first pass sees "lang-en", the
  // second "binary". At the last option find gives npos, so substr takes the rest and the loop
  // ends.
  while (semi != std::string_view::npos) {
    name.remove_prefix(semi + 1);
    semi = name.find(';');
    if (equals_nocase(name.substr(0, semi), "binary")) return true;
  }
  return false;
}

bool valid_attribute_description(std::string_view name) {
  size_t semi = name.find(';');
  // "dn:" in any case starts a record's DN line: a server's type "dn" would
  // plant one inside the entry.
  if (!is_attribute_type(name.substr(0, semi)) || equals_nocase(name, "dn")) return false;
  while (semi != std::string_view::npos) {
    name.remove_prefix(semi + 1);
    semi = name.find(';');
    if (!all_keychars(name.substr(0, semi))) return false;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    // n holds 24 bits, so the top shift leaves six and needs no mask. "Man" is 0x4D616E, which
    // splits into 19, 22, 5 and 46: "TWFu".
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One or two bytes left over are filled with zero bits, and '=' completes the group of four: "M"
  // gives "TQ==", "Ma" gives "TWE=".
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ldif_line(std::string_view name, std::string_view value, int wrap) {
  std::string line(name);
  if (value.empty()) {
    line += ":";
  } else if (ldif_safe(value) && !always_base64(name)) {
    line += ": ";
    line += value;
  } else {
    line += ":: ";
    line += base64(value);
  }
  // At a width of 1 a continuation line would have no room after its space and the loop below
  // would not advance, so 1 and less mean no folding.
  if (wrap <= 1 || line.size() <= static_cast<size_t>(wrap)) return line + "\n";
  // Continuation lines begin with one space, which does not count as data.
  std::string out(line, 0, static_cast<size_t>(wrap));
  out += '\n';
  // Each step takes wrap - 1 bytes to leave room for the space: at 76, a line of 160 bytes becomes
  // 76, then 75 and 9.
  for (size_t pos = static_cast<size_t>(wrap); pos < line.size(); pos += static_cast<size_t>(wrap - 1)) {
    out += ' ';
    out.append(line, pos, static_cast<size_t>(wrap - 1));
    out += '\n';
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  return out;
}

std::string quoted(std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // limit counts bytes of text, not of output: one byte can grow to four characters, as 0xC3 does.
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  out += '"';
  if (text.size() > limit) out += "...";
  return out;
}

void LdifWriter::put(const std::string &text) { std::fwrite(text.data(), 1, text.size(), out_); }

void LdifWriter::version() { put("version: 1\n\n"); }

// Goes straight to ldif_line, since attribute() would refuse the name "dn".
void LdifWriter::dn(std::string_view dn) { put(ldif_line("dn", dn, wrap_)); }

bool LdifWriter::attribute(std::string_view name, std::string_view value) {
  if (!valid_attribute_description(name)) return false;
  put(ldif_line(name, value, wrap_));
  return true;
}

void LdifWriter::comment(std::string_view text) {
  // Texts come from the server too: a line end in one must not start a
  // line of LDIF of its own.
  if (comments_) put("# " + printable(text) + "\n");
}

void LdifWriter::end_record() { std::fputc('\n', out_); }

}  // namespace dz_search
