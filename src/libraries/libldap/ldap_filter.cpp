// The search-filter encoder. The text is parsed by hand, item by item; every
// string is written with fber_printf_utf8 because the text is UTF-8 by then
// (converted once at the top level, or the caller's UTF-8 switch is on).
#include "libldap/ldap_filter.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>

#include "libdebug/debug.h"
#include "liblber/ber_int.h"
#include "liblber/ber_password_attrs.h"
#include "liblber/ber_xlate.h"

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view s, size_t pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  return pos;
}

// Leading white space off; trailing white space off unless a backslash
// stands before it.
std::string_view trim(std::string_view s) {
  s.remove_prefix(skip_space(s, 0));
  while (!s.empty() && is_space(s.back()) && !(s.size() >= 2 && s[s.size() - 2] == '\\'))
    s.remove_suffix(1);
  return s;
}

// The ')' that closes a '(' standing just before `from`. A backslash escapes
// the character after it, so "\)" and "\(" do not count.
size_t match_paren(std::string_view s, size_t from) {
  size_t depth = 1;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool utf8_switch_on(const BerElement *ber) {
  return ber->ber_no_xlate != nullptr && *ber->ber_no_xlate != 0;
}

// Some code pages give U+203E OVERLINE for '~'; in the attribute part of
// the first item it can only have meant the approximate-match operator.
void overline_to_tilde(std::string &text) {
  static constexpr std::string_view kOverline = "\xE2\x80\xBE";
  size_t end = text.find_first_of("<=>");
  if (end == npos) end = text.size();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (; i < end; ++i) {
    if (i + kOverline.size() <= end && std::string_view(text).substr(i, kOverline.size()) == kOverline) {
      out.push_back('~');
      i += kOverline.size() - 1;
    } else {
      out.push_back(text[i]);
    }
  }
  out.append(text, i, npos);
  text.swap(out);
}

// The filter text in UTF-8; false when conversion fails.
bool to_utf8_text(std::string &text) {
  char *out = nullptr;
  ber_len_t out_len = 0;
  // The converter is handed the NUL with the text.
  if (dz::ber::to_utf8(text.c_str(), static_cast<ber_len_t>(text.size() + 1), &out, &out_len) != 0)
    return false;
  std::string converted(out, ::strnlen(out, out_len));
  std::free(out);
  text.swap(converted);
  overline_to_tilde(text);
  return true;
}

// The attribute of an item given the text before its '=': without the
// operator character, and for an extensible item the part before its ':'.
std::string_view item_attribute(std::string_view head) {
  if (!head.empty() && (head.back() == '<' || head.back() == '>' || head.back() == '~')) head.remove_suffix(1);
  size_t colon = head.find(':');
  return colon == npos ? head : head.substr(0, colon);
}

// A value as the trace may show it: a password attribute's value becomes
// one 'x' per character, as in the PDU dumps ('*' stays, so the kind of
// item still shows).
// Trace texts never throw: without memory the line shows nothing.
std::string masked(std::string_view value) noexcept try {
  std::string out(value);
  for (char &c : out)
    if (c != '*') c = 'x';
  return out;
} catch (const std::bad_alloc &) {
  return {};
}

std::string shown_value(std::string_view attr, std::string_view value) noexcept try {
  return dz::ber::is_password_attribute(attr) ? masked(value) : std::string(value);
} catch (const std::bad_alloc &) {
  return {};
}

std::string shown_item(std::string_view item) noexcept try {
  size_t eq = item.find('=');
  if (eq == npos) return std::string(item);
  return std::string(item.substr(0, eq + 1)) + shown_value(item_attribute(item.substr(0, eq)), item.substr(eq + 1));
} catch (const std::bad_alloc &) {
  return {};
}

// compress_hex, tracing a password attribute's value masked.
int compress_hex_shown(char *value, ber_len_t *len, bool secret);

// The text before ":=" of an extensible item, as RFC 4515 has it:
// [attr] [":dn"] [":" rule], with an attribute, a rule or both. "dn" as the
// only field after the attribute is the flag; as a rule it is refused, since
// it would read back as the flag.
struct ExtensibleHead {
  std::string_view attr, rule;
  bool dn_attrs = false;
};

bool is_dn_field(std::string_view f) { return f.size() == 2 && ::strncasecmp(f.data(), "dn", 2) == 0; }

bool read_extensible_head(std::string_view text, ExtensibleHead *h) {
  size_t colon = text.find(':');
  h->attr = text.substr(0, colon);
  std::string_view fields[2];  // after the attribute: ":dn" and ":rule" at most
  size_t count = 0;
  while (colon != npos) {
    if (count == std::size(fields)) return false;
    text.remove_prefix(colon + 1);
    colon = text.find(':');
    fields[count] = text.substr(0, colon);
    if (fields[count++].empty()) return false;
  }
  if (count == 2) {
    if (!is_dn_field(fields[0]) || is_dn_field(fields[1])) return false;
    h->dn_attrs = true;
    h->rule = fields[1];
  } else if (count == 1) {
    h->dn_attrs = is_dn_field(fields[0]);
    if (!h->dn_attrs) h->rule = fields[0];
  }
  return !h->attr.empty() || !h->rule.empty();
}

// A value unescaped into `out` (bytes, possibly with NULs).
bool unescape(std::string_view value, std::string &out, bool secret) {
  out.assign(value);
  ber_len_t len = 0;
  if (compress_hex_shown(out.data(), &len, secret) != 0) return false;
  out.resize(len);
  return true;
}

int put_tagged_value(BerElement *ber, ber_tag_t tag, const std::string &value) {
  return fber_printf_utf8(ber, "to", tag, value.data(), static_cast<ber_len_t>(value.size()));
}

int put_list_counted(BerElement *ber, std::string_view list, int *count);

// "(" op list ")" where `pos` is at the operator; on success *next is the
// position after the closing parenthesis.
int put_compound(BerElement *ber, std::string_view text, size_t pos, size_t *next) {
  char op = text[pos];
  ber_tag_t tag;
  if (op == '&') {
    LDAP_TRACE(LDAP_DBG_API, "put_filter: AND\n");
    tag = LDAP_FILTER_AND;
  } else if (op == '|') {
    LDAP_TRACE(LDAP_DBG_API, "put_filter: OR\n");
    tag = LDAP_FILTER_OR;
  } else {
    LDAP_TRACE(LDAP_DBG_API, "put_filter: NOT\n");
    tag = LDAP_FILTER_NOT;
  }
  size_t close = match_paren(text, pos + 1);
  if (close == npos) return -1;
  if (fber_printf_utf8(ber, "t{", tag) != 0) return -1;
  int count = 0;
  if (put_list_counted(ber, text.substr(pos + 1, close - pos - 1), &count) != 0) return -1;
  // NOT holds exactly one filter; "(!)" or "(!(a=1)(b=2))" would make a PDU
  // that no server can read.
  if (tag == LDAP_FILTER_NOT && count != 1) return -1;
  if (fber_printf_utf8(ber, "}") != 0) return -1;
  *next = close + 1;
  return 0;
}

int put_filter_text(BerElement *ber, std::string_view text) {
  size_t pos = skip_space(text, 0);
  if (pos == text.size()) return -1;
  bool have_item = false;
  while (pos < text.size()) {
    char c = text[pos];
    if (is_space(c)) {
      ++pos;
      continue;
    }
    // One filter per text: a second one would end up as a second Filter in
    // the request.
    if (have_item) return -1;
    if (c == '(') {
      pos = skip_space(text, pos + 1);
      if (pos < text.size() && (text[pos] == '&' || text[pos] == '|' || text[pos] == '!')) {
        if (put_compound(ber, text, pos, &pos) != 0) return -1;
      } else {
        LDAP_TRACE(LDAP_DBG_API, "put_filter: simple\n");
        size_t close = match_paren(text, pos);
        if (close == npos) return -1;
        std::string item(text.substr(pos, close - pos));
        if (put_simple_filter(ber, item.c_str()) != 0) return -1;
        pos = close + 1;
      }
      have_item = true;
    } else if (c == ')') {
      LDAP_TRACE(LDAP_DBG_API, "put_filter: end\n");
      return -1;
    } else {
      LDAP_TRACE(LDAP_DBG_API, "put_filter: default\n");
      std::string item(trim(text.substr(pos)));
      return put_simple_filter(ber, item.c_str());
    }
  }
  return have_item ? 0 : -1;
}

int put_list_counted(BerElement *ber, std::string_view list, int *count) {
  size_t pos = 0;
  for (;;) {
    pos = skip_space(list, pos);
    if (pos == list.size()) return 0;
    size_t close = match_paren(list, pos + 1);
    if (close == npos) return -1;
    // A nested filter is already in the request's code page: it is encoded
    // from the view, without a copy of its own.
    if (put_filter_text(ber, list.substr(pos, close + 1 - pos)) != 0) return -1;
    ++*count;
    pos = close + 1;
  }
}

}  // namespace

