// Walking the entries and references of a chain, parsing a reference, and
// reading an entry's DN. A message handed out alone is a chain of one.
#include "libldap/ldap_getentry.h"

#include <cstdlib>

#include "libdebug/debug.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"

namespace {

// The first message of `type` at or after m.
LDAPMessage *find_type(LDAPMessage *m, uint32_t type) {
  // The test comes before the step, so m itself can be the answer. A caller that wants a later
  // message passes ldap_chain_next(m), and a null m gives null.
  for (; m != nullptr; m = ldap_chain_next(m))
    if (m->msg_type == type) return m;
  return nullptr;
}

// Counts from m to the end of the chain, not from the chain's head, so starting at the third of
// five messages gives at most 3.
int count_type(LDAPMessage *m, uint32_t type) {
  int n = 0;
  for (; m != nullptr; m = ldap_chain_next(m))
    if (m->msg_type == type) n++;
  return n;
}

// Bracket shared by the walking calls: none for an invalid session or
// message, else what `step` finds. `call` names the caller in the trace.
template <typename Step>
LDAPMessage *walk(LDAP *ld, LDAPMessage *msg, const char *call, Step step) {
  LDAP_TRACE(LDAP_DBG_API, "%s: ld(%p) msg(%p)\n", call, static_cast<void *>(ld), static_cast<void *>(msg));
  // A refused start leaves the caller uncounted, so this path must not reach ldap_end_operation.
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return nullptr;
  // Cleared before the search, so that a null answer for a chain with no further match is not read
  // together with an older error.
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  // `step` reads the chain link of its argument, so it runs only for a non-null message that
  // passed validation.
  LDAPMessage *found = (msg != nullptr && ldap_validate_msg(msg)) ? step(msg) : nullptr;
  LDAP_TRACE(LDAP_DBG_API, "%s: returning (%p)\n", call, static_cast<void *>(found));
  ldap_end_operation(ld);
  return found;
}

// Gives 0 for a null chain, but -1 when the session cannot be used or the chain fails validation.
// An entry, a reference, an entry and a final result give 2 for LDAP_RES_SEARCH_ENTRY.
int count(LDAP *ld, LDAPMessage *chain, const char *call, uint32_t type) {
  LDAP_TRACE(LDAP_DBG_API, "%s: ld(%p) msg(%p)\n", call, static_cast<void *>(ld), static_cast<void *>(chain));
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return -1;
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  int n = 0;
  if (chain != nullptr) n = ldap_validate_msg(chain) ? count_type(chain, type) : -1;
  LDAP_TRACE(LDAP_DBG_API, "%s: returning (%d)\n", call, n);
  ldap_end_operation(ld);
  return n;
}

// Decodes through a view, so the position of ref's own element does not move. After a failure
// *urls or *ctrls may already be filled, and the caller frees them.
int decode_reference(LDAPMessage *ref, char ***urls, LDAPControl ***ctrls) {
  BerElement view;
  if (!ldap_msg_view(ref, &view)) return LDAP_DECODING_ERROR;
  // The controls come after the URL sequence, so the URLs are stepped over even when the caller
  // does not want them.
  if (urls != nullptr) {
    if (fber_scanf(&view, "{v}", urls) == LBER_ERROR) return LDAP_DECODING_ERROR;
  } else if (fber_skip_element(&view) != 0) {
    return LDAP_DECODING_ERROR;
  }
  return ctrls != nullptr ? get_ctrls_from_ber(&view, ctrls) : LDAP_SUCCESS;
}

}  // namespace

extern "C" {

// The answer points into the chain and is not a copy, so it lasts no longer than the chain does.
LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) {
  return walk(ld, chain, "ldap_first_entry",
              [](LDAPMessage *m) { return find_type(m, LDAP_RES_SEARCH_ENTRY); });
}

// Starts behind `entry`, so passing the same message again cannot return it. References in between
// are passed over.
LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry) {
  return walk(ld, entry, "ldap_next_entry",
              [](LDAPMessage *m) { return find_type(ldap_chain_next(m), LDAP_RES_SEARCH_ENTRY); });
}

int ldap_count_entries(LDAP *ld, LDAPMessage *chain) {
  return count(ld, chain, "ldap_count_entries",
               LDAP_RES_SEARCH_ENTRY);
}

LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain) {
  return walk(ld, chain, "ldap_first_reference",
              [](LDAPMessage *m) { return find_type(m, LDAP_RES_SEARCH_REFERENCE); });
}

LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref) {
  return walk(ld, ref, "ldap_next_reference",
              [](LDAPMessage *m) { return find_type(ldap_chain_next(m), LDAP_RES_SEARCH_REFERENCE); });
}

int ldap_count_references(LDAP *ld, LDAPMessage *chain) {
  return count(ld, chain, "ldap_count_references",
               LDAP_RES_SEARCH_REFERENCE);
}

// Once the operation has started, freeit gives up a valid ref whatever the result code. When the
// start is refused, ref stays with the caller and the out pointers are not touched.
int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp, LDAPControl ***serverctrlsp,
                         int freeit) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_parse_reference: ld(%p) ref(%p) referralsp(%p) serverctrlsp(%p) freeit(%d)\n",
             static_cast<void *>(ld), static_cast<void *>(ref), static_cast<void *>(referralsp),
             static_cast<void *>(serverctrlsp), freeit);
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
  // Nulled before any check, so the error paths below leave nothing stale in them.
  if (referralsp != nullptr) *referralsp = nullptr;
  if (serverctrlsp != nullptr) *serverctrlsp = nullptr;

  int rc;
  if (ref == nullptr || !ldap_validate_msg(ref) || ref->msg_type != LDAP_RES_SEARCH_REFERENCE) {
    // An invalid message also reaches this branch and must not be freed, while a valid one of the
    // wrong type is.
    if (freeit && ref != nullptr && ldap_validate_msg(ref)) ldap_msgfree_direct(ref);
    rc = LDAP_PARAM_ERROR;
  } else {
    char **urls = nullptr;
    LDAPControl **ctrls = nullptr;
    rc = decode_reference(ref, referralsp != nullptr ? &urls : nullptr, serverctrlsp != nullptr ? &ctrls : nullptr);
    // The view used for decoding shares ref's bytes, so ref can go only after decode_reference has
    // returned.
    if (freeit) ldap_msgfree_direct(ref);
    if (rc != LDAP_SUCCESS) {
      // The URLs may have been decoded before the controls failed. They are dropped here, so the
      // caller gets both results or neither.
      ldap_value_free(urls);
      ldap_control_free(ctrls);
    } else {
      if (referralsp != nullptr) *referralsp = urls;
      if (serverctrlsp != nullptr) *serverctrlsp = ctrls;
    }
  }
  // Must come before ldap_end_operation: once this call is counted out, a waiting unbind may free
  // ld.
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  ldap_end_operation(ld);
  LDAP_TRACE(LDAP_DBG_API, "ldap_parse_reference: returning (%d)\n", rc);
  return rc;
}

int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referralsp, LDAPControl ***serverctrlsp,
                            int freeit) {
  LDAP_TRACE(LDAP_DBG_API,
             "ldap_parse_reference_np: ld(%p) ref(%p) referralsp(%p) serverctrlsp(%p) freeit(%d)\n",
             static_cast<void *>(ld), static_cast<void *>(ref), static_cast<void *>(referralsp),
             static_cast<void *>(serverctrlsp), freeit);
  int rc = ldap_parse_reference(ld, ref, referralsp, serverctrlsp, freeit);
  LDAP_TRACE(LDAP_DBG_API, "ldap_parse_reference_np: returning rc=%d\n", rc);
  return rc;
}

// The string is allocated for the caller. The format opens the sequence and takes its first
// string, the DN; it has no closing brace because the attributes that follow are not read.
char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_dn\n");
  if (ldap_start_operation(ld) != LDAP_SUCCESS) return nullptr;
  char *dn = nullptr;
  if (entry == nullptr || !ldap_validate_msg(entry)) {
    ldap_set_lderrno(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
  } else {
    BerElement view;
    if (!ldap_msg_view(entry, &view) || fber_scanf(&view, "{a", &dn) == LBER_ERROR) {
      LDAP_TRACE(LDAP_DBG_API, "ldap_get_dn: fber_scanf failed\n");
      ldap_set_lderrno(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
      free(dn);
      dn = nullptr;
    }
  }
  ldap_end_operation(ld);
  return dn;
}

}  // extern "C"
