// The library's public calls read an attribute by name and hand out C
// strings; listing them all as sent needs the entry's element, which this
// tool reads through a view of the library's own (the message is not
// disturbed).
#include "entry.h"

#include <cstdlib>

#include "libldap/ldap_int.h"

namespace dz_search {

namespace {

char *end_of(const BerElement &view, ber_len_t len) {
  size_t left = static_cast<size_t>(view.ber_end - view.ber_ptr);
  return view.ber_ptr + (len < left ? len : left);
}

// The bytes of one OCTET STRING at the view's position.
bool read_octets(BerElement *view, std::string *out) {
  struct berval *bv = nullptr;
  if (fber_scanf(view, "O", &bv) == LBER_ERROR || bv == nullptr) return false;
  out->assign(bv->bv_val, bv->bv_len);
  ber_free_berval(bv);
  return true;
}

}  // namespace

bool entry_dn(LDAPMessage *entry, std::string *dn) {
  BerElement view;
  ber_len_t len = 0;
  if (entry == nullptr || !ldap_msg_view(entry, &view)) return false;
  return fber_skip_tag(&view, &len) != LBER_ERROR && read_octets(&view, dn);
}

bool for_each_attribute(LDAPMessage *entry, const AttributeFn &fn) {
  BerElement view;
  if (entry == nullptr || !ldap_msg_view(entry, &view)) return false;
  ber_len_t len = 0;
  if (fber_skip_tag(&view, &len) == LBER_ERROR || fber_skip_element(&view) != 0 ||
      fber_skip_tag(&view, &len) == LBER_ERROR)
    return false;
  char *list_end = end_of(view, len);
  while (view.ber_ptr < list_end) {
    if (fber_skip_tag(&view, &len) == LBER_ERROR) return false;
    char *attr_end = end_of(view, len);
    std::string type;
    struct berval **values = nullptr;
    bool ok = read_octets(&view, &type) && fber_scanf(&view, "[V]", &values) != LBER_ERROR;
    if (ok) fn(type, values);
    ber_free_berval_array(values);
    if (!ok) return false;
    view.ber_ptr = attr_end;
  }
  return true;
}

}  // namespace dz_search
