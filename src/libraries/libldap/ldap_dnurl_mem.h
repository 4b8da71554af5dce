// Allocation for the DN and URL code. Everything these modules hand to a
// caller is malloc'd; going through one place lets the tests make any single
// allocation fail and check that no failure path leaks or crashes.
#ifndef DZ_LIBLDAP_LDAP_DNURL_MEM_H
#define DZ_LIBLDAP_LDAP_DNURL_MEM_H

#include <cstddef>

namespace dz::ldap {

void *dnurl_malloc(std::size_t size);
void *dnurl_calloc(std::size_t count, std::size_t size);
char *dnurl_strdup(const char *text);
char *dnurl_strndup(const char *text, std::size_t length);

namespace testing {
// From now on the n-th allocation (0 = the next one) fails, once; -1 stops it.
void dnurl_fail_allocation(long n);
}  // namespace testing

}  // namespace dz::ldap

#endif
