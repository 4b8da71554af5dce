// Walking the attributes of a search entry.
#ifndef DZ_SEARCH_ENTRY_H
#define DZ_SEARCH_ENTRY_H

#include <functional>

#include "didizuvo/ldap.h"

namespace dz_search {

using AttributeFn = std::function<void(const char *type, struct berval **values)>;

// Calls fn for each attribute of the entry in the order the server sent
// them (values NULL for an attribute sent without values). False when the
// entry cannot be decoded; the attributes before the fault were seen.
bool for_each_attribute(LDAPMessage *entry, const AttributeFn &fn);

}  // namespace dz_search

#endif
