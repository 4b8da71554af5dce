// Controls: encoding, decoding, copying and freeing lists, the session's
// default server controls and the controls of the last bind response.
#include "libldap/ldap_controls.h"

#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_options.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_controls.cpp";
// Context-specific, constructed tag number 0, the tag LDAP puts on the controls that follow a
// message's operation. put_ctrls_into_ber writes it and get_ctrls_from_ber looks for it.
constexpr ber_tag_t kControlsTag = 0xA0;

// Lists are NULL-terminated arrays of pointers. A NULL list and one holding only the terminator
// both count as 0.
size_t count_controls(LDAPControl **ctrls) {
  size_t n = 0;
  while (ctrls != nullptr && ctrls[n] != nullptr) n++;
  return n;
}

// Owns the struct, its OID and its value bytes, all from the C heap. Fields still NULL are fine,
// so a half-filled control can be passed here.
void free_control(LDAPControl *c) {
  if (c == nullptr) return;
  free(c->ldctl_oid);
  free(c->ldctl_value.bv_val);
  free(c);
}

// One control in the list: the next tag after the OID is the criticality
// (only before the value, once) or the value (once).
int decode_control(BerElement *ber, LDAPControl *ctrl) {
  ber_len_t len;
  if (fber_skip_tag(ber, &len) == LBER_ERROR) return LDAP_DECODING_ERROR;
  // The stated length is clamped to the bytes left, so end never points past the buffer: a length
  // of 40 with 25 bytes left puts end at ber_end.
  char *end = ber->ber_ptr + (len < static_cast<size_t>(ber->ber_end - ber->ber_ptr)
                                  ? len
                                  : static_cast<size_t>(ber->ber_end - ber->ber_ptr));
  // The OID, and later the value, go straight into ctrl. After an error nothing is freed here; the
  // caller frees ctrl with whatever it already holds.
  if (fber_scanf(ber, "a", &ctrl->ldctl_oid) == LBER_ERROR) {
    LDAP_TRACE(LDAP_DBG_API, "get_ctrls_from_ber: Error decoding a control OID\n");
    return LDAP_DECODING_ERROR;
  }
  // These flags enforce the order: a second BOOLEAN, a BOOLEAN after the value, a second value or
  // any other tag is a decoding error. With no BOOLEAN, ldctl_iscritical keeps the zero the caller
  // allocated it with, meaning not critical.
  bool have_criticality = false;
  bool have_value = false;
  while (ber->ber_ptr < end) {
    ber_tag_t tag = fber_peek_tag(ber, nullptr);
    if (tag == LBER_BOOLEAN && !have_criticality && !have_value) {
      ber_int_t critical = 0;
      if (fber_scanf(ber, "b", &critical) == LBER_ERROR) return LDAP_DECODING_ERROR;
      ctrl->ldctl_iscritical = critical != 0;
      have_criticality = true;
    } else if (tag == LBER_OCTETSTRING && !have_value) {
      if (fber_scanf(ber, "o", &ctrl->ldctl_value) == LBER_ERROR) return LDAP_DECODING_ERROR;
      have_value = true;
    } else {
      return LDAP_DECODING_ERROR;
    }
  }
  // An item that ran past the control's own length belongs to no control.
  return ber->ber_ptr == end ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
}

void trace_control(const LDAPControl *ctrl) {
  if (!LDAP_TRACE_ON()) return;
  LDAP_TRACE(LDAP_DBG_API, "get_ctrls_from_ber: Control OID = %s, critical = %s, value follows\n",
             ctrl->ldctl_oid, ctrl->ldctl_iscritical ? "Yes" : "No");
  if (ctrl->ldctl_value.bv_val != nullptr)
    LDAP_TRACE_DUMP(LDAP_DBG_BER, ctrl->ldctl_value.bv_val, static_cast<int32_t>(ctrl->ldctl_value.bv_len),
                    "get_ctrls_from_ber: control value:");
  else
    LDAP_TRACE(LDAP_DBG_API, "get_ctrls_from_ber: control value is NULL. \n");
}

