// The URL branch of ldap_init: a host list written as an LDAP URL.
#include <cstring>
#include <memory>
#include <new>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_url.h"

namespace dz::ldap {
namespace {

// Only the start of a host list is looked at for a scheme.
constexpr size_t kSchemeSearchLength = 256;

struct DescFree {
  void operator()(LDAPURLDesc *desc) const { ldap_free_urldesc(desc); }
};

bool holds_white_space(const char *text) { return std::strpbrk(text, " \t\n\r\f\v") != nullptr; }

int resolve(const char *hostlist, UrlHostList &out) {
  out = UrlHostList{};
  LDAPURLDesc *parsed = nullptr;
  int rc = ldap_url_parse(hostlist, &parsed);
  if (rc != LDAP_SUCCESS) return rc;
  std::unique_ptr<LDAPURLDesc, DescFree> desc(parsed);
  out.ssl = desc->lud_scheme[4] == 's' || desc->lud_scheme[4] == 'S';

  if (desc->lud_host != nullptr) {
    // ldap_init walks its host list at blanks: a host with one would turn
    // into several other hosts.
    if (holds_white_space(desc->lud_host)) {
      LDAP_TRACE(LDAP_DBG_API, "ldap_init: bad host (%s) in URL\n", desc->lud_host);
      return LDAP_INVALID_SYNTAX;
    }
    LDAP_TRACE(LDAP_DBG_API, "ldap_init: Found host (%s) in URL\n", desc->lud_host);
    out.hosts = desc->lud_host;
    out.named = true;
    if (desc->lud_port > 0) out.port = desc->lud_port;
    return LDAP_SUCCESS;
  }

  if (desc->lud_dn != nullptr) LDAP_TRACE(LDAP_DBG_API, "ldap_init: Found DN (%s) in URL\n", desc->lud_dn);
  return locate_url_servers(desc->lud_dn, out.ssl, out.hosts);
}

}  // namespace

bool hostlist_holds_url(const char *hostlist) {
  if (hostlist == nullptr) return false;
  char lower[kSchemeSearchLength + 1];
  size_t n = strnlen(hostlist, kSchemeSearchLength);
  // ASCII only: the host's locale must not decide what a scheme is.
  for (size_t i = 0; i < n; ++i) {
    char c = hostlist[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  lower[n] = '\0';
  return std::strstr(lower, "ldap://") != nullptr || std::strstr(lower, "ldaps://") != nullptr;
}

int hostlist_from_url(const char *hostlist, UrlHostList &out) {
  try {
    return resolve(hostlist, out);
  } catch (const std::bad_alloc &) {
    out = UrlHostList{};
    return LDAP_NO_MEMORY;
  }
}

}  // namespace dz::ldap
