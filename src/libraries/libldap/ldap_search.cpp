// Search: the request, the asynchronous calls that send it and the
// synchronous calls that also wait for the whole result.
#include "libldap/ldap_search.h"

#include "libdebug/debug.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_filter.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_opreq.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_request.h"
#include "libldap/ldap_table.h"

namespace {

// Makes text for the trace lines, where a null filter has to become a printable word because %s
// must not be given a null pointer. The callers take c_str() of a temporary, which lives just
// until the trace statement ends.
std::string shown_filter(const char *filter) {
  return filter != nullptr ? ldap_filter_for_trace(filter) : std::string("(null)");
}

// Relies on the scope constants being consecutive, 0 for base, 1 for one level and 2 for subtree,
// so -1 and 3 are both refused.
bool bad_scope(int scope) { return scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBTREE; }

// Records the code as the session's last error and hands it back, so a caller can do both in one
// return statement. It writes into ld, so it belongs after ldap_validate_ld has accepted the
// handle.
int fail(LDAP *ld, int rc) {
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

// Encodes into a new element for the session and sends it; the request
// message and the element are gone when this returns.
int encode_and_send(LDAP *ld, LDAPMessage *req, const LDAPSearchArgs &args,
                    const struct timeval *write_timeout) {
  BerElement *ber = ldap_alloc_ber(ld, 0);
  // The request message already exists when this function is entered, so both early exits have to
  // abandon it themselves.
  if (ber == nullptr) {
    ldap_request_abandon(req);
    return LDAP_NO_MEMORY;
  }
  // The whole request is encoded before any of it is sent. A bad filter found halfway therefore
  // costs the element and the message, and the server sees nothing.
  int rc = ldap_put_search_request(ber, req->msg_id, &args);
  if (rc != LDAP_SUCCESS) {
    fber_free(ber);
    ldap_request_abandon(req);
    return fail(ld, rc);
  }
  // Both ber and req pass to the send here, whether or not it succeeds, so neither may be touched
  // or released afterwards.
  return ldap_request_send(ld, req, LDAP_REQ_SEARCH, ber, write_timeout);
}

// Waits for the whole result of msgid and turns it into the search's
// result code (the synchronous forms). *res holds whatever arrived.
int wait_for_search(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res) {
  // LDAP_MSG_ALL holds the answer back until the final message is in. The return value is 0 when
  // the time-out ran out, negative on failure and otherwise a message type.
  int type = ldap_result(ld, msgid, LDAP_MSG_ALL, timeout, res);
  if (type == 0) {
    // The error is read before the row is marked, so that the marking cannot replace the code that
    // is returned.
    int rc = ldap_get_lderrno_direct(ld);
    // Nobody waits any more: a result that still comes is dropped with its
    // row as soon as it is complete.
    mark_row_chain(ld, msgid, LDAP_ROW_RELEASE);
    if (rc != LDAP_SUCCESS) return rc;
  } else if (type < 0) {
    int rc = ldap_get_lderrno_direct(ld);
    // What arrived before the failure is the caller's, with the failure as
    // the answer; anything still to come for the row is dropped.
    *res = ldap_msg_table_give_up(ld, msgid);
    if (rc != LDAP_SUCCESS) return rc;
  }
  // The last argument 0 keeps the message alive: *res belongs to the caller even when the server
  // answered with an error code.
  return ldap_result2error(ld, *res, 0);
}

}  // namespace

extern "C" {

// The format strings share one nesting. The first opens the message and the search request, "{v}}"
// writes the attribute list and closes the request, and the final "}" closes the message. A brace
// changed in one call needs its partner changed in another.
int ldap_put_search_request(BerElement *ber, int msgid, const LDAPSearchArgs *a) {
  const char *base = a->base != nullptr ? a->base : "";
  // The t item sets the tag of the brace after it, so the inner sequence is marked as a search
  // request instead of a plain sequence.
  if (fber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, base, a->scope, a->deref, a->sizelimit,
                  a->timelimit, a->attrsonly ? 1 : 0) != 0)
    return LDAP_ENCODING_ERROR;
  LDAP_TRACE(LDAP_DBG_API, "putting filter %s into ber\n", shown_filter(a->filter).c_str());
  if (put_filter(ber, a->filter, 0) != 0) return LDAP_FILTER_ERROR;
  if (fber_printf(ber, "{v}}", a->attrs) != 0) return LDAP_ENCODING_ERROR;
  // Controls are part of the message and not of the search request, so they go after the request's
  // closing brace and before the message's.
  if (put_ctrls_into_ber(ber, a->sctrls) != LDAP_SUCCESS) return LDAP_ENCODING_ERROR;
  if (fber_printf(ber, "}") != 0) return LDAP_ENCODING_ERROR;
  return LDAP_SUCCESS;
}

// A time-out of {0, 500000} gives 1, because 0 would mean no limit to the server. {5, 900000}
// gives 5, since microseconds are otherwise dropped, and {0, 0} or negative seconds give 0.
int ldap_search_timelimit(const struct timeval *timeout, int otherwise) {
  if (timeout == nullptr) return otherwise;
  if (timeout->tv_sec == 0 && timeout->tv_usec != 0) return 1;
  return timeout->tv_sec < 0 ? 0 : static_cast<int>(timeout->tv_sec);
}

// Checks the arguments, settles the connection and the limits, then creates the message and passes
// it to encode_and_send. *msgidp is -1 after every failure and receives the ID once the send has
// succeeded.
int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                           int attrsonly, LDAPControl **serverctrls, int sizelimit,
                           struct timeval *timeout, int *msgidp, LDAPConn *lc) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_search_ext_direct\n");
  if (msgidp != nullptr) *msgidp = -1;
  // With an invalid handle there is no session to hold the error, so the code is returned without
  // being recorded.
  if (!ldap_validate_ld(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_search_ext_direct invalid ld:%p\n", static_cast<void *>(ld));
    return LDAP_PARAM_ERROR;
  }
  if (msgidp == nullptr || filter == nullptr || bad_scope(scope)) return fail(ld, LDAP_PARAM_ERROR);
  if (lc == nullptr) lc = get_default_connection(ld);
  if (lc == nullptr || lc->lconn_table == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_search_ext_direct: NULL server connection\n");
    return fail(ld, LDAP_ENCODING_ERROR);
  }
  // The values follow the field order of LDAPSearchArgs. The two zeros stand for deref and
  // timelimit, which are filled in below before anything is encoded.
  LDAPSearchArgs args{base, scope, 0, sizelimit, 0, attrsonly, filter, attrs, serverctrls};
  int rc = ldap_get_option_direct(ld, LDAP_OPT_DEREF, &args.deref);
  if (rc != LDAP_SUCCESS) return rc;
  int session_limit = 0;
  // The session's limit counts just when the caller gave no time-out at all. A time-out of zero is
  // an explicit "no limit" and overrides it.
  if (timeout == nullptr) {
    rc = ldap_get_option_direct(ld, LDAP_OPT_TIMELIMIT, &session_limit);
    if (rc != LDAP_SUCCESS) return rc;
  }
  args.timelimit = ldap_search_timelimit(timeout, session_limit);
  LDAPMessage *req = nullptr;
  rc = ldap_op_message_new(lc, &req);
  if (rc != LDAP_SUCCESS) return fail(ld, rc);
  // The ID is saved now because req no longer exists after encode_and_send.
  int msgid = req->msg_id;
  // A zero time-out is "no limit" here as for the time limit: a write that
  // may not wait at all would fail whenever the send buffer is full.
  const struct timeval *write_timeout = ldap_op_timeout_is_zero(timeout) ? nullptr : timeout;
  rc = encode_and_send(ld, req, args, write_timeout);
  if (rc != LDAP_SUCCESS) return rc;
  *msgidp = msgid;
  return LDAP_SUCCESS;
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                    struct timeval *timeout, int sizelimit, int *msgidp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_search_ext\n");
  if (msgidp != nullptr) *msgidp = -1;
  if (!ldap_validate_ld(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_search_ext  invalid ld:%p\n", static_cast<void *>(ld));
    return LDAP_PARAM_ERROR;
  }
  if (msgidp == nullptr || filter == nullptr || bad_scope(scope)) return fail(ld, LDAP_PARAM_ERROR);
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  int copied = 0;
  // This call may point serverctrls at another list and reports through copied whether that list
  // has to be freed here. The caller's own list stays the caller's.
  rc = use_default_controls(ld, &serverctrls, clientctrls, &copied);
  if (rc == LDAP_SUCCESS)
    rc = ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls, sizelimit,
                                timeout, msgidp, nullptr);
  // The controls were written into the element during the direct call, so the list is no longer
  // needed once that has returned.
  if (copied) ldap_control_free(serverctrls);
  counted.end();
  return rc;
}

