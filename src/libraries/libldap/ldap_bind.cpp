// Simple binds, the bind request encodings and the sending path that simple
// and SASL binds share. Passwords and credentials never reach a trace.
#include "libldap/ldap_bind.h"

#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_opreq.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_request.h"
#include "libldap/ldap_result.h"

namespace {

// Turns a DN with a password or SASL credentials into a bind request and sends it on one
// connection. Calls such as ldap_simple_bind count themselves through OperationScope, then use the
// direct forms, which pack their arguments into a BindRequest for send_bind. That function picks
// the connection, takes a message from it, has encode write the request under the message's id and
// passes both to ldap_request_send. The id comes back through msgidp, and the waiting calls use it
// to fetch the reply. Failures are normally left in the session error as well as returned.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_bind.cpp";

// One bind request to encode: simple when mechanism is NULL.
struct BindRequest {
  const char *dn;
  // Used by a simple bind only, as cred is by a SASL bind. All pointers here are borrowed from the
  // caller; nothing in this struct is freed.
  const LDAPBindPassword *pw;
  const char *mechanism;
  const struct berval *cred;
  LDAPControl **sctrls;
};

int set_error(LDAP *ld, int rc) {
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

// The trace a simple bind leaves when it fails before sending.
int simple_fail(LDAP *ld, int rc, const char *why) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind_direct: returning rc=%d, error=%s\n", rc, why);
  return set_error(ld, rc);
}

int encode(BerElement *ber, int msgid, int version, const BindRequest &r) {
  return r.mechanism == nullptr ? ldap_put_simple_bind(ber, msgid, version, r.dn, r.pw, r.sctrls)
                                : ldap_put_sasl_bind(ber, msgid, version, r.dn, r.mechanism, r.cred, r.sctrls);
}

// Finds the connection, encodes the request and sends it without a time-out.
int send_bind(LDAP *ld, LDAPConn *lc, const BindRequest &r, int *msgidp) {
  const bool sasl = r.mechanism != nullptr;
  *msgidp = -1;
  if (lc == nullptr) lc = get_default_connection(ld);
  if (lc == nullptr) {
    if (sasl)
      LDAP_TRACE(LDAP_DBG_ERROR, "ldap_sasl_bind_encode_and_send: NULL server connection\n");
    else
      LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind_direct: found NULL server\n");
    return set_error(ld, LDAP_ENCODING_ERROR);
  }
  // The message is taken from the connection's table, so a connection without one is turned away
  // before ldap_op_message_new runs.
  if (lc->lconn_table == nullptr)
    return sasl ? set_error(ld, LDAP_ENCODING_ERROR) : simple_fail(ld, LDAP_ENCODING_ERROR, "LDAP_ENCODING_ERROR");
  LDAPMessage *req = nullptr;
  int rc = ldap_op_message_new(lc, &req);
  if (rc != LDAP_SUCCESS)
    return rc == LDAP_NO_MEMORY && !sasl ? simple_fail(ld, rc, "LDAP_NO_MEMORY") : set_error(ld, rc);
  // From here a failure has both a buffer and a message to give back, so errors collect in rc and
  // leave through one exit.
  BerElement *ber = ldap_alloc_ber(ld, 0);
  // Version 3 is the starting value; the session option may replace it, and a failure to read the
  // option stops the bind before encoding.
  int version = LDAP_VERSION3;
  rc = ber == nullptr ? LDAP_NO_MEMORY : ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (rc == LDAP_SUCCESS && encode(ber, req->msg_id, version, r) != LDAP_SUCCESS) rc = LDAP_ENCODING_ERROR;
  if (rc != LDAP_SUCCESS) {
    fber_free(ber);
    ldap_request_abandon(req);
    return set_error(ld, rc);
  }
  // The id is copied out first: once ldap_request_send has been called, neither req nor ber is
  // touched here again, whether the send worked or not.
  int msgid = req->msg_id;
  rc = ldap_request_send(ld, req, LDAP_REQ_BIND, ber, nullptr);
  if (rc != LDAP_SUCCESS) return rc;
  *msgidp = msgid;
  return set_error(ld, LDAP_SUCCESS);
}

}  // namespace