// Copy of one control; *rc says why when NULL is returned.
LDAPControl *copy_control(const LDAPControl *from, int *rc) {
  if (from->ldctl_oid == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_copy_controls: OID is missing in control\n");
    *rc = LDAP_PARAM_ERROR;
    return nullptr;
  }
  // Lengths are checked as signed 32-bit numbers, so 0x80000000 turns negative and is refused
  // before anything is allocated.
  if (static_cast<int32_t>(from->ldctl_value.bv_len) < 0) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_copy_controls: length of value can't be less than 0\n");
    *rc = LDAP_PARAM_ERROR;
    return nullptr;
  }
  *rc = LDAP_NO_MEMORY;
  // Zeroed memory leaves bv_val NULL and bv_len 0, which is how a control without a value is
  // represented.
  auto *to = static_cast<LDAPControl *>(calloc(1, sizeof(LDAPControl)));
  if (to == nullptr) return nullptr;
  to->ldctl_oid = strdup(from->ldctl_oid);
  to->ldctl_iscritical = from->ldctl_iscritical;
  if (to->ldctl_oid == nullptr) {
    free(to);
    return nullptr;
  }
  // An empty value stays a value (distinct from none); a length without
  // bytes is no value.
  if (from->ldctl_value.bv_val != nullptr) {
    ber_len_t len = from->ldctl_value.bv_len;
    // The extra byte holds a terminating NUL that bv_len does not count. It also makes an empty
    // value allocate 1 byte rather than 0, so success gives a non-NULL pointer and the value stays
    // distinct from none.
    to->ldctl_value.bv_val = static_cast<char *>(malloc(len + 1));
    if (to->ldctl_value.bv_val == nullptr) {
      free_control(to);
      return nullptr;
    }
    if (len > 0) std::memcpy(to->ldctl_value.bv_val, from->ldctl_value.bv_val, len);
    to->ldctl_value.bv_val[len] = '\0';
    to->ldctl_value.bv_len = len;
  }
  *rc = LDAP_SUCCESS;
  return to;
}

}  // namespace

namespace dz {

// Appends the controls to ber as one tagged sequence holding a sequence per control. An empty or
// NULL list writes nothing and succeeds. On an error ber keeps what was written so far, with its
// sequences still open, so the caller cannot send it.
int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls) {
  LDAP_TRACE(LDAP_DBG_API, "put_ctrls_into_ber: ctrls=%p\n", static_cast<void *>(ctrls));
  int rc = LDAP_SUCCESS;
  if (count_controls(ctrls) > 0) {
    if (fber_printf(ber, "t{", kControlsTag) != 0) rc = LDAP_ENCODING_ERROR;
    for (size_t i = 0; rc == LDAP_SUCCESS && ctrls[i] != nullptr; i++) {
      const LDAPControl *c = ctrls[i];
      // The criticality is written even when false; only the value is optional, and it is left out
      // when bv_val is NULL.
      if (c->ldctl_oid == nullptr || fber_printf(ber, "{sb", c->ldctl_oid, c->ldctl_iscritical) != 0) {
        rc = LDAP_ENCODING_ERROR;
        break;
      }
      if (c->ldctl_value.bv_val != nullptr &&
          fber_printf(ber, "o", c->ldctl_value.bv_val, c->ldctl_value.bv_len) != 0)
        rc = LDAP_ENCODING_ERROR;
      else if (fber_printf(ber, "}") != 0)
        rc = LDAP_ENCODING_ERROR;
    }
    if (rc == LDAP_SUCCESS && fber_printf(ber, "}") != 0) rc = LDAP_ENCODING_ERROR;
  }
  LDAP_TRACE(LDAP_DBG_API, "put_ctrls_into_ber: return(rc=%d)\n", rc);
  return rc;
}

