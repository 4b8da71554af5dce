// The search filters the plug-in writes.
#include "plugin/filter.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "libldap/ldap_dn.h"

namespace {

// Plain range tests keep these classes to ASCII whatever the C locale is.
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_keychar(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool must_escape(char c) { return c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0'; }

// The byte arrives unsigned so that the shift gives an index from 0 to 15 even above 0x7f. '*' is
// 0x2a and becomes \2a.
void append_hex(std::string &out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  out += '\\';
  out += digits[c >> 4];
  out += digits[c & 0x0f];
}

bool is_descriptor(std::string_view text) {
  return !text.empty() && is_alpha(text.front()) && std::all_of(text.begin(), text.end(), is_keychar);
}

// number *( "." number ), without leading zeros.
bool is_numeric_oid(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view number = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty number rejects "2..5" and also "2.", where start equals the text's size and substr
    // still returns an empty view.
    if (number.empty() || !std::all_of(number.begin(), number.end(), is_digit)) return false;
    if (number.size() > 1 && number.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_option(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_keychar);
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An RDN's pairs, case folded and sorted, so that cn=a+sn=b equals SN=B+CN=A.
std::vector<std::pair<std::string, std::string>> canonical(const dz::ldap::dn::Rdn &rdn) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Folding comes before the sort, since the order of the pairs would otherwise depend on their
  // case.
  for (const auto &pair : rdn.pairs) pairs.emplace_back(folded(pair.type), folded(pair.value));
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace

bool kvoldapDnIsWithin(const char *dn, const char *base) {
  dz::ldap::dn::Dn parsed_dn;
  dz::ldap::dn::Dn parsed_base;
  if (dn == nullptr || base == nullptr || dz::ldap::dn::parse(dn, parsed_dn) != dz::ldap::dn::kOk ||
      dz::ldap::dn::parse(base, parsed_base) != dz::ldap::dn::kOk || parsed_dn.rdns.empty())
    return false;
  const auto &rdns = parsed_dn.rdns;
  const auto &base_rdns = parsed_base.rdns;
  // Without this test the unsigned subtraction below would wrap for a base with more RDNs than the
  // DN.
  if (base_rdns.size() > rdns.size()) return false;
  // The base is the tail of the DN: its last RDN is the DN's last.
  size_t offset = rdns.size() - base_rdns.size();
  // With uid=a,ou=p,o=x and base ou=p,o=x the offset is 1, so the DN's RDNs 1 and 2 are compared
  // with the base's 0 and 1. A base of no RDNs skips the loop and accepts any DN that has one.
  for (size_t i = 0; i < base_rdns.size(); ++i)
    if (canonical(rdns[offset + i]) != canonical(base_rdns[i])) return false;
  return true;
}

std::string kvoldapAssertionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t first = 0;
  while (first < value.size() && is_blank(value[first])) ++first;
  size_t last = value.size();
  while (last > first && is_blank(value[last - 1])) --last;
  // Blanks outside first and last are escaped, inner ones kept: " a b*" becomes \20a b\2a. In a
  // value of blanks alone, first reaches the end and every blank is escaped.
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (must_escape(c) || i < first || i >= last)
      append_hex(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

bool kvoldapIsAttributeDescription(std::string_view text) {
  size_t semicolon = text.find(';');
  std::string_view type = text.substr(0, semicolon);
  if (!is_descriptor(type) && !is_numeric_oid(type)) return false;
  while (semicolon != std::string_view::npos) {
    size_t next = text.find(';', semicolon + 1);
    std::string_view option =
        text.substr(semicolon + 1, next == std::string_view::npos ? next : next - semicolon - 1);
    // "cn;" fails here, as the text after its last ';' is an empty option.
    if (!is_option(option)) return false;
    semicolon = next;
  }
  return true;
}

KvoldapUserIdForm kvoldapClassifyUserId(std::string_view userid) {
  // "uid=a,o=x" counts two and is a DN. "cn=a,b" counts one and stays a filter item, as does
  // "a=b=c", which has no comma.
  auto equals = std::count(userid.begin(), userid.end(), '=');
  if (equals >= 2 && userid.find(',') != std::string_view::npos) return KvoldapUserIdForm::dn;
  if (equals >= 1) return KvoldapUserIdForm::filter;
  return KvoldapUserIdForm::plain;
}
