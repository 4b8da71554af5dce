// ldap_unbind and its two other forms.
#include "libldap/ldap_unbind.h"

#include "libdebug/debug.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_free.h"
#include "libldap/ldap_init.h"

namespace {
// Ends a session in two phases: under ld_lock it marks the session as unbinding, then sleeps until
// the count of active operations is zero, and only then frees it. The other two entry points
// forward to ldap_unbind, so they block and return codes in the same way.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_unbind.cpp";
}

extern "C" {

int ldap_unbind(LDAP *ld) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_unbind: ld(%p)\n", static_cast<void *>(ld));
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (!ldap_validate_ld(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_unbind: bad ld provided ld(%p)\n", static_cast<void *>(ld));
    return LDAP_PARAM_ERROR;
  }
  if (LDAP_MUTEX_LOCK(&ld->ld_lock) != LDAP_SUCCESS) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  // A second unbind of the same session would free it twice.
  if (dz::ldap::unbinding_mark(ld).load()) {
    LDAP_MUTEX_UNLOCK(&ld->ld_lock);
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_unbind: bad ld provided ld(%p)\n", static_cast<void *>(ld));
    return LDAP_PARAM_ERROR;
  }
  dz::ldap::unbinding_mark(ld).store(1);
  // The wait gives up ld_lock while it sleeps, and the count is tested again after each wakeup,
  // since a condition wait may also return without cause.
  while (dz::ldap::active_ops(ld).load() > 0) {
    int rc = dzpt_cond_wait(&ld->ld_op_cond, &ld->ld_lock);
    if (rc != 0) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_unbind: pthread_cond_wait failed. errno %d\n", rc);
      LDAP_MUTEX_UNLOCK(&ld->ld_lock);
      return LDAP_COULD_NOT_LOCK;
    }
  }
  // ld_lock is a member of the session, so it is released before the session is freed.
  LDAP_MUTEX_UNLOCK(&ld->ld_lock);
  ldap_ld_free(ld);
  return LDAP_SUCCESS;
}

int ldap_unbind_s(LDAP *ld) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_unbind_s\n");
  return ldap_unbind(ld);
}

// Both control lists are ignored.
int ldap_unbind_ext(LDAP *ld, LDAPControl **, LDAPControl **) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_unbind_ext\n");
  return ldap_unbind(ld);
}

}  // extern "C"