int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrls_p) {
  LDAP_TRACE(LDAP_DBG_API, "get_ctrls_from_ber: ctrls_p=%p\n", static_cast<void *>(ctrls_p));
  *ctrls_p = nullptr;
  // Peeking leaves the position alone. A message without controls is a success, with *ctrls_p left
  // NULL.
  if (fber_peek_tag(ber, nullptr) != kControlsTag) return LDAP_SUCCESS;
  ber_len_t len;
  fber_skip_tag(ber, &len);
  size_t left = static_cast<size_t>(ber->ber_end - ber->ber_ptr);
  char *end = ber->ber_ptr + (len < left ? len : left);

  LDAPControl **ctrls = nullptr;
  size_t n = 0;
  int rc = LDAP_SUCCESS;
  while (rc == LDAP_SUCCESS && ber->ber_ptr < end) {
    // Room for this control and the terminator: the third control (n = 2) needs 4 slots. The
    // result goes to a separate pointer because a failed realloc leaves the old array allocated,
    // and the cleanup below must still free it.
    auto **grown = static_cast<LDAPControl **>(realloc(ctrls, (n + 2) * sizeof(LDAPControl *)));
    if (grown == nullptr) {
      LDAP_TRACE(LDAP_DBG_API, "get_ctrls_from_ber: No memory to (re)allocate controls array\n");
      rc = LDAP_NO_MEMORY;
      break;
    }
    ctrls = grown;
    ctrls[n] = static_cast<LDAPControl *>(calloc(1, sizeof(LDAPControl)));
    // The list is terminated before the control is decoded, so ldap_control_free can walk it after
    // a failure at any point, including a failed calloc that leaves ctrls[n] NULL.
    ctrls[n + 1] = nullptr;
    if (ctrls[n] == nullptr) {
      LDAP_TRACE(LDAP_DBG_API, "get_ctrls_from_ber: No memory for LDAPControl structure\n");
      rc = LDAP_NO_MEMORY;
      break;
    }
    rc = decode_control(ber, ctrls[n]);
    if (rc == LDAP_SUCCESS) trace_control(ctrls[n]);
    n++;
  }
  // Each control is bounded by the buffer, not by this list. If the list ends at offset 30 and its
  // last control runs to 34, the loop stops but the positions differ, and the whole list is
  // rejected.
  if (rc == LDAP_SUCCESS && ber->ber_ptr != end) rc = LDAP_DECODING_ERROR;
  if (rc != LDAP_SUCCESS) {
    ldap_control_free(ctrls);
    ctrls = nullptr;
    n = 0;
  }
  *ctrls_p = ctrls;
  LDAP_TRACE(LDAP_DBG_API, "get_ctrls_from_ber: return(%d), ctrls=%p, %d controls returned\n", rc,
             static_cast<void *>(ctrls), static_cast<int>(n));
  return rc;
}

}  // namespace dz

extern "C" {

int ldap_get_msg_controls(LDAPMessage *msg, LDAPControl ***ctrls) {
  *ctrls = nullptr;
  BerElement view;
  // Controls come after the first element of the view, so that element is skipped whole and
  // decoding starts at what follows it.
  if (!ldap_msg_view(msg, &view) || fber_skip_element(&view) != 0) return LDAP_DECODING_ERROR;
  return get_ctrls_from_ber(&view, ctrls);
}

// Frees the controls and the array, so the caller's pointer is dead afterwards. NULL is accepted.
void ldap_control_free(LDAPControl **ctrls) {
  if (ctrls == nullptr) return;
  for (size_t i = 0; ctrls[i] != nullptr; i++) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_control_free: (%p)\n", static_cast<void *>(ctrls[i]));
    free_control(ctrls[i]);
  }
  free(ctrls);
}

void ldap_controls_free(LDAPControl **ctrls) { ldap_control_free(ctrls); }

// Deep copy: the result shares no memory with from and is freed with ldap_control_free. An empty
// or NULL source gives NULL and success; on failure *to_here is NULL too.
int ldap_copy_controls(LDAPControl ***to_here, LDAPControl **from) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_copy_controls\n");
  if (to_here == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_copy_controls: Invalid input to_here(%x)\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(to_here)));
    return LDAP_PARAM_ERROR;
  }
  *to_here = nullptr;
  size_t n = count_controls(from);
  if (n == 0) return LDAP_SUCCESS;
  // The zeroed array is a terminated list at each step. If copying the second of three controls
  // fails, copy[1] is NULL, so the free below releases copy[0] and stops there.
  auto **copy = static_cast<LDAPControl **>(calloc(n + 1, sizeof(LDAPControl *)));
  if (copy == nullptr) return LDAP_NO_MEMORY;
  for (size_t i = 0; i < n; i++) {
    int rc;
    copy[i] = copy_control(from[i], &rc);
    if (copy[i] == nullptr) {
      ldap_control_free(copy);
      return rc;
    }
  }
  *to_here = copy;
  return LDAP_SUCCESS;
}

int ldap_has_critical_control(LDAPControl **ctrls) {
  for (size_t i = 0; ctrls != nullptr && ctrls[i] != nullptr; i++)
    if (ctrls[i]->ldctl_iscritical) return 1;
  return 0;
}

}  // extern "C"

