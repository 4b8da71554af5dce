// Finding the servers of a URL that names no host. DNS server location is
// not part of the library yet: until it is, such a URL is refused here and
// ldap_init fails without a session.
#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_url.h"

namespace dz::ldap {

int locate_url_servers(const char *dn, bool ssl, std::string &hosts) {
  (void)dn;
  (void)ssl;
  hosts.clear();
  LDAP_TRACE(LDAP_DBG_API, "ldap_init: URL names no host and DNS server location is not available\n");
  return LDAP_NOT_SUPPORTED;
}

}  // namespace dz::ldap
