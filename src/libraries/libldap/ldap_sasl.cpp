// SASL binds: EXTERNAL is sent directly; other mechanisms go to a SASL
// plug-in when one is configured, else are sent as they are. Credentials
// never reach a trace.
#include <strings.h>

#include <cstdlib>

#include "libdebug/debug.h"
#include "libldap/ldap_bind.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_opreq.h"
#include "libldap/ldap_result.h"

namespace {

// Routes each bind by its mechanism: an empty one becomes a simple bind, EXTERNAL must come
// without credentials, and the others are recorded in the session before they are sent.
// ldap_sasl_bind and ldap_sasl_bind_s open an operation scope and share ldap_sasl_bind_int, with
// the async flag deciding whether the caller gets a message id or the final result. Synchronous
// binds that this code sends itself end in wait_for_bind. Recording swaps the stored mechanism and
// credentials under ld_lock, but sending and waiting happen after that lock is released.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_sasl.cpp";

int set_error(LDAP *ld, int rc) {
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

// The comparison ignores case, so "external" matches too. The mechanism must not be null: callers
// first turn null into "" or branch away on empty().
bool is_external(const char *mechanism) { return ::strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0; }

bool empty(const char *s) { return s == nullptr || *s == '\0'; }

int read_utf8_switch(LDAP *ld, int *utf8) { return ldap_get_option_direct(ld, LDAP_OPT_UTF8_IO, utf8); }

// Waits for the bind response, keeps its controls in the session and
// hands out the server's credentials; the bind's result code.
int wait_for_bind(LDAP *ld, int msgid, struct berval **servercredp) {
  LDAPMessage *res = nullptr;
  // A null time limit is passed. Zero (nothing arrived) and negative (failure) both leave here,
  // before res is parsed.
  if (ldap_result_int(ld, msgid, LDAP_MSG_ALL, nullptr, &res) <= 0) return ldap_op_failure_code(ld);
  LDAPControl **ctrls = nullptr;
  // The final 0 keeps res alive, because the same message is parsed again below for the
  // credentials; that second parse passes 1 and frees it.
  int rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 0);
  // A failure here is only traced: the bind's outcome comes from the second parse.
  if (rc != LDAP_SUCCESS)
    LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_s_int: couldn't parse result for controls. rc = %d\n", rc);
  (void)save_bind_controls(ld, ctrls);
  ldap_control_free(ctrls);
  return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, 1);
}

// Sends the bind (steps shared by the synchronous and asynchronous forms)
// and, when synchronous, waits for it.
int send_and_maybe_wait(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                        LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp,
                        int async, int *msgidp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_int: Sending %s Bind request\n", mechanism);
  // A local id leaves *msgidp untouched when sending fails, and lets synchronous callers pass a
  // null msgidp.
  int msgid = -1;
  int rc = ldap_sasl_bind_encode_and_send(ld, dn, mechanism, cred, sctrls, cctrls, &msgid, nullptr);
  if (rc != LDAP_SUCCESS) return rc;
  if (async) {
    *msgidp = msgid;
    return LDAP_SUCCESS;
  }
  return wait_for_bind(ld, msgid, servercredp);
}

}  // namespace