extern "C" {

int ldap_put_simple_bind(BerElement *ber, int msgid, int version, const char *dn,
                         const LDAPBindPassword *pw, LDAPControl **sctrls) {
  // Stands in for a null pw or a null password pointer, so the encoder below has a string to write
  // and the request still carries its authentication field.
  static const LDAPBindPassword kEmpty{"", 0, 1};
  if (pw == nullptr || pw->pw == nullptr) pw = &kEmpty;
  const char *name = dn != nullptr ? dn : "";
  int rc;
  // Text goes through the "s" format, which takes no length, so pw_len is ignored. Counted bytes
  // go through "o" with pw_len and may therefore contain zero bytes.
  if (pw->as_text)
    rc = fber_printf(ber, "{it{ists}", msgid, LDAP_REQ_BIND, version, name, LDAP_AUTH_SIMPLE, pw->pw);
  else
    rc = fber_printf(ber, "{it{isto}", msgid, LDAP_REQ_BIND, version, name, LDAP_AUTH_SIMPLE, pw->pw,
                     pw->pw_len);
  // The format above opens two sequences and closes one. The outer message stays open because
  // controls belong beside the bind operation, not inside it; the last "}" then closes it.
  if (rc != 0 || put_ctrls_into_ber(ber, sctrls) != LDAP_SUCCESS || fber_printf(ber, "}") != 0)
    return LDAP_ENCODING_ERROR;
  return LDAP_SUCCESS;
}

int ldap_put_sasl_bind(BerElement *ber, int msgid, int version, const char *dn, const char *mechanism,
                       const struct berval *cred, LDAPControl **sctrls) {
  const char *name = dn != nullptr ? dn : "";
  const char *mech = mechanism != nullptr ? mechanism : "";
  // Leaves three sequences open: the message, the bind operation and the SASL part, to which the
  // credentials may still be added.
  if (fber_printf(ber, "{it{ist{s", msgid, LDAP_REQ_BIND, version, name, LDAP_AUTH_SASL, mech) != 0)
    return LDAP_ENCODING_ERROR;
  // A null cred leaves the field out altogether, whereas a berval of length 0 writes an empty one;
  // the two are different requests to a server.
  if (cred != nullptr && fber_printf(ber, "o", cred->bv_val, cred->bv_len) != 0) return LDAP_ENCODING_ERROR;
  // Two braces end the SASL part and the bind operation, then the controls follow, then the
  // message is closed. Controls written any earlier would land inside the bind.
  if (fber_printf(ber, "}}") != 0 || put_ctrls_into_ber(ber, sctrls) != LDAP_SUCCESS ||
      fber_printf(ber, "}") != 0)
    return LDAP_ENCODING_ERROR;
  return LDAP_SUCCESS;
}

int ldap_simple_bind_direct_pw(LDAP *ld, const char *dn, const LDAPBindPassword *pw,
                               LDAPControl **serverctrls, int *msgidp, LDAPConn *lc) {
  LDAP_TRACE(LDAP_DBG_API,
             "ldap_simple_bind_direct: entering with ld(%x) dn(%s) pw(***) serverctrls(%x) msgidp(%p) connection(%x)\n",
             ldap_op_ptr32(ld), ldap_op_text(dn, "<NULL>"), ldap_op_ptr32(serverctrls),
             static_cast<void *>(msgidp), ldap_op_ptr32(lc));
  // Checked here because send_bind stores -1 through msgidp before it does anything else.
  if (msgidp == nullptr) return set_error(ld, LDAP_PARAM_ERROR);
  BindRequest r{dn, pw, nullptr, nullptr, serverctrls};
  int rc = send_bind(ld, lc, r, msgidp);
  if (rc != LDAP_SUCCESS)
    LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind_direct: returning rc=%d, error=%s\n", rc,
               ldap_err2string(ldap_get_lderrno_direct(ld)));
  return rc;
}

