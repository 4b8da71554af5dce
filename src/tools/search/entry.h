// Reading a search entry as the server sent it: DN and attribute types
// with their lengths, so that a NUL in one is seen rather than cutting it.
#ifndef DZ_SEARCH_ENTRY_H
#define DZ_SEARCH_ENTRY_H

#include <functional>
#include <string>
#include <string_view>

#include "didizuvo/ldap.h"

namespace dz_search {

// False when the entry holds no readable DN.
bool entry_dn(LDAP *ld, LDAPMessage *entry, std::string *dn);

// values: ended by one whose bv_val is NULL; NULL for none.
using AttributeFn = std::function<void(std::string_view type, const struct berval *values)>;

// Calls fn for each attribute of the entry in the order the server sent
// them (values NULL for an attribute sent without values). False when the
// entry cannot be decoded; the attributes before the fault were seen.
bool for_each_attribute(LDAP *ld, LDAPMessage *entry, const AttributeFn &fn);

}  // namespace dz_search

#endif
