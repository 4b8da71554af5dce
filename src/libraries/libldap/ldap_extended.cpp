// Extended operations (RFC 4511 section 4.12) and Who am I? (RFC 4532).
// Request values may carry secrets (a password change, say): traces show
// their length, never their bytes.
#include "libldap/ldap_extended.h"

#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_opreq.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_request.h"
#include "libldap/ldap_result.h"
#include "libldap/ldap_table.h"

// The library's internal calls, wherever they are declared.
using namespace dz;  // NOLINT(google-build-using-namespace)

namespace {

// Builds an ExtendedRequest, sends it, and decodes the answer strictly. The asynchronous call ends
// once send_extended has produced a message id; the synchronous call continues through extended_s,
// which waits, checks the response and turns its result into the session error. The Who am I? call
// is a thin layer over the synchronous one. Public calls open an OperationScope and check its
// status before they use the session. Names and values handed out belong to the caller; whatever
// is not handed out is freed here.
constexpr ber_tag_t kRequestNameTag = 0x80;
constexpr ber_tag_t kRequestValueTag = 0x81;
// A context tag is 0x80 plus its number, plus 0x20 when constructed: referral [3] gives 0x80 +
// 0x20 + 3 = 0xA3, while the primitive responseName [10] gives 0x8A.
constexpr ber_tag_t kReferralTag = 0xA3;
constexpr ber_tag_t kResponseNameTag = 0x8A;
constexpr ber_tag_t kResponseValueTag = 0x8B;

// Records rc as the session error, without matched DN or text, and returns it so that a caller can
// do both in one statement.
int fail(LDAP *ld, int rc) {
  ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

// The -1 keeps an absent value apart from an empty one, which traces as 0.
long value_length(const struct berval *data) {
  return data != nullptr && data->bv_val != nullptr ? static_cast<long>(data->bv_len) : -1;
}

// Reads one element of the op whose contents end at `last`; an element that
// would run past it is a fault, not a read into the controls behind it.
bool within(const BerElement &view, const char *last) { return view.ber_ptr <= last; }

// The position is tested first, so at the end of the op the tag of the controls behind it is not
// taken for an optional field.
bool next_is(BerElement *view, const char *last, ber_tag_t tag) {
  return view->ber_ptr < last && fber_peek_tag(view, nullptr) == tag;
}

// Waits for the whole response of msgid. The message type, or 0 / -1 with
// the row given up so that a late answer is dropped.
int wait_for_response(LDAP *ld, int msgid, const struct timeval *timeout, LDAPMessage **res) {
  *res = nullptr;
  int type = ldap_result_int(ld, msgid, LDAP_MSG_ALL, timeout, res);
  if (type == 0) {
    mark_row_chain(ld, msgid, LDAP_ROW_RELEASE);
  } else if (type < 0) {
    // Parts of the response that had already arrived come back from the table and are freed here;
    // there may be none.
    LDAPMessage *partial = ldap_msg_table_give_up(ld, msgid);
    if (partial != nullptr) ldap_msgfree_direct(partial);
  }
  return type;
}

// Moves ownership: the source is cleared, so the caller can free it unconditionally afterwards.
// With a null place the value stays where it is and that same free releases it.
template <typename T>
void hand_out(T **place, T **value) {
  if (place != nullptr) {
    *place = *value;
    *value = nullptr;
  }
}

}  // namespace

namespace dz::ext {

bool oid_valid(const char *oid) {
  if (oid == nullptr || *oid == '\0') return false;
  const char *p = oid;
  for (;;) {
    // Each component must start with a digit, so "1..3" fails at the second dot and "1." fails at
    // the terminating NUL.
    if (*p < '0' || *p > '9') return false;
    // A zero may only stand alone: "1.0.3" passes, "1.03" does not.
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '\0') return true;
    if (*p != '.') return false;
    ++p;
  }
}

int put_extended_request(BerElement *ber, int msgid, const char *oid, const struct berval *data,
                         LDAPControl **sctrls) {
  // Opens two sequences, the message envelope and the op inside it; both stay open for the value
  // and the controls.
  if (fber_printf_utf8(ber, "{it{ts", msgid, LDAP_REQ_EXTENDED, kRequestNameTag, oid) != 0)
    return LDAP_ENCODING_ERROR;
  // The value is optional: a null bv_val leaves the element out, while a non-null one with length
  // 0 is sent as an empty value.
  if (data != nullptr && data->bv_val != nullptr &&
      fber_printf(ber, "to", kRequestValueTag, data->bv_val, data->bv_len) != 0)
    return LDAP_ENCODING_ERROR;
  // The first brace closes the op and the second the envelope. Controls belong between them, since
  // they are part of the message and not of the op.
  if (fber_printf(ber, "}") != 0 || put_ctrls_into_ber(ber, sctrls) != LDAP_SUCCESS ||
      fber_printf(ber, "}") != 0)
    return LDAP_ENCODING_ERROR;
  return LDAP_SUCCESS;
}

int read_extended_response(LDAPMessage *res, ber_int_t *code, char **oidp, struct berval **datap) {
  // Both outputs are cleared before any parsing, so no failure leaves a stale pointer with the
  // caller.
  if (oidp != nullptr) *oidp = nullptr;
  if (datap != nullptr) *datap = nullptr;
  BerElement view;
  ber_len_t len = 0;
  char *last = nullptr;
  if (!ldap_msg_view(res, &view) || fber_first_element(&view, &len, &last) == LBER_ERROR)
    return LDAP_DECODING_ERROR;
  ber_int_t rc = 0;
  char *matched = nullptr;
  char *text = nullptr;
  char *oid = nullptr;
  struct berval *data = nullptr;
  // The matched DN and text are read only to get past them and are freed below. From here on ok
  // stops the later steps after the first failure.
  bool ok = fber_scanf(&view, "iaa", &rc, &matched, &text) != LBER_ERROR && within(view, last) &&
            ldap_result_code_valid(rc);
  // The three optional fields are tried once each in protocol order. If a value comes before a
  // name, the value is read, the name stays unread, and the end-of-op test rejects the response.
  if (ok && next_is(&view, last, kReferralTag)) ok = fber_skip_element(&view) == 0 && within(view, last);
  if (ok && next_is(&view, last, kResponseNameTag))
    ok = fber_scanf(&view, "a", &oid) != LBER_ERROR && within(view, last);
  if (ok && next_is(&view, last, kResponseValueTag))
    ok = fber_scanf(&view, "O", &data) != LBER_ERROR && within(view, last);
  // Whatever is left is no field of an ExtendedResponse.
  if (ok && view.ber_ptr != last) ok = false;
  std::free(matched);
  std::free(text);
  if (!ok) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_parse_extended_result: malformed extended response, msgid=%d\n",
               res->msg_id);
    // The name or value may already be allocated when a later step fails, so both are released on
    // this path.
    std::free(oid);
    ber_free_berval(data);
    return LDAP_DECODING_ERROR;
  }
  if (code != nullptr) *code = rc;
  hand_out(oidp, &oid);
  hand_out(datap, &data);
  // Frees only what the caller did not ask for; anything handed out is null by now.
  std::free(oid);
  ber_free_berval(data);
  return LDAP_SUCCESS;
}

