// The -H argument as the host list a session is created for.
#ifndef DZ_SEARCH_HOSTS_H
#define DZ_SEARCH_HOSTS_H

#include <string>

namespace dz_search {

// "ldap://a:389 ldap://[::1]:1389, b:2389" becomes "a:389 [::1]:1389
// b:2389". 0 with *list, or an LDAP result code with *error. With ssl
// given, ldaps:// URLs are taken too and *ssl tells whether the list is
// theirs; a list that mixes them with plain hosts is refused.
int host_list(const std::string &arg, std::string *list, std::string *error, bool *ssl = nullptr);

}  // namespace dz_search

#endif
