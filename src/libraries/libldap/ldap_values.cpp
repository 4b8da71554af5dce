// Reading an attribute's values out of an entry, walking its attribute
// types, counting and freeing value arrays.
#include "libldap/ldap_values.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vector>

#include "libdebug/debug.h"
#include "liblber/ber_int.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"

namespace {

char *clamp_end(const BerElement *ber, ber_len_t len) {
  size_t left = static_cast<size_t>(ber->ber_end - ber->ber_ptr);
  return ber->ber_ptr + (len < left ? len : left);
}

// Entries are walked header by header several times for every attribute
// asked for; the headers are read as the decoder reads them.
inline bool read_item_header(char **pos, const char *end, ber_len_t *len) {
  ber_tag_t tag;
  size_t header = dz::fber_parse_header(*pos, end, &tag, len);
  *pos += header;
  return header != 0;
}

inline bool skip_header(BerElement *ber, ber_len_t *len) {
  if (ber->ber_ptr == nullptr) return false;
  return read_item_header(&ber->ber_ptr, ber->ber_end, len);
}

// The next primitive item's contents where they lie, not copied. False when
// its header is bad or it claims more bytes than are left.
bool take_in_place(BerElement *ber, struct berval *out) {
  ber_len_t len;
  if (!skip_header(ber, &len) || len > static_cast<size_t>(ber->ber_end - ber->ber_ptr)) return false;
  out->bv_len = len;
  out->bv_val = ber->ber_ptr;
  ber->ber_ptr += len;
  return true;
}

// Whether the decoder's BER trace is on: then every item is read through
// fber_scanf, which shows each one in the trace.
bool ber_traced() {
  return LDAP_TRACE_ON() && (ldap_debug_get_mask() & ldap_debug_level_bits(LDAP_DBG_BER)) != 0;
}

enum class TypeMatch { yes, no, fault };

// No byte with the high bit set, eight at a time.
bool is_ascii(const char *bytes, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    high |= word;
  }
  for (; i < n; i++) high |= static_cast<unsigned char>(bytes[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// What an attribute type is compared with.
struct Wanted {
  const char *attr;
  size_t len;
  bool traced;
};

// Reads an attribute type as fber_scanf "s" would (at most
// LDAP_MAX_ATTR_TYPE_LEN bytes, up to a NUL, converted to the local code
// page when the string rule says so) and compares it with the wanted one
// regardless of case. Plain ASCII converts to itself: it is compared in
// place.
TypeMatch match_type(BerElement *view, const Wanted &w) {
  char *start = view->ber_ptr;
  struct berval type;
  if (!take_in_place(view, &type) || type.bv_len > LDAP_MAX_ATTR_TYPE_LEN) return TypeMatch::fault;
  if (!w.traced && is_ascii(type.bv_val, type.bv_len)) {
    // The type ends at its first NUL; strncasecmp stops at one before
    // w.len as the wanted type has none.
    if (type.bv_len < w.len || (type.bv_len > w.len && type.bv_val[w.len] != '\0')) return TypeMatch::no;
    return strncasecmp(type.bv_val, w.attr, w.len) == 0 ? TypeMatch::yes : TypeMatch::no;
  }
  view->ber_ptr = start;
  char text[LDAP_MAX_ATTR_TYPE_LEN + 1];
  ber_len_t size = sizeof text;
  if (fber_scanf(view, "s", text, &size) == LBER_ERROR) return TypeMatch::fault;
  return strcasecmp(text, w.attr) == 0 ? TypeMatch::yes : TypeMatch::no;
}

// Positions view at the value set of the attribute `attr` (compared without
// regard to case) of the entry. The walk stays inside the entry's attribute
// list, so the controls after the entry are never taken for an attribute.
bool find_attribute(BerElement *view, const char *attr) {
  const Wanted wanted{attr, std::strlen(attr), ber_traced()};
  ber_len_t len;
  if (!skip_header(view, &len)) return false;  // the entry
  if (!skip_header(view, &len)) return false;  // its DN
  view->ber_ptr = clamp_end(view, len);
  if (!skip_header(view, &len)) return false;  // its attributes
  char *list_end = clamp_end(view, len);
  while (view->ber_ptr < list_end) {
    if (!skip_header(view, &len)) return false;
    char *attr_end = clamp_end(view, len);
    TypeMatch m = match_type(view, wanted);
    if (m == TypeMatch::fault) return false;
    if (m == TypeMatch::yes) return true;
    view->ber_ptr = attr_end;
  }
  return false;
}

// The value set at the view's position, as fber_scanf hands it out.
void free_array(char **values) { ldap_value_free(values); }
void free_array(struct berval **values) { ldap_value_free_len(values); }

template <typename Value>
int read_values(BerElement *view, const char *set_format, Value ***out) {
  if (fber_scanf(view, set_format, out) != LBER_ERROR) return LDAP_SUCCESS;
  free_array(*out);
  *out = nullptr;
  return LDAP_DECODING_ERROR;
}

template <typename Value>
Value **get_values(LDAP *ld, LDAPMessage *entry, const char *attr, const char *set_format) {
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return nullptr;
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  Value **values = nullptr;
  if (entry == nullptr || attr == nullptr || !ldap_validate_msg(entry)) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
  } else {
    BerElement view;
    bool ok = ldap_msg_view(entry, &view) && find_attribute(&view, attr) &&
              read_values(&view, set_format, &values) == LDAP_SUCCESS;
    if (!ok) ldap_set_lderrno(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
  }
  ldap_end_operation(ld);
  return values;
}

// A new element over a copy of the entry's attribute list, decoding with
// the message's conversion settings. NULL when the entry cannot be read.
BerElement *attribute_walk(LDAPMessage *entry) {
  BerElement view;
  ber_len_t len;
  if (entry->msg_type != LDAP_RES_SEARCH_ENTRY || !ldap_msg_view(entry, &view)) return nullptr;
  if (fber_skip_tag(&view, &len) == LBER_ERROR || fber_skip_element(&view) != 0 ||
      fber_skip_tag(&view, &len) == LBER_ERROR)
    return nullptr;
  struct berval list = {static_cast<ber_len_t>(clamp_end(&view, len) - view.ber_ptr), view.ber_ptr};
  BerElement *walk = fber_init2(&list);
  if (walk == nullptr) return nullptr;
  if (view.ber_no_xlate != nullptr || view.ber_version != nullptr) {
    ber_uint_t no_xlate = view.ber_no_xlate != nullptr ? *view.ber_no_xlate : 0;
    ber_int_t version = view.ber_version != nullptr ? *view.ber_version : 0;
    if (fber_set_session_copies(walk, no_xlate, version) != 0) {
      fber_free(walk);
      return nullptr;
    }
  }
  return walk;
}

// The next attribute's type (its values skipped); NULL at the end, with
// *fault set when the list cannot be decoded.
char *next_type(BerElement *walk, bool *fault) {
  *fault = false;
  if (walk->ber_ptr >= walk->ber_end) return nullptr;
  ber_len_t len;
  char *type = nullptr;
  if (fber_skip_tag(walk, &len) == LBER_ERROR) {
    *fault = true;
    return nullptr;
  }
  char *attr_end = clamp_end(walk, len);
  if (fber_scanf(walk, "a", &type) == LBER_ERROR || type == nullptr) {
    free(type);
    *fault = true;
    return nullptr;
  }
  walk->ber_ptr = attr_end;
  return type;
}

// A new element over a copy of the entry's DN and attribute list, ending
// where the list ends, so that the controls after the entry never read as
// attributes. Nothing is converted: the walk has no session settings.
BerElement *entry_walk(LDAPMessage *entry) {
  BerElement view;
  ber_len_t len;
  if (entry->msg_type != LDAP_RES_SEARCH_ENTRY || !ldap_msg_view(entry, &view)) return nullptr;
  if (fber_skip_tag(&view, &len) == LBER_ERROR) return nullptr;
  char *start = view.ber_ptr;
  if (fber_skip_element(&view) != 0 || fber_skip_tag(&view, &len) == LBER_ERROR) return nullptr;
  struct berval bytes = {static_cast<ber_len_t>(clamp_end(&view, len) - start), start};
  return fber_init2(&bytes);
}

// Copies of the values of the set at the position, which ends the
// attribute. NULL in *vals for an empty set.
int copy_value_set(BerElement *ber, struct berval **vals) {
  *vals = nullptr;
  ber_len_t len;
  if (ber->ber_ptr >= ber->ber_end) return LDAP_SUCCESS;  // sent without a set
  if (fber_skip_tag(ber, &len) == LBER_ERROR) return LDAP_DECODING_ERROR;
  ber->ber_end = clamp_end(ber, len);
  std::vector<struct berval> found;
  struct berval bv;
  while (ber->ber_ptr < ber->ber_end) {
    if (!take_in_place(ber, &bv)) return LDAP_DECODING_ERROR;
    found.push_back(bv);
  }
  if (found.empty()) return LDAP_SUCCESS;
  auto *array = static_cast<struct berval *>(calloc(found.size() + 1, sizeof(struct berval)));
  if (array == nullptr) return LDAP_NO_MEMORY;
  for (size_t i = 0; i < found.size(); i++) {
    array[i].bv_val = static_cast<char *>(malloc(static_cast<size_t>(found[i].bv_len) + 1));
    if (array[i].bv_val == nullptr) {
      ber_bvarray_free(array);
      return LDAP_NO_MEMORY;
    }
    if (found[i].bv_len != 0) memcpy(array[i].bv_val, found[i].bv_val, found[i].bv_len);
    array[i].bv_val[found[i].bv_len] = '\0';
    array[i].bv_len = found[i].bv_len;
  }
  *vals = array;
  return LDAP_SUCCESS;
}

// One attribute of a walk: its type in place, its values copied when asked
// for. The walk moves past the attribute only when all of it decodes.
int next_attribute(BerElement *walk, struct berval *attr, struct berval **vals) {
  if (walk->ber_ptr >= walk->ber_end) return LDAP_SUCCESS;  // the end: attr->bv_val stays NULL
  char *start = walk->ber_ptr;
  char *list_end = walk->ber_end;
  ber_len_t len;
  bool ok = fber_skip_tag(walk, &len) != LBER_ERROR;
  char *attr_end = ok ? clamp_end(walk, len) : list_end;
  walk->ber_end = attr_end;
  struct berval type = {0, nullptr};
  int rc = ok && take_in_place(walk, &type) ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
  if (rc == LDAP_SUCCESS && vals != nullptr) rc = copy_value_set(walk, vals);
  walk->ber_end = list_end;
  if (rc != LDAP_SUCCESS) {
    walk->ber_ptr = start;
    return rc;
  }
  walk->ber_ptr = attr_end;
  *attr = type;
  return LDAP_SUCCESS;
}

int count_array(void **values) {
  int n = 0;
  while (values != nullptr && values[n] != nullptr) n++;
  return n;
}

}  // namespace

extern "C" {

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_values\n");
  return get_values<char>(ld, entry, attr, "[v]");
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_values_len\n");
  return get_values<struct berval>(ld, entry, attr, "[V]");
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_first_attribute\n");
  if (ber != nullptr) *ber = nullptr;
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return nullptr;
  char *type = nullptr;
  if (entry == nullptr || ber == nullptr || !ldap_validate_msg(entry)) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
  } else if ((*ber = attribute_walk(entry)) == nullptr) {
    ldap_set_lderrno(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
  } else {
    bool fault = false;
    type = next_type(*ber, &fault);
    ldap_set_lderrno(ld, fault ? LDAP_DECODING_ERROR : LDAP_SUCCESS, nullptr, nullptr);
  }
  ldap_end_operation(ld);
  return type;
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_next_attribute\n");
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return nullptr;
  char *type = nullptr;
  if (entry == nullptr || ber == nullptr || !ldap_validate_msg(entry)) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
  } else {
    bool fault = false;
    type = next_type(ber, &fault);
    ldap_set_lderrno(ld, fault ? LDAP_DECODING_ERROR : LDAP_SUCCESS, nullptr, nullptr);
  }
  ldap_end_operation(ld);
  return type;
}

int ldap_get_dn_ber(LDAP *ld, LDAPMessage *entry, BerElement **berout, struct berval *dn) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_dn_ber\n");
  if (berout != nullptr) *berout = nullptr;
  if (dn != nullptr) *dn = {0, nullptr};
  int rc = ldap_start_operation(ld);
  if (rc != LDAP_SUCCESS) return rc;
  BerElement *walk = nullptr;
  ber_len_t len;
  if (entry == nullptr || berout == nullptr || dn == nullptr || !ldap_validate_msg(entry)) {
    rc = LDAP_PARAM_ERROR;
  } else if ((walk = entry_walk(entry)) == nullptr || !take_in_place(walk, dn) ||
             fber_skip_tag(walk, &len) == LBER_ERROR) {
    fber_free(walk);
    *dn = {0, nullptr};
    rc = LDAP_DECODING_ERROR;
  } else {
    *berout = walk;
  }
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  ldap_end_operation(ld);
  return rc;
}

