// LDAP URL parsing inside the library: the form without defaults that
// referral chasing uses, and the URL branch of ldap_init.
#ifndef DZ_LIBLDAP_LDAP_URL_H
#define DZ_LIBLDAP_LDAP_URL_H

#include <string>

#include "didizuvo/ldap_url.h"

#ifdef __cplusplus
extern "C" {
#endif

// As ldap_url_parse, but what the URL leaves out stays out: a missing port
// is dz::ldap::kUrlPortNone (ldap) or kUrlPortSslNone (ldaps), a missing
// scope kUrlScopeNone, a missing filter NULL.
int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp);

#ifdef __cplusplus
}
#endif

namespace dz::ldap {

constexpr int kUrlPortNone = -1;
constexpr int kUrlPortSslNone = -2;
constexpr int kUrlScopeNone = -1;

// Decodes %XY escapes of text in place. A '%' with fewer than two characters
// after it ends the text; one not followed by two hex digits stays as it is.
// Returns false when the text held %00: it is decoded up to there only.
bool url_percent_decode(char *text);

// True when the first 256 characters of a host list hold "ldap://" or
// "ldaps://" in any letter case: ldap_init then takes the host list as a URL.
bool hostlist_holds_url(const char *hostlist);

// What ldap_init goes on with after a URL host list.
struct UrlHostList {
  std::string hosts;  // the host list to connect to
  int port = 0;       // the URL's port, 0 when ldap_init keeps its own
  bool ssl = false;   // the URL's scheme was ldaps
  bool named = false; // the URL named its host (not located through DNS)
};

// Parses a host list that hostlist_holds_url accepted as one LDAP URL
// (ldap_url_parse) and fills out. A URL that names a host gives that host
// and its port. A URL without a host names its servers through DNS server
// location (locate_url_servers). Returns 0, the URL parser's code,
// LDAP_INVALID_SYNTAX for a host holding white space (it would split into
// several hosts), or the code of server location. Traces as ldap_init.
int hostlist_from_url(const char *hostlist, UrlHostList &out);

// DNS server location for a URL without a host: the host list of the
// servers that hold dn (may be null), SSL servers when ssl is set.
// Returns 0 or a client code.
int locate_url_servers(const char *dn, bool ssl, std::string &hosts);

}  // namespace dz::ldap

#endif