int send_extended(LDAP *ld, const char *oid, const struct berval *data, LDAPControl **sctrls,
                  LDAPControl ** /*cctrls: checked by the caller*/, int *msgidp) {
  *msgidp = -1;
  // Checked before a request is started, so there is nothing to undo on this path.
  if (!oid_valid(oid)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_extended_operation: bad request oid(%s)\n", ldap_op_text(oid, "<NULL>"));
    return fail(ld, LDAP_PARAM_ERROR);
  }
  LDAPMessage *req = nullptr;
  int rc = ldap_request_start(ld, "ldap_extended_operation", &req);
  if (rc != LDAP_SUCCESS) return rc;
  BerElement *ber = ldap_alloc_ber(ld, 0);
  rc = ber == nullptr ? LDAP_NO_MEMORY : put_extended_request(ber, req->msg_id, oid, data, sctrls);
  if (rc != LDAP_SUCCESS) {
    // Until ldap_request_send is called, the element and the request record are this function's to
    // release. After that call neither is touched here, even when it fails.
    fber_free(ber);
    ldap_request_abandon(req);
    return fail(ld, rc);
  }
  // Copied out first, because req is not used again once it has been passed to the send.
  int msgid = req->msg_id;
  rc = ldap_request_send(ld, req, LDAP_REQ_EXTENDED, ber, nullptr);
  if (rc != LDAP_SUCCESS) return rc;
  *msgidp = msgid;
  // Success also resets the session error, so an older failure does not linger.
  return fail(ld, LDAP_SUCCESS);
}

// *bound points into *storage, so the caller must keep storage alive for the whole wait. A limit
// of 30 gives {30, 0}; zero or less leaves *bound null, which means no limit.
int session_wait_bound(LDAP *ld, struct timeval *storage, const struct timeval **bound) {
  *bound = nullptr;
  int seconds = 0;
  int rc = ldap_get_option_direct(ld, LDAP_OPT_TIMELIMIT, &seconds);
  if (rc != LDAP_SUCCESS) return rc;
  if (seconds > 0) {
    *storage = {seconds, 0};
    *bound = storage;
  }
  return LDAP_SUCCESS;
}