namespace dz {

int put_filter(BerElement *ber, const char *filter, int nested) {
  if (ber == nullptr || filter == nullptr) return -1;
  try {
    std::string text(filter);
    if (nested == 0 && !utf8_switch_on(ber) && !to_utf8_text(text)) return -1;
    return put_filter_text(ber, text);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int put_filter_list(BerElement *ber, const char *list) {
  if (ber == nullptr || list == nullptr) return -1;
  LDAP_TRACE(LDAP_DBG_API, "put_filter_list \"%s\"\n", ldap_filter_for_trace(list).c_str());
  try {
    int count = 0;
    return put_list_counted(ber, list, &count);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int put_simple_filter(BerElement *ber, const char *item) {
  if (ber == nullptr || item == nullptr) return -1;
  LDAP_TRACE(LDAP_DBG_API, "put_simple_filter %s\n", shown_item(item).c_str());
  try {
    std::string_view s(item);
    size_t eq = s.find('=');
    if (eq == npos) return -1;
    std::string value(trim(s.substr(eq + 1)));
    char op = eq > 0 ? s[eq - 1] : '\0';
    size_t attr_end = eq - (op == '<' || op == '>' || op == '~' || op == ':' ? 1 : 0);
    std::string attr(s.substr(0, attr_end));
    if (op == ':') return put_extensible_filter(ber, attr.c_str(), value.c_str());
    if (attr.empty()) return -1;
    ber_tag_t tag;
    switch (op) {
      case '<': tag = LDAP_FILTER_LE; break;
      case '>': tag = LDAP_FILTER_GE; break;
      case '~': tag = LDAP_FILTER_APPROX; break;
      default:
        if (value == "*") return fber_printf_utf8(ber, "ts", LDAP_FILTER_PRESENT, attr.c_str());
        if (value.find('*') != npos) return put_substring_filter(ber, attr.c_str(), value.c_str());
        tag = LDAP_FILTER_EQUALITY;
        break;
    }
    std::string bytes;
    if (!unescape(value, bytes, dz::ber::is_password_attribute(attr))) return -1;
    return fber_printf_utf8(ber, "t{so}", tag, attr.c_str(), bytes.data(),
                            static_cast<ber_len_t>(bytes.size()));
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int put_substring_filter(BerElement *ber, const char *attr, const char *value) {
  if (ber == nullptr || attr == nullptr || value == nullptr) return -1;
  LDAP_TRACE(LDAP_DBG_API, "put_substring_filter \"%s=%s\"\n", attr, shown_value(attr, value).c_str());
  try {
    if (fber_printf_utf8(ber, "t{s{", LDAP_FILTER_SUBSTRINGS, attr) != 0) return -1;
    std::string_view v(value);
    // "(cn=**)" has no piece at all, which RFC 4511 does not allow.
    if (v.find_first_not_of('*') == npos) return -1;
    bool secret = dz::ber::is_password_attribute(attr);
    std::string bytes;
    size_t start = 0;
    for (bool first = true;; first = false) {
      size_t star = v.find('*', start);
      std::string_view piece = v.substr(start, star == npos ? npos : star - start);
      if (!piece.empty()) {
        ber_tag_t tag = first ? LDAP_SUBSTRING_INITIAL
                              : (star == npos ? LDAP_SUBSTRING_FINAL : LDAP_SUBSTRING_ANY);
        if (!unescape(piece, bytes, secret) || put_tagged_value(ber, tag, bytes) != 0) return -1;
      }
      if (star == npos) break;
      start = star + 1;
    }
    return fber_printf_utf8(ber, "}}");
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int put_extensible_filter(BerElement *ber, const char *head, const char *value) {
  if (ber == nullptr || head == nullptr || value == nullptr) return -1;
  LDAP_TRACE(LDAP_DBG_API, "put_extensible_filter \"%s=%s\"\n", head,
             shown_value(item_attribute(head), value).c_str());
  try {
    ExtensibleHead h;
    if (!read_extensible_head(head, &h)) return -1;
    std::string bytes;
    if (!unescape(value, bytes, dz::ber::is_password_attribute(h.attr))) return -1;
    if (fber_printf_utf8(ber, "t{", LDAP_FILTER_EXT) != 0) return -1;
    if (!h.rule.empty() && fber_printf_utf8(ber, "ts", LDAP_FILTER_EXT_OID, std::string(h.rule).c_str()) != 0)
      return -1;
    if (!h.attr.empty() && fber_printf_utf8(ber, "ts", LDAP_FILTER_EXT_TYPE, std::string(h.attr).c_str()) != 0)
      return -1;
    if (put_tagged_value(ber, LDAP_FILTER_EXT_VALUE, bytes) != 0) return -1;
    // dnAttributes is DEFAULT FALSE, and RFC 4511 wants a default left out.
    if (h.dn_attrs && fber_printf_utf8(ber, "tb", LDAP_FILTER_EXT_DNATTRS, 1) != 0) return -1;
    return fber_printf_utf8(ber, "}");
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int compress_hex(char *value, ber_len_t *len) { return compress_hex_shown(value, len, false); }

}  // namespace dz

namespace {

int compress_hex_shown(char *value, ber_len_t *len, bool secret) {
  if (value == nullptr || len == nullptr) return -1;
  auto shown = [secret](const char *text) { return secret ? masked(text) : std::string(text); };
  LDAP_TRACE(LDAP_DBG_API, "into compress_hex \"%s\"\n", shown(value).c_str());
  if (std::strchr(value, '\\') == nullptr) {
    *len = static_cast<ber_len_t>(std::strlen(value));
    LDAP_TRACE(LDAP_DBG_API, "> nothing to do, len = %ld\n", static_cast<long>(*len));
    return 0;
  }
  char *out = value;
  for (const char *in = value; *in != '\0'; ++in) {
    if (*in != '\\') {
      *out++ = *in;
      continue;
    }
    int hi = hex_digit(in[1]);
    int lo = hi < 0 ? -1 : hex_digit(in[2]);
    if (lo < 0) return -1;
    *out++ = static_cast<char>(hi * 16 + lo);
    in += 2;
  }
  *out = '\0';
  *len = static_cast<ber_len_t>(out - value);
  LDAP_TRACE(LDAP_DBG_API, "Compressed put_filter \"%s\"\n", shown(value).c_str());
  return 0;
}

}  // namespace

namespace dz {

std::string ldap_filter_for_trace(std::string_view filter) noexcept try {
  std::string out;
  out.reserve(filter.size());
  size_t pos = 0;
  while (pos < filter.size()) {
    char c = filter[pos];
    if (c == '(' || c == ')' || c == '&' || c == '|' || c == '!' || is_space(c)) {
      out += c;
      ++pos;
      continue;
    }
    // An item runs to the ')' that closes it, as the encoder reads it.
    size_t close = match_paren(filter, pos);
    if (close == npos) close = filter.size();
    out += shown_item(filter.substr(pos, close - pos));
    pos = close;
  }
  return out;
} catch (const std::bad_alloc &) {
  return {};
}

}  // namespace dz
