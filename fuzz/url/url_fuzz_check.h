// One fuzz input through the URL parser and the ldap_init URL branch, with
// the properties any result must have. Shared by the fuzzer and by the test
// that replays the corpus and the regression inputs.
#ifndef DZ_FUZZ_URL_URL_FUZZ_CHECK_H
#define DZ_FUZZ_URL_URL_FUZZ_CHECK_H

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "didizuvo/ldap_codes.h"
#include "didizuvo/ldap_url.h"
#include "libldap/ldap_url.h"

namespace dz::fuzz {

inline std::string check_desc(const char *url, const LDAPURLDesc *d, bool defaults) {
  // Decoding only shrinks text: no part can be longer than the URL.
  size_t limit = std::strlen(url);
  for (const char *part : {d->lud_host, d->lud_dn, defaults ? nullptr : d->lud_filter})
    if (part != nullptr && std::strlen(part) > limit) return "a part longer than the URL";
  if (d->lud_scheme == nullptr) return "no scheme";
  if (strcasecmp(d->lud_scheme, "ldap") != 0 && strcasecmp(d->lud_scheme, "ldaps") != 0)
    return std::string("bad scheme ") + d->lud_scheme;
  if (d->lud_string != nullptr) return "working copy handed out";
  int lowest = defaults ? 0 : -2;
  if (d->lud_port < lowest || d->lud_port > 65535) return "port out of range: " + std::to_string(d->lud_port);
  if (d->lud_scope < (defaults ? 0 : -1) || d->lud_scope > 2) return "bad scope " + std::to_string(d->lud_scope);
  if (defaults && d->lud_filter == nullptr) return "no default filter";
  if (d->lud_host != nullptr && *d->lud_host == '\0') return "empty host instead of none";
  if (d->lud_attrs != nullptr) {
    if (d->lud_attrs[0] == nullptr) return "empty attribute array instead of none";
    for (char **a = d->lud_attrs; *a != nullptr; ++a)
      if (std::strlen(*a) > limit) return "an attribute longer than the URL";
  }
  return "";
}

inline std::string check_parse(const char *url, bool defaults) {
  LDAPURLDesc *desc = reinterpret_cast<LDAPURLDesc *>(1);
  int rc = defaults ? ldap_url_parse(url, &desc) : ldap_url_parse_internal(url, &desc);
  if (rc != LDAP_SUCCESS) {
    if (desc != nullptr) return "descriptor left set on failure";
    if (rc != LDAP_URL_ERR_NOTLDAP && rc != LDAP_URL_ERR_BADSCOPE && rc != LDAP_INVALID_SYNTAX)
      return "unexpected code " + std::to_string(rc);
    return "";
  }
  if (desc == nullptr) return "success without a descriptor";
  std::string fault = check_desc(url, desc, defaults);
  ldap_free_urldesc(desc);
  return fault;
}

// Returns "" or what went wrong.
inline std::string check_url_input(const uint8_t *data, size_t size) {
  // The API takes C strings: a heap copy of exactly the input and its NUL.
  std::unique_ptr<char[]> text(new char[size + 1]);
  if (size > 0) std::memcpy(text.get(), data, size);
  text[size] = '\0';

  std::string fault = check_parse(text.get(), false);
  if (fault.empty()) fault = check_parse(text.get(), true);
  if (!fault.empty()) return fault;

  if (ldap::hostlist_holds_url(text.get())) {
    ldap::UrlHostList target;
    int rc = ldap::hostlist_from_url(text.get(), target);
    if (rc == LDAP_SUCCESS) {
      if (target.hosts.empty()) return "ldap_init target without a host";
      if (target.hosts.find_first_of(" \t\n") != std::string::npos) return "host list split by a blank";
      if (target.port < 0 || target.port > 65535) return "bad ldap_init port";
    }
  }

  // Percent-decoding in place never grows the text.
  std::unique_ptr<char[]> copy(new char[size + 1]);
  std::memcpy(copy.get(), text.get(), size + 1);
  size_t before = std::strlen(copy.get());
  bool whole = ldap::url_percent_decode(copy.get());
  if (std::strlen(copy.get()) > before) return "percent-decoding grew the text";
  if (!whole && std::strstr(text.get(), "%00") == nullptr) return "%00 reported where there is none";
  return "";
}

}  // namespace dz::fuzz

#endif