namespace dz {

// Fills in the session's default server controls when the caller gave none. *copied is 1 only when
// *serverctrls was replaced here, telling the caller to free it; it may still be NULL then, which
// ldap_control_free accepts. Client controls that are not critical are ignored.
int use_default_controls(LDAP *ld, LDAPControl ***serverctrls, LDAPControl **clientctrls, int *copied) {
  *copied = 0;
  if (ldap_has_critical_control(clientctrls)) {
    LDAP_TRACE(LDAP_DBG_API, "Critical client controls not supported\n");
    ldap_set_lderrno(ld, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, nullptr, nullptr);
    return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  }
  // Only a NULL pointer asks for the defaults. A list holding just the terminator counts as given
  // and so suppresses them.
  if (*serverctrls != nullptr) return LDAP_SUCCESS;
  LDAPControl **defaults = nullptr;
  int rc = ldap_get_option_direct(ld, LDAP_OPT_SERVER_CONTROLS, &defaults);
  if (rc != LDAP_SUCCESS) return rc;
  *serverctrls = defaults;
  *copied = 1;
  return LDAP_SUCCESS;
}

// Replaces the controls kept on the default connection with a copy of ctrls, which stays the
// caller's. A NULL or empty list clears them.
int save_bind_controls(LDAP *ld, LDAPControl **ctrls) {
  LDAPConn *lc = ld->ld_defconn;
  if (lc == nullptr) return LDAP_PARAM_ERROR;
  LDAPControl **copy = nullptr;
  // Copying comes before locking, so running out of memory leaves the stored controls as they were
  // and the lock covers only the pointer swap.
  int rc = ldap_copy_controls(&copy, ctrls);
  if (rc != LDAP_SUCCESS) return rc;
  if (LDAP_MUTEX_LOCK(&lc->lconn_ctrl_lock) != LDAP_SUCCESS) {
    ldap_control_free(copy);
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  LDAPControl **old = lc->lconn_bind_ctrls;
  lc->lconn_bind_ctrls = copy;
  LDAP_MUTEX_UNLOCK(&lc->lconn_ctrl_lock);
  // Freed after unlocking: ldap_get_bind_controls copies under the same lock, so once the swap is
  // done it can no longer reach the old list.
  ldap_control_free(old);
  return LDAP_SUCCESS;
}

}  // namespace dz

extern "C" {

// Gives the caller its own copy of the stored controls, to be freed by the caller; NULL with
// success when none are stored. Once ldap_start_operation succeeds, each path must reach
// ldap_end_operation, hence the single exit.
int ldap_get_bind_controls(LDAP *ld, LDAPControl ***ctrlsp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_bind_controls\n");
  int rc = ldap_start_operation(ld);
  if (rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_get_bind_controls: returning rc=%d\n", rc);
    return rc;
  }
  LDAPConn *lc = ld->ld_defconn;
  if (ctrlsp == nullptr || lc == nullptr) {
    rc = LDAP_PARAM_ERROR;
  } else if (LDAP_MUTEX_LOCK(&lc->lconn_ctrl_lock) != LDAP_SUCCESS) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    rc = LDAP_COULD_NOT_LOCK;
  } else {
    // The copy is made while the lock is held, or save_bind_controls could free the list in the
    // middle of it.
    rc = ldap_copy_controls(ctrlsp, lc->lconn_bind_ctrls);
    LDAP_MUTEX_UNLOCK(&lc->lconn_ctrl_lock);
  }
  ldap_end_operation(ld);
  LDAP_TRACE(LDAP_DBG_API, "ldap_get_bind_controls: returning rc=%d\n", rc);
  return rc;
}

}  // extern "C"

namespace dz {

// Drops ctrl from the list by pointer, not by OID, and drops each occurrence. The other controls
// move to a new array without being copied. When none remain *ctrls becomes NULL.
int remove_control(LDAPControl *ctrl, LDAPControl ***ctrls, int freeit) {
  size_t n = count_controls(*ctrls);
  size_t kept = 0;
  for (size_t i = 0; i < n; i++)
    if ((*ctrls)[i] != ctrl) kept++;
  LDAPControl **fresh = nullptr;
  if (kept > 0) {
    // Allocated before the old array is touched, so on LDAP_NO_MEMORY the list and ctrl are
    // unchanged. With 3 entries and 1 match, kept is 2 and the third slot is the zeroed
    // terminator.
    fresh = static_cast<LDAPControl **>(calloc(kept + 1, sizeof(LDAPControl *)));
    if (fresh == nullptr) return LDAP_NO_MEMORY;
    size_t j = 0;
    for (size_t i = 0; i < n; i++)
      if ((*ctrls)[i] != ctrl) fresh[j++] = (*ctrls)[i];
  }
  // Only the array goes; the controls it pointed to now belong to the new one. Without freeit,
  // ctrl passes back to the caller.
  free(*ctrls);
  *ctrls = fresh;
  if (freeit) free_control(ctrl);
  return LDAP_SUCCESS;
}

}  // namespace dz