int ldap_get_attribute_ber(LDAP *ld, LDAPMessage *entry, BerElement *ber, struct berval *attr,
                           struct berval **vals) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_attribute_ber\n");
  if (attr != nullptr) *attr = {0, nullptr};
  if (vals != nullptr) *vals = nullptr;
  int rc = ldap_start_operation(ld);
  if (rc != LDAP_SUCCESS) return rc;
  if (entry == nullptr || ber == nullptr || attr == nullptr || !ldap_validate_msg(entry)) {
    rc = LDAP_PARAM_ERROR;
  } else if (entry->msg_type != LDAP_RES_SEARCH_ENTRY) {
    rc = LDAP_DECODING_ERROR;
  } else {
    rc = next_attribute(ber, attr, vals);
  }
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  ldap_end_operation(ld);
  return rc;
}

int ldap_count_values(char **values) { return count_array(reinterpret_cast<void **>(values)); }

int ldap_count_values_len(struct berval **values) { return count_array(reinterpret_cast<void **>(values)); }

void ldap_value_free(char **values) {
  if (values == nullptr) return;
  for (size_t i = 0; values[i] != nullptr; i++) free(values[i]);
  free(values);
}

void ldap_value_free_len(struct berval **values) { ber_free_berval_array(values); }

}  // extern "C"