int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *passwd, LDAPControl **serverctrls,
                            int *msgidp, LDAPConn *lc) {
  // A null passwd keeps length 0 and a null pointer, which ldap_put_simple_bind replaces with its
  // empty password. The struct can live on the stack since it is read only during the call below.
  LDAPBindPassword pw{passwd, passwd != nullptr ? static_cast<ber_len_t>(std::strlen(passwd)) : 0, 1};
  return ldap_simple_bind_direct_pw(ld, dn, &pw, serverctrls, msgidp, lc);
}

int ldap_sasl_bind_encode_and_send(LDAP *ld, const char *dn, const char *mechanism,
                                   const struct berval *cred, LDAPControl **serverctrls,
                                   LDAPControl ** /*clientctrls: never sent*/, int *msgidp,
                                   LDAPConn *lc) {
  if (msgidp == nullptr) return set_error(ld, LDAP_PARAM_ERROR);
  // A null mechanism would make send_bind encode a simple bind, so it becomes an empty string to
  // keep the request a SASL one.
  BindRequest r{dn, nullptr, mechanism != nullptr ? mechanism : "", cred, serverctrls};
  return send_bind(ld, lc, r, msgidp);
}

int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind: entering with ld(%x) dn(%s) pw(***)\n", ldap_op_ptr32(ld),
             ldap_op_text(dn, "<NULL>"));
  dz::ldap::OperationScope counted(ld);
  if (!counted.started()) return -1;
  int msgid = -1;
  int rc = ldap_simple_bind_direct(ld, dn, passwd, nullptr, &msgid, nullptr);
  counted.end();
  // The result code is narrowed to -1, because a positive return value is the message id here.
  if (rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind: returning rc=-1\n");
    return -1;
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind: returning msgid=%d\n", msgid);
  return msgid;
}

int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind_s: \n");
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  int msgid = -1;
  rc = ldap_simple_bind_direct(ld, dn, passwd, nullptr, &msgid, nullptr);
  if (rc == LDAP_SUCCESS) {
    LDAPMessage *res = nullptr;
    // Only a positive return means res holds a reply, whose result code then becomes rc. With 0 or
    // less there is nothing to parse and the reason is taken from the session.
    if (ldap_result_int(ld, msgid, LDAP_MSG_ALL, nullptr, &res) > 0)
      rc = ldap_result2error_direct(ld, res, 1);
    else
      rc = ldap_op_failure_code(ld);
  }
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_simple_bind_s: returning rc(%d)\n", rc);
  return rc;
}

int ldap_bind(LDAP *ld, const char *dn, const char *cred, int method) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_bind\n");
  // This scope encloses the one that ldap_simple_bind opens for itself, so a simple bind made this
  // way runs inside two nested scopes.
  dz::ldap::OperationScope counted(ld);
  if (!counted.started()) return -1;
  int msgid = -1;
  // Any other method sends nothing: the session error is set and msgid keeps its -1.
  if (method != LDAP_AUTH_SIMPLE)
    set_error(ld, LDAP_AUTH_UNKNOWN);
  else
    msgid = ldap_simple_bind(ld, dn, cred);
  counted.end();
  return msgid;
}

int ldap_bind_s(LDAP *ld, const char *dn, const char *cred, int method) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_bind_s\n");
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  rc = method != LDAP_AUTH_SIMPLE ? set_error(ld, LDAP_AUTH_UNKNOWN) : ldap_simple_bind_s(ld, dn, cred);
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_bind_s: returning rc=%d\n", rc);
  return rc;
}

void ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *proc) {
  dz::ldap::OperationScope counted(ld);
  if (!counted.started()) return;
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) {
    set_error(ld, LDAP_COULD_NOT_LOCK);
  } else {
    ld->ld_rebind_proc = proc;
    // ld_lock is a member of ld, so it is given up while the operation is still counted.
    guard.unlock();
  }
  counted.end();
}

}  // extern "C"