extern "C" {

// Replaces the session's stored mechanism and credentials with copies the session owns, then
// stores any controls given as session defaults. The copies are made before the old values are
// freed, so arguments pointing at those old values still work.
int ldap_record_sasl_bind(LDAP *ld, const char *mechanism, const struct berval *cred,
                          LDAPControl **serverctrls, LDAPControl **clientctrls) {
  char *mech = ldap_strdup(mechanism);
  struct berval *cred_copy = cred != nullptr ? ber_dup_berval(cred) : nullptr;
  // Null credentials are valid, as for EXTERNAL, so a null copy counts as out of memory only when
  // there was something to copy.
  if (mech == nullptr || (cred != nullptr && cred_copy == nullptr)) {
    std::free(mech);
    ber_free_berval(cred_copy);
    return set_error(ld, LDAP_NO_MEMORY);
  }
  // Until the lock is held the session is unchanged, so a failure only has to drop the two copies.
  if (LDAP_MUTEX_LOCK(&ld->ld_lock) != LDAP_SUCCESS) {
    std::free(mech);
    ber_free_berval(cred_copy);
    return set_error(ld, LDAP_COULD_NOT_LOCK);
  }
  ld->ld_bind_method = LDAP_BIND_METHOD_SASL;
  std::free(ld->ld_sasl_mech);
  ld->ld_sasl_mech = mech;
  ber_free_berval(ld->ld_sasl_cred);
  ld->ld_sasl_cred = cred_copy;
  LDAP_MUTEX_UNLOCK(&ld->ld_lock);
  // A bind without controls leaves the session's defaults alone: wiping
  // them would lose what the caller set for every later operation.
  int rc = LDAP_SUCCESS;
  if (serverctrls != nullptr) rc = ldap_set_option_direct(ld, LDAP_OPT_SERVER_CONTROLS, serverctrls);
  // Skipped if the server controls could not be set. Mechanism and credentials stay recorded even
  // when either step fails.
  if (rc == LDAP_SUCCESS && clientctrls != nullptr)
    rc = ldap_set_option_direct(ld, LDAP_OPT_CLIENT_CONTROLS, clientctrls);
  return rc;
}

// Sends without waiting, and handles only simple and EXTERNAL binds; other mechanisms get
// LDAP_PARAM_ERROR. Nothing is recorded here, and lc is passed on to the sender.
int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                          LDAPControl **serverctrls, int *msgidp, LDAPConn *lc) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_direct\n");
  if (msgidp == nullptr) return set_error(ld, LDAP_PARAM_ERROR);
  *msgidp = -1;
  int utf8 = 0;
  int rc = read_utf8_switch(ld, &utf8);
  if (rc != LDAP_SUCCESS) return rc;
  const char *mech = mechanism != nullptr ? mechanism : "";
  // Tests the pointer, so even a zero-length credential is refused for EXTERNAL.
  if (is_external(mech) && cred != nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_sasl_bind_direct: credentials given for external bind\n");
    return set_error(ld, LDAP_PARAM_ERROR);
  }
  if (*mech == '\0') {
    // Credentials are counted bytes: they need not end in a NUL.
    LDAPBindPassword pw{cred != nullptr ? cred->bv_val : nullptr, cred != nullptr ? cred->bv_len : 0, 0};
    return ldap_simple_bind_direct_pw(ld, dn, &pw, serverctrls, msgidp, lc);
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_direct: got mechanism %s\n", mech);
  if (!is_external(mech)) return set_error(ld, LDAP_PARAM_ERROR);
  return ldap_sasl_bind_encode_and_send(ld, dn, mech, nullptr, serverctrls, nullptr, msgidp, lc);
}