// Writes *retoidp and *retdatap only on success and does not clear them first, so a caller that
// reads them after a failure must set them to null beforehand.
int extended_s(LDAP *ld, const char *oid, const struct berval *data, LDAPControl **sctrls,
               LDAPControl **cctrls, const struct timeval *timeout, char **retoidp,
               struct berval **retdatap) {
  int msgid = -1;
  int rc = send_extended(ld, oid, data, sctrls, cctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage *res = nullptr;
  int type = wait_for_response(ld, msgid, timeout, &res);
  if (type <= 0) return ldap_op_failure_code(ld);
  // The result can be a chain. Only its last message is decoded, but res remains the head and is
  // what gets freed.
  LDAPMessage *last = ldap_chain_last(res);
  if (last->msg_type != LDAP_RES_EXTENDED) {
    ldap_msgfree_direct(res);
    return fail(ld, LDAP_DECODING_ERROR);
  }
  ber_int_t code = 0;
  char *name = nullptr;
  struct berval *value = nullptr;
  // Decoding comes before the result code is looked at, so a malformed response is reported as a
  // decoding error even if its code says success.
  rc = read_extended_response(last, &code, &name, &value);
  if (rc == LDAP_SUCCESS) {
    // The session error keeps the server's matched DN and text.
    rc = ldap_result2error_direct(ld, last, 0);
  } else {
    fail(ld, rc);
  }
  ldap_msgfree_direct(res);
  // When the server reports a failure, a name or value it sent is dropped by the frees below.
  if (rc == LDAP_SUCCESS) {
    hand_out(retoidp, &name);
    hand_out(retdatap, &value);
  }
  std::free(name);
  ber_free_berval(value);
  return rc;
}

}  // namespace dz::ext

extern "C" {

int ldap_extended_operation(LDAP *ld, const char *requestoid, const struct berval *requestdata,
                            LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_extended_operation: ld(%p) oid(%s) value length(%ld)\n", static_cast<void *>(ld),
             ldap_op_text(requestoid, "<NULL>"), value_length(requestdata));
  if (msgidp != nullptr) *msgidp = -1;
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  // Tested only after the scope's status is good, because the error is recorded in the session.
  if (msgidp == nullptr) return fail(ld, LDAP_PARAM_ERROR);
  int copied = 0;
  // May point serverctrls at a copy; copied tells whether the array is ours to free or still the
  // caller's.
  rc = use_default_controls(ld, &serverctrls, clientctrls, &copied);
  if (rc == LDAP_SUCCESS) rc = dz::ext::send_extended(ld, requestoid, requestdata, serverctrls, clientctrls, msgidp);
  if (copied) ldap_control_free(serverctrls);
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_extended_operation: returning rc=%d msgid=%d\n", rc, *msgidp);
  return rc;
}

int ldap_extended_operation_s(LDAP *ld, const char *requestoid, const struct berval *requestdata,
                              LDAPControl **serverctrls, LDAPControl **clientctrls, char **retoidp,
                              struct berval **retdatap) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_extended_operation_s: ld(%p) oid(%s) value length(%ld)\n",
             static_cast<void *>(ld), ldap_op_text(requestoid, "<NULL>"), value_length(requestdata));
  if (retoidp != nullptr) *retoidp = nullptr;
  if (retdatap != nullptr) *retdatap = nullptr;
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  struct timeval storage;
  const struct timeval *bound = nullptr;
  // Read before anything is sent, so a failing option leaves no request outstanding. storage lives
  // in this frame because bound points to it during the wait.
  rc = dz::ext::session_wait_bound(ld, &storage, &bound);
  if (rc != LDAP_SUCCESS) return rc;
  int copied = 0;
  rc = use_default_controls(ld, &serverctrls, clientctrls, &copied);
  if (rc == LDAP_SUCCESS)
    rc = dz::ext::extended_s(ld, requestoid, requestdata, serverctrls, clientctrls, bound, retoidp, retdatap);
  if (copied) ldap_control_free(serverctrls);
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_extended_operation_s: returning rc=%d\n", rc);
  return rc;
}

int ldap_whoami_s(LDAP *ld, struct berval **authzidp, LDAPControl **serverctrls, LDAPControl **clientctrls) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_whoami_s: ld(%p)\n", static_cast<void *>(ld));
  if (authzidp != nullptr) *authzidp = nullptr;
  dz::ldap::OperationScope counted(ld);
  int rc = counted.status();
  if (rc != LDAP_SUCCESS) return rc;
  struct berval *value = nullptr;
  // The response name is not wanted, so null is passed and it is freed inside. The value goes to a
  // local first, which lets authzidp be null.
  rc = ldap_extended_operation_s(ld, LDAP_EXOP_WHO_AM_I, nullptr, serverctrls, clientctrls, nullptr, &value);
  if (rc == LDAP_SUCCESS && authzidp != nullptr) {
    // An anonymous identity may come as no value at all: hand out "".
    if (value == nullptr) {
      struct berval empty = {0, const_cast<char *>("")};
      // Duplicated so that the caller frees an empty identity the same way as a real one.
      value = ber_dup_berval(&empty);
      if (value == nullptr) rc = fail(ld, LDAP_NO_MEMORY);
    }
    *authzidp = value;
    value = nullptr;
  }
  ber_free_berval(value);
  counted.end();
  LDAP_TRACE(LDAP_DBG_API, "ldap_whoami_s: returning rc=%d\n", rc);
  return rc;
}

}  // extern "C"