int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                      struct timeval *timeout, int sizelimit, LDAPMessage **res) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_search_ext_s\n");
  if (res != nullptr) *res = nullptr;
  if (!ldap_validate_ld(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_search_ext_s invalid ld:%p\n", static_cast<void *>(ld));
    return LDAP_PARAM_ERROR;
  }
  if (res == nullptr) return fail(ld, LDAP_PARAM_ERROR);
  // This scope spans both the send and the wait. The one inside ldap_search_ext ends as soon as
  // the request is out.
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  int msgid = -1;
  rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                       sizelimit, &msgid);
  // The same time-out serves as the server's time limit, as the bound on the write and as the
  // bound on this wait. Zero becomes null here, which waits without limit.
  if (rc == LDAP_SUCCESS)
    rc = wait_for_search(ld, msgid, ldap_op_timeout_is_zero(timeout) ? nullptr : timeout, res);
  counted.end();
  return rc;
}

// Returns the message ID or -1. The reason for a failure has to be read from the session, since -1
// carries none.
int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                int attrsonly) {
  if (!ldap_validate_ld(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_search: bad ld provided ld(%p) base(%s) scope(%d) filter(%s)\n",
               static_cast<void *>(ld), ldap_op_text(base, "(null)"), scope, shown_filter(filter).c_str());
    return -1;
  }
  if (filter == nullptr || bad_scope(scope)) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "ldap_search: bad ld, base, scope or filter provided ld(%x) base(%s) scope(%d) filter(%s)\n",
               ldap_op_ptr32(ld), ldap_op_text(base, "(null)"), scope, shown_filter(filter).c_str());
    fail(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  int sizelimit = 0;
  int timelimit = 0;
  if (ldap_get_option_direct(ld, LDAP_OPT_SIZELIMIT, &sizelimit) != LDAP_SUCCESS ||
      ldap_get_option_direct(ld, LDAP_OPT_TIMELIMIT, &timelimit) != LDAP_SUCCESS)
    return -1;
  // The session's limit travels as a time-out, so it bounds the write as well. A limit of 30 gives
  // {30, 0}, and 0 gives {0, 0}, which means no limit for either.
  struct timeval limit = {timelimit, 0};
  int msgid = -1;
  if (ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, &limit, sizelimit,
                      &msgid) != LDAP_SUCCESS)
    return -1;
  return msgid;
}

int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                   int attrsonly, struct timeval *timeout, LDAPMessage **res) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_search_st\n");
  if (res != nullptr) *res = nullptr;
  if (!ldap_validate_ld(ld)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "INVALID: ldap_search_st invalid ld:%p\n", static_cast<void *>(ld));
    return LDAP_PARAM_ERROR;
  }
  if (res == nullptr) return fail(ld, LDAP_PARAM_ERROR);
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  // The caller's time-out is not passed on here: the server gets the session's time limit, and the
  // time-out bounds the local wait alone.
  int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
  rc = msgid < 0 ? ldap_op_failure_code(ld) : wait_for_search(ld, msgid, timeout, res);
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_search_st: returning rc=%d\n", rc);
  return rc;
}

int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  int attrsonly, LDAPMessage **res) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_search_s\n");
  // With a null time-out the session's time limit is sent and the wait has no bound. The size
  // limit 0 goes out as given, whereas ldap_search sends the session's.
  int rc = ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, 0, res);
  LDAP_TRACE(LDAP_DBG_API, "ldap_search_s: returning rc=%d\n", rc);
  return rc;
}

}  // extern "C"
