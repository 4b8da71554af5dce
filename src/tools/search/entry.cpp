// DNs and attribute types are listed as sent, NUL bytes and all, so the
// entry is read with the length-keeping calls rather than as C strings.
#include "entry.h"

namespace dz_search {

namespace {

// Frees the walk however the reading ends.
class EntryWalk {
 public:
  EntryWalk() = default;
  ~EntryWalk() { fber_free(ber_); }
  EntryWalk(const EntryWalk &) = delete;
  EntryWalk &operator=(const EntryWalk &) = delete;
  BerElement **out() { return &ber_; }
  BerElement *get() const { return ber_; }

 private:
  BerElement *ber_ = nullptr;
};

}  // namespace

bool entry_dn(LDAP *ld, LDAPMessage *entry, std::string *dn) {
  EntryWalk walk;
  struct berval bv = {0, nullptr};
  if (ldap_get_dn_ber(ld, entry, walk.out(), &bv) != LDAP_SUCCESS) return false;
  dn->assign(bv.bv_val, bv.bv_len);
  return true;
}

bool for_each_attribute(LDAP *ld, LDAPMessage *entry, const AttributeFn &fn) {
  EntryWalk walk;
  struct berval dn = {0, nullptr};
  if (ldap_get_dn_ber(ld, entry, walk.out(), &dn) != LDAP_SUCCESS) return false;
  for (;;) {
    struct berval type = {0, nullptr};
    struct berval *values = nullptr;
    if (ldap_get_attribute_ber(ld, entry, walk.get(), &type, &values) != LDAP_SUCCESS) return false;
    if (type.bv_val == nullptr) return true;
    fn(std::string_view(type.bv_val, type.bv_len), values);
    ber_bvarray_free(values);
  }
}

}  // namespace dz_search
