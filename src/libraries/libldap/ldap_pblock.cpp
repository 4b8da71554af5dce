// Parameter blocks of the plug-in interface.
#include "libldap/ldap_pblock.h"

#include <new>
#include <utility>
#include <vector>

#include "didizuvo/ldap_codes.h"

// Blocks hold a handful of parameters; a short list beats a map.
struct ldap_pblock {
  // Keys are unique because ldap_pblock_set overwrites a match in place. The values stay the
  // caller's: freeing the block drops only the pointers.
  std::vector<std::pair<uint32_t, void *>> params;
};

extern "C" {

LDAPPBlock *ldap_pblock_new(void) { return new (std::nothrow) LDAPPBlock(); }

void ldap_pblock_free(LDAPPBlock *pb) { delete pb; }

int ldap_pblock_set(LDAPPBlock *pb, uint32_t param, void *value) {
  if (pb == nullptr) return LDAP_PARAM_ERROR;
  for (auto &p : pb->params) {
    if (p.first == param) {
      p.second = value;
      return LDAP_SUCCESS;
    }
  }
  // An exception must not cross the C interface; a failed append leaves the list as it was.
  try {
    pb->params.emplace_back(param, value);
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
  return LDAP_SUCCESS;
}

// Clears *value before the search, so a caller that ignores the return code, as register_locked
// does for LDAP_PB_PLUGIN_PRIVATE, reads null for an absent parameter.
int ldap_pblock_get(const LDAPPBlock *pb, uint32_t param, void **value) {
  if (value == nullptr) return 1;
  *value = nullptr;
  if (pb == nullptr) return 1;
  for (const auto &p : pb->params) {
    if (p.first == param) {
      *value = p.second;
      return 0;
    }
  }
  return 1;
}

LDAPPluginFn ldap_pblock_close_fn(const LDAPPBlock *pb) {
  void *fn = nullptr;
  // A parameter stored as null gives the same answer as one never set.
  if (ldap_pblock_get(pb, LDAP_PB_CLOSE_FN, &fn) != 0) return nullptr;
  return reinterpret_cast<LDAPPluginFn>(fn);
}

}  // extern "C"
