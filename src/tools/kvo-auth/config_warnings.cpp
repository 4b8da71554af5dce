// The warnings of check-config.
#include "config_warnings.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "didizuvo/ldap_url.h"

namespace kvo_auth {

namespace {

// Read and checked by the reader, used by nothing in the plug-in.
constexpr const char *kUnusedKeys[] = {"GROUP_BASEDN",           "GROUP_OBJECTCLASS",
                                       "GROUP_LOOKUP_ATTRIBUTE", "GROUPNAME_ATTRIBUTE",
                                       "NESTED_GROUPS",          "GROUP_LOOKUP_METHOD"};

// Lets UrlHolder free the parsed URL on each return of check_url.
struct UrlFree {
  void operator()(LDAPURLDesc *desc) const { ldap_free_urldesc(desc); }
};
using UrlHolder = std::unique_ptr<LDAPURLDesc, UrlFree>;

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_url(std::string_view entry) {
  return starts_with_ascii_nocase(entry, "ldap://") || starts_with_ascii_nocase(entry, "ldaps://");
}

// The host list's entries, split at blanks as the library splits them.
std::vector<std::string> host_entries(const char *list) {
  std::vector<std::string> entries;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    // Only blanks are left, as after the last entry of "a b  ".
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    entries.emplace_back(rest.substr(0, end));
    // substr accepts npos as "to the end", but remove_prefix needs a real length. With "a b" the
    // first round takes "a" and leaves " b"; the second finds no blank and empties the rest.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return entries;
}

std::string comma_warning(const std::string &entry) {
  return "LDAP_HOST entry '" + entry +
         "' holds a comma: servers are separated by blanks, and a comma is taken as part "
         "of a host name";
}

void check_url(const std::string &entry, std::vector<std::string> &out) {
  LDAPURLDesc *parsed = nullptr;
  // A URL that cannot be parsed gets no warning here.
  if (ldap_url_parse(entry.c_str(), &parsed) != 0) return;
  UrlHolder url(parsed);
  if (url->lud_host == nullptr) return;
  if (std::strchr(url->lud_host, ',') != nullptr) out.push_back(comma_warning(entry));
  if (url->lud_dn != nullptr && url->lud_dn[0] != '\0')
    out.push_back("LDAP_HOST entry '" + entry + "': the DN '" + url->lud_dn +
                  "' in the URL is ignored; only its host and port are used "
                  "(USER_BASEDN says where users are searched)");
}

void check_host_list(const kvoldapConfig &config, std::vector<std::string> &out) {
  for (const std::string &entry : host_entries(config.ldap_host)) {
    // URLs go to the parser first; the plain search for a comma would otherwise trip over the
    // commas of a DN.
    if (is_url(entry))
      check_url(entry, out);
    else if (entry.find(',') != std::string::npos)
      out.push_back(comma_warning(entry));
  }
}

// Judges from the stored value whether a key was set: a text by not being empty, a number by
// differing from -1. A boolean counts only when true, so an explicit false goes unnoticed.
bool key_given(const kvoldapConfig &config, const KvoldapKey &key) {
  if (key.kind == KvoldapKeyKind::text) return kvoldapKeyText(config, key)[0] != '\0';
  // After the defaults a boolean not given reads false, like false itself.
  if (key.kind == KvoldapKeyKind::boolean) return kvoldapKeyNumber(config, key) == 1;
  return kvoldapKeyNumber(config, key) != -1;
}

// Gathers the names into one warning, in the order of kvoldapConfigKeys and not of kUnusedKeys.
// Two keys set give "A, B: read but not used".
void check_unused_keys(const kvoldapConfig &config, std::vector<std::string> &out) {
  std::string given;
  for (const KvoldapKey &key : kvoldapConfigKeys())
    for (const char *unused : kUnusedKeys)
      if (std::strcmp(key.name, unused) == 0 && key_given(config, key))
        given += (given.empty() ? "" : ", ") + std::string(key.name);
  if (!given.empty())
    out.push_back(given + ": read but not used by this plug-in, which makes no group lookups");
}

// The plug-in refuses every change over a plain session.
void check_password_change(const kvoldapConfig &config, std::vector<std::string> &out) {
  if (config.allow_password_change == 1 && config.enable_ssl != 1 && config.start_tls != 1)
    out.push_back("ALLOW_PASSWORD_CHANGE=true: password changes are refused over plain sessions; "
                  "set ENABLE_SSL=true or START_TLS=true");
}

}  // namespace

// The order of the calls is the order of the warnings; a configuration without findings gives an
// empty vector.
std::vector<std::string> config_warnings(const kvoldapConfig &config) {
  std::vector<std::string> out;
  check_host_list(config, out);
  check_unused_keys(config, out);
  check_password_change(config, out);
  return out;
}

}  // namespace kvo_auth