// Common path of both public forms. It needs msgidp only when async is set, and *msgidp stays -1
// until a bind has been sent.
int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                       LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp,
                       int async, int *msgidp) {
  LDAP_TRACE(LDAP_DBG_API,
             "ldap_sasl_bind_int: ld(%p) dn(%s) mechanism(%s) cred(%p), serverctrls(%p) clientctls(%p) servercredp(%p), async(%d), msgidp(%p)\n",
             static_cast<void *>(ld), ldap_op_text(dn, "<NULL>"), ldap_op_text(mechanism, "<NULL>"),
             static_cast<const void *>(cred), static_cast<void *>(serverctrls), static_cast<void *>(clientctrls),
             static_cast<void *>(servercredp), async, static_cast<void *>(msgidp));
  // Cleared ahead of the checks, so an early error cannot leave the caller with a stale pointer.
  if (servercredp != nullptr) *servercredp = nullptr;
  if (async && msgidp == nullptr) return set_error(ld, LDAP_PARAM_ERROR);
  if (msgidp != nullptr) *msgidp = -1;
  int utf8 = 0;
  int rc = read_utf8_switch(ld, &utf8);
  if (rc != LDAP_SUCCESS) return rc;

  if (empty(mechanism)) {
    int msgid = -1;
    // Sends without waiting in both forms, and rejects a null msgidp; the local id serves
    // synchronous callers, who may have none.
    rc = ldap_sasl_bind_direct(ld, dn, "", cred, serverctrls, &msgid, nullptr);
    if (rc != LDAP_SUCCESS) return rc;
    if (async) {
      *msgidp = msgid;
      return LDAP_SUCCESS;
    }
    return wait_for_bind(ld, msgid, servercredp);
  }
  if (is_external(mechanism)) {
    // A null or "" dn passes, but any other name is refused.
    if (!empty(dn) || cred != nullptr) return set_error(ld, LDAP_PARAM_ERROR);
    // Records the constant's spelling, while the bind below is sent with the caller's: "external"
    // goes out as typed.
    rc = ldap_record_sasl_bind(ld, LDAP_SASL_EXTERNAL, nullptr, serverctrls, clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
  } else {
    rc = ldap_record_sasl_bind(ld, mechanism, cred, serverctrls, clientctrls);
    if (rc != LDAP_SUCCESS) return rc;
    if (!async) {
      rc = ldap_sasl_bind_call_plugin(ld, dn, mechanism, cred, serverctrls, clientctrls, utf8, 0, nullptr);
      // These two codes, returned for example when no plug-in is configured or the configuration
      // file cannot be opened, fall through to sending the bind from here. Any other code is
      // final, success included; without this return, a bind the plug-in had completed would be
      // sent a second time.
      if (rc != LDAP_UNAVAILABLE_CRITICAL_EXTENSION && rc != LDAP_CONF_FILE_NOT_OPENED) return rc;
      LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_int: ldap_sasl_bind_call_plugin() returns rc = %d\n", rc);
      LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_int: Attempting to bind with ldap_sasl_bind_s_direct() instead\n");
    }
  }
  return send_and_maybe_wait(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp, async, msgidp);
}

// Goes straight to sending and waiting, without the plug-in and without recording the mechanism or
// credentials. A null mechanism is sent as "".
int ldap_sasl_bind_s_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, LDAPControl **clientctrls,
                            struct berval **servercredp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_s_direct \n");
  if (servercredp != nullptr) *servercredp = nullptr;
  return send_and_maybe_wait(ld, dn, ldap_op_text(mechanism, ""), cred, serverctrls, clientctrls,
                             servercredp, 0, nullptr);
}

int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                   LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind \n");
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  // Whatever the scope's status was, the caller sees LDAP_PARAM_ERROR.
  if (rc != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
  if (msgidp == nullptr) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind: bad parameters ld(%x) msgidp(%x)\n", ldap_op_ptr32(ld),
               ldap_op_ptr32(msgidp));
    set_error(ld, LDAP_PARAM_ERROR);
    counted.end();
    return LDAP_PARAM_ERROR;
  }
  int copied = 0;
  // May point serverctrls at an array allocated for this call, with copied set to say so. Only
  // then is it freed below, on failure as well; otherwise it still belongs to the caller.
  rc = use_default_controls(ld, &serverctrls, clientctrls, &copied);
  if (rc == LDAP_SUCCESS)
    rc = ldap_sasl_bind_int(ld, dn, mechanism, cred, serverctrls, clientctrls, nullptr, 1, msgidp);
  if (copied) ldap_control_free(serverctrls);
  counted.end();
  return rc;
}

int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                     LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_s: entered\n");
  // Done before the scope is opened, so the output is null even when that fails.
  if (servercredp != nullptr) *servercredp = nullptr;
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
  rc = ldap_sasl_bind_int(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp, 0, nullptr);
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_sasl_bind_s: returning rc=%d\n", rc);
  return rc;
}

}  // extern "C"
