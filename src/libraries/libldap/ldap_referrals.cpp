// Referral chasing as the result reader calls it: a response that refers
// elsewhere (result code 10, a search reference, a version 2 "Referral:"
// text) is followed on a connection to the referred server, the request is
// re-encoded there under a new message ID, and what that server answers is
// handed out in place of the referral, renumbered to the caller's ID.
// Referrals that cannot be followed are kept as text in the root row and
// handed out at the end of the operation as a result with code 0.
//
// Rows: the parent row's child link names the child row and the message
// that referred; the child row's parent link names the parent. Locks are
// taken one table at a time.
#include "libldap/ldap_referrals.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "liblber/fber_time.h"
#include "libdebug/debug.h"
#include "libldap/ldap_bind.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_filter.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_opreq.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_request.h"
#include "libldap/ldap_result.h"
#include "libldap/ldap_result_int.h"
#include "libldap/ldap_table.h"
#include "libldap/ldap_url.h"

namespace dz::ldap::referral {
namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_referrals.cpp";
constexpr char kReferralHead[] = "Referral:\n";
constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";
constexpr ber_tag_t kReferralField = 0xA3;   // [3] referral of an LDAPResult
constexpr ber_tag_t kControlsField = 0xA0;   // [0] controls of a request
constexpr ber_tag_t kNewSuperiorField = 0x80;

using dz::ldap::result::valid_row_id;

/* ---- small pieces ---- */

// Records code as the session error and returns it.
int session_error(LDAP *ld, int code) {
  ldap_set_lderrno(ld, code, nullptr, nullptr);
  return code;
}

int response_type_for(uint32_t request_type) {
  switch (request_type) {
    case LDAP_REQ_DELETE: return LDAP_RES_DELETE;
    case LDAP_REQ_SEARCH: return LDAP_RES_SEARCH_RESULT;
    case LDAP_REQ_MODIFY: return LDAP_RES_MODIFY;
    case LDAP_REQ_ADD: return LDAP_RES_ADD;
    case LDAP_REQ_MODRDN: return LDAP_RES_MODRDN;
    case LDAP_REQ_COMPARE: return LDAP_RES_COMPARE;
    // The end of an extended operation must read as one, or a whole-result
    // read would wait for it in vain.
    case LDAP_REQ_EXTENDED: return LDAP_RES_EXTENDED;
    default: return static_cast<int>(request_type);
  }
}

LDAPMsgTable *table_of(const LDAPMessage *msg) {
  return msg != nullptr && msg->msg_conn != nullptr ? msg->msg_conn->lconn_table : nullptr;
}

// Frees a URL list decoded with "{v}" or built here.
struct UrlList {
  char **urls = nullptr;
  ~UrlList() { ldap_value_free(urls); }
  const char *first() const { return urls != nullptr ? urls[0] : nullptr; }
};

struct ParsedUrl {
  LDAPURLDesc *lud = nullptr;
  ~ParsedUrl() { reset(); }
  void reset() {
    if (lud != nullptr) ldap_free_urldesc(lud);
    lud = nullptr;
  }
};

struct BerOwner {
  BerElement *ber = nullptr;
  ~BerOwner() {
    if (ber != nullptr) fber_free(ber);
  }
  BerElement *release() {
    BerElement *b = ber;
    ber = nullptr;
    return b;
  }
};

// A result PDU {id, op {code, matched, text}} made ready for reading as a
// received one is: positioned at its protocol op.
BerElement *build_result_ber(LDAP *ld, int msgid, int type, int code, const char *matched, const char *text) {
  BerOwner ber{ldap_alloc_ber(ld, 0)};
  if (ber.ber == nullptr) return nullptr;
  if (fber_printf(ber.ber, "{it{ess}}", msgid, static_cast<ber_tag_t>(type), code, matched ? matched : "",
                  text ? text : "") != 0)
    return nullptr;
  BerElement *b = ber.ber;
  b->ber_end = b->ber_ptr;
  b->ber_ptr = b->ber_buf;
  b->ber_rwptr = nullptr;
  ber_len_t len = 0;
  ber_int_t id = 0;
  if (fber_skip_tag(b, &len) == LBER_ERROR || fber_get_long(b, &id) == LBER_ERROR) return nullptr;
  return ber.release();
}

// A new result message on lc, linked nowhere; NULL when memory is short.
LDAPMessage *make_result_msg(LDAP *ld, LDAPConn *lc, int msgid, int type, int code, const char *text) {
  LDAPMessage *msg = ldap_msginit(lc);
  if (msg == nullptr) return nullptr;
  msg->msg_ber = build_result_ber(ld, msgid, type, code, "", text);
  if (msg->msg_ber == nullptr) {
    free_msg(msg, 0);
    return nullptr;
  }
  msg->msg_id = msgid;
  msg->msg_type = static_cast<uint32_t>(type);
  return msg;
}

// Row chain edits; the caller holds the table lock. Neither touches the
// unread mark: what is put in is being handed out.
void append_to_chain(LDAPMsgTableRow *row, LDAPMessage *msg) {
  msg->msg_next = nullptr;
  msg->msg_prev = row->mr_tail;
  if (row->mr_tail != nullptr)
    row->mr_tail->msg_next = msg;
  else
    row->mr_head = msg;
  row->mr_tail = msg;
}

bool in_chain(const LDAPMsgTableRow *row, const LDAPMessage *msg) {
  for (const LDAPMessage *m = row->mr_head; m != nullptr; m = m->msg_next)
    if (m == msg) return true;
  return false;
}

void insert_before(LDAPMsgTableRow *row, LDAPMessage *msg, LDAPMessage *before) {
  if (before == nullptr || !in_chain(row, before)) {
    append_to_chain(row, msg);
    return;
  }
  msg->msg_next = before;
  msg->msg_prev = before->msg_prev;
  if (before->msg_prev != nullptr)
    before->msg_prev->msg_next = msg;
  else
    row->mr_head = msg;
  before->msg_prev = msg;
}

// The referral message leaves its row's chain and is freed.
void discard_referral_msg(LDAPMessage *msg) {
  if (msg == nullptr) return;
  unlink_msg_from_row(msg);
  free_msg(msg, 0);
}

/* ---- the root row and its referral text ---- */

// Follows parent links from row msgid of table to the root row; comes back
// with the root table's lock held (false, nothing held, on a lock failure).
bool find_root_row(LDAPMsgTable **table, int *msgid) {
  for (int depth = 0; depth < 64; depth++) {
    if (LDAP_MUTEX_LOCK(&(*table)->mt_lock) != LDAP_SUCCESS) return false;
    const LDAPRowRef *parent = dz::row_view(*table, *msgid).mr_parent;
    if (parent == nullptr) return true;
    LDAPMsgTable *next = parent->rr_table;
    int next_id = parent->rr_msgid;
    LDAP_MUTEX_UNLOCK(&(*table)->mt_lock);
    *table = next;
    *msgid = next_id;
  }
  return false;
}

int append_referral(LDAPMsgTableRow *row, const char *url) {
  LDAP_TRACE(LDAP_DBG_API, "append_referral: append_this(%s)\n", url);
  size_t have = row->mr_reftext != nullptr ? std::strlen(row->mr_reftext) : 0;
  size_t head = have == 0 ? sizeof kReferralHead - 1 : 0;
  size_t add = std::strlen(url);
  char *text = static_cast<char *>(realloc(row->mr_reftext, have + head + add + 2));
  if (text == nullptr) return LDAP_NO_MEMORY;
  if (have == 0) std::memcpy(text, kReferralHead, head);
  std::memcpy(text + have + head, url, add);
  text[have + head + add] = '\n';
  text[have + head + add + 1] = '\0';
  row->mr_reftext = text;
  return LDAP_SUCCESS;
}

// The URL that could not be followed goes into the root row's text; the
// first failure's code stays as the row's referral error.
int record_referral_failure(LDAP *ld, LDAPMsgTable *table, int msgid, const char *url, int err) {
  if (table == nullptr || url == nullptr) return LDAP_SUCCESS;
  if (!find_root_row(&table, &msgid)) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return LDAP_COULD_NOT_LOCK;
  }
  int rc = LDAP_SUCCESS;
  if (LDAPMsgTableRow *row = dz::stored_row(table, msgid)) {
    bool first = row->mr_reftext == nullptr || row->mr_reftext[0] == '\0';
    rc = append_referral(row, url);
    if (rc == LDAP_SUCCESS && first) row->mr_referr = static_cast<uint32_t>(err);
  }
  LDAP_MUTEX_UNLOCK(&table->mt_lock);
  return rc;
}

// The final response of a child row whose own referral failed: the parent
// still needs an end for the part it chased. A search ends with success
// (the root row delivers the recorded text); any other request ends with
// the failure's code. NULL for a root row or a response that is not final.
LDAPMessage *end_of_failed_child(LDAP *ld, LDAPMessage *refmsg, int err) {
  LDAPMsgTable *table = table_of(refmsg);
  if (table == nullptr || !ldap_is_final_type(refmsg->msg_type)) return nullptr;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  LDAPMsgTableRow *row = guard.locked() ? dz::stored_row(table, refmsg->msg_id) : nullptr;
  if (row == nullptr || row->mr_parent == nullptr || !in_chain(row, refmsg)) return nullptr;
  int type = static_cast<int>(refmsg->msg_type);
  int code = type == LDAP_RES_SEARCH_RESULT ? LDAP_SUCCESS : err;
  LDAPMessage *end = make_result_msg(ld, table->mt_conn, refmsg->msg_id, type, code, "");
  if (end == nullptr) return nullptr;
  insert_before(row, end, refmsg);
  unlink_from_row_chain(row, refmsg);
  guard.unlock();
  free_msg(refmsg, 0);
  return end;
}

// A chase that ends here: the failure is recorded (unless memory ran out),
// and the referral message leaves the caller's chain.
LDAPMessage *fail_chase(LDAP *ld, LDAPMessage *refmsg, const char *first_url, int err, int *referr) {
  *referr = err;
  if (err != LDAP_NO_MEMORY) {
    int rc = record_referral_failure(ld, table_of(refmsg), refmsg->msg_id, first_url, err);
    if (rc != LDAP_SUCCESS) *referr = rc;
  }
  if (LDAPMessage *end = end_of_failed_child(ld, refmsg, err)) return end;
  discard_referral_msg(refmsg);
  return nullptr;
}

/* ---- the connection to the referred server ---- */

bool session_is_secure(LDAP *ld) {
  if (ld->ld_ssl_enabled == 1) return true;
  LDAPConn *def = ld->ld_defconn;
  return def != nullptr && fber_sockbuf_is_secure(&def->lconn_sb);
}

// Whether a referral URL may be followed by this session: SSL sessions
// follow only ldaps URLs, the others only ldap ones.
bool scheme_fits(LDAP *ld, const LDAPURLDesc *lud) {
  bool ldaps = lud->lud_scheme != nullptr && strcasecmp(lud->lud_scheme, "ldaps") == 0;
  bool secure = session_is_secure(ld);
  if (secure && !ldaps) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "get_referral_connection: SSL client got a Non-SSL URL to refer. Skipping the URL.\n");
    return false;
  }
  if (!secure && ldaps) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "get_referral_connection: Non-SSL client got an SSL URL to refer. Skipping the URL.\n");
    return false;
  }
  // A secure session whose SSL came from an ldaps host-list entry alone
  // cannot open a new secure connection; never fall back to plain.
  if (secure && ld->ld_ssl_enabled != 1) {
    LDAP_TRACE(LDAP_DBG_ERROR, "get_referral_connection: SSL is not set up for new connections. Skipping the URL.\n");
    return false;
  }
  return true;
}

LDAPConn *get_referral_connection(LDAP *ld, char **urls, ParsedUrl *out, int *err) {
  for (int i = 0; urls != nullptr && urls[i] != nullptr; i++) {
    LDAP_TRACE(LDAP_DBG_API, "get_referral_connection: parsing %s\n", urls[i]);
    ParsedUrl parsed;
    int rc = ldap_url_parse_internal(urls[i], &parsed.lud);
    if (rc == LDAP_URL_ERR_MEM || rc == LDAP_NO_MEMORY) {
      LDAP_TRACE(LDAP_DBG_ERROR, "get_referral_connection: memory error\n");
      ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
      *err = LDAP_NO_MEMORY;
      return nullptr;
    }
    if (rc != LDAP_SUCCESS) {
      LDAP_TRACE(LDAP_DBG_ERROR, "chase_v3_referrals error parsing referral: %d - %s\n", rc, ldap_err2string(rc));
      continue;
    }
    if (!scheme_fits(ld, parsed.lud)) continue;
    // A URL without a host leaves the choice of server open: none is taken.
    if (parsed.lud->lud_host == nullptr || parsed.lud->lud_host[0] == '\0') {
      LDAP_TRACE(LDAP_DBG_ERROR, "get_referral_connection: URL names no host. Skipping the URL.\n");
      continue;
    }
    int cerr = LDAP_SUCCESS;
    LDAPConn *lc = get_connection(ld, parsed.lud->lud_host, parsed.lud->lud_port, 1, &cerr, 0);
    if (lc != nullptr) {
      out->lud = parsed.lud;
      parsed.lud = nullptr;
      *err = LDAP_SUCCESS;
      return lc;
    }
    if (cerr == LDAP_NO_MEMORY) {
      LDAP_TRACE(LDAP_DBG_ERROR, "get_referral_connection: memory error 2\n");
      *err = LDAP_NO_MEMORY;
      return nullptr;
    }
    // A server that cannot be reached, whichever way, sends us to the next URL.
    if (cerr != LDAP_SUCCESS && cerr != LDAP_SERVER_DOWN && cerr != LDAP_CONNECT_ERROR) {
      LDAP_TRACE(LDAP_DBG_ERROR, "get_referral_connection: unknown err %d\n", cerr);
      *err = LDAP_OTHER;
      return nullptr;
    }
    ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  }
  LDAP_TRACE(LDAP_DBG_ERROR, "get_referral_connection: No valid connection found\n");
  ldap_set_lderrno(ld, LDAP_SERVER_DOWN, nullptr, nullptr);
  *err = LDAP_SERVER_DOWN;
  return nullptr;
}

/* ---- binding to the referred server ---- */

// Waits for the bind msgid on the calling thread's (bound) connection.
int wait_for_bind(LDAP *ld, int msgid, const struct timeval *timeout) {
  LDAPMessage *res = nullptr;
  int r = ldap_result_int(ld, msgid, LDAP_MSG_ALL, timeout, &res);
  if (r > 0) return ldap_result2error_direct(ld, res, 1);
  if (r == 0) {
    LDAPMessage *left = ldap_msg_table_give_up(ld, msgid);
    if (left != nullptr) ldap_msgfree_direct(left);
    ldap_set_lderrno(ld, LDAP_TIMEOUT, nullptr, nullptr);
    return LDAP_TIMEOUT;
  }
  return ldap_op_failure_code(ld);
}

struct SessionBind {
  int method = 0;
  char *mech = nullptr;
  struct berval *cred = nullptr;
  ~SessionBind() {
    free(mech);
    ber_free_berval(cred);
  }
};

// A copy of the session's recorded SASL bind, if that is how it bound.
int copy_session_bind(LDAP *ld, SessionBind *out) {
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) return session_error(ld, LDAP_COULD_NOT_LOCK);
  out->method = ld->ld_bind_method;
  if (out->method != LDAP_BIND_METHOD_SASL) return LDAP_SUCCESS;
  if (ld->ld_sasl_mech != nullptr && (out->mech = ldap_strdup(ld->ld_sasl_mech)) == nullptr) return LDAP_NO_MEMORY;
  if (ld->ld_sasl_cred != nullptr) {
    out->cred = static_cast<struct berval *>(calloc(1, sizeof *out->cred));
    if (out->cred == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "send_referral_bind_request: Failed to alloc cred\n");
      return LDAP_NO_MEMORY;
    }
    out->cred->bv_len = ld->ld_sasl_cred->bv_len;
    out->cred->bv_val = static_cast<char *>(malloc(out->cred->bv_len + 1));
    if (out->cred->bv_val == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "send_referral_bind_request: Failed to alloc cred->bv_val\n");
      return LDAP_NO_MEMORY;
    }
    if (out->cred->bv_len != 0) std::memcpy(out->cred->bv_val, ld->ld_sasl_cred->bv_val, out->cred->bv_len);
    out->cred->bv_val[out->cred->bv_len] = '\0';
  }
  return LDAP_SUCCESS;
}

// The bind itself, on lc (the calling thread is bound to it).
int bind_on(LDAP *ld, LDAPConn *lc, const SessionBind &session, const char *dn, const char *pw, int method,
            const struct timeval *timeout) {
  int msgid = -1;
  int rc;
  if (session.method != LDAP_BIND_METHOD_SASL) {
    if (method != LDAP_AUTH_SIMPLE) return session_error(ld, LDAP_AUTH_UNKNOWN);
    rc = ldap_simple_bind_direct(ld, dn, pw, nullptr, &msgid, lc);
  } else if (session.mech != nullptr && strcasecmp(session.mech, "EXTERNAL") == 0) {
    rc = ldap_sasl_bind_direct(ld, nullptr, "EXTERNAL", nullptr, nullptr, &msgid, lc);
  } else {
    LDAPControl **sctrls = nullptr;
    LDAPControl **cctrls = nullptr;
    rc = ldap_get_option_direct(ld, LDAP_OPT_SERVER_CONTROLS, &sctrls);
    if (rc == LDAP_SUCCESS) rc = ldap_get_option_direct(ld, LDAP_OPT_CLIENT_CONTROLS, &cctrls);
    if (rc == LDAP_SUCCESS)
      rc = ldap_sasl_bind_encode_and_send(ld, dn, session.mech, session.cred, sctrls, cctrls, &msgid, lc);
    ldap_controls_free(sctrls);
    ldap_controls_free(cctrls);
  }
  if (rc != LDAP_SUCCESS) return rc;
  return wait_for_bind(ld, msgid, timeout);
}

int send_referral_bind_request(LDAP *ld, LDAPConn *lc, const struct timeval *timeout) {
  LDAP_REBIND_PROC *proc = nullptr;
  int version = LDAP_VERSION3;
  int rc = ldap_get_option_direct(ld, LDAP_OPT_REBIND_FN, &proc);
  if (rc == LDAP_SUCCESS) rc = ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (rc != LDAP_SUCCESS) return rc;

  char *dn = nullptr;
  char *pw = nullptr;
  int method = LDAP_AUTH_SIMPLE;
  char empty[] = "";
  if (proc != nullptr) {
    rc = proc(ld, &dn, &pw, &method, 0);
    if (rc != LDAP_SUCCESS) {
      ldap_set_lderrno(ld, rc, nullptr, nullptr);
      return rc;
    }
  } else if (version >= LDAP_VERSION3) {
    LDAP_TRACE(LDAP_DBG_API,
               "send_referral_bind_request: no rebind proc specified. Anonymous bind is implicit for LDAPV3\n");
    return LDAP_SUCCESS;
  } else {
    dn = pw = empty;
  }
  // The procedure gets its values back whatever happens, so that it can free them.
  auto give_back = [&] {
    if (proc != nullptr) proc(ld, &dn, &pw, &method, 1);
  };
  if (version >= LDAP_VERSION3 && method == LDAP_AUTH_SIMPLE && (dn == nullptr || dn[0] == '\0') &&
      (pw == nullptr || pw[0] == '\0')) {
    LDAP_TRACE(LDAP_DBG_API, "send_referral_bind_request: bind supressed, rebindproc specified anonymous bind\n");
    give_back();
    return LDAP_SUCCESS;
  }
  LDAP_TRACE(LDAP_DBG_API, "send_referral_bind_request: sending bind request\n");
  SessionBind session;
  rc = copy_session_bind(ld, &session);
  if (rc == LDAP_SUCCESS) rc = set_thread_connection(ld, lc);
  if (rc == LDAP_SUCCESS) {
    rc = bind_on(ld, lc, session, dn, pw, method, timeout);
    set_thread_connection(ld, nullptr);
  }
  give_back();
  LDAP_TRACE(LDAP_DBG_API, "send_referral_bind_request: Bind returned rc=%d\n", rc);
  return rc;
}

/* ---- the request for the referred server ---- */

// Copies the next element of `from` into `to` byte for byte.
bool copy_element(BerElement *from, BerElement *to) {
  const char *start = from->ber_ptr;
  if (fber_skip_element(from) != 0) return false;
  ber_len_t len = static_cast<ber_len_t>(from->ber_ptr - start);
  return fber_write(to, start, len) == static_cast<ber_slen_t>(len);
}

// The old request's controls, without a paged-results control: its cookie
// belongs to the server that made it.
int copy_request_controls(BerElement *from, BerElement *to) {
  if (from->ber_ptr >= from->ber_end || fber_peek_tag(from, nullptr) != kControlsField) return LDAP_SUCCESS;
  LDAPControl **ctrls = nullptr;
  int rc = get_ctrls_from_ber(from, &ctrls);
  if (rc != LDAP_SUCCESS) return rc;
  for (int i = 0; ctrls != nullptr && ctrls[i] != nullptr; i++) {
    if (ctrls[i]->ldctl_oid != nullptr && std::strcmp(ctrls[i]->ldctl_oid, kPagedResultsOid) == 0) {
      rc = remove_control(ctrls[i], &ctrls, 1);
      break;
    }
  }
  if (rc == LDAP_SUCCESS) rc = put_ctrls_into_ber(to, ctrls);
  ldap_controls_free(ctrls);
  return rc;
}

const char *scope_name(int scope) {
  switch (scope) {
    case LDAP_SCOPE_BASE: return "BASE";
    case LDAP_SCOPE_ONELEVEL: return "ONE";
    case LDAP_SCOPE_SUBTREE: return "SUB";
    default: return "invalid scope";
  }
}

// The search operation's body after its DN.
int re_encode_search(BerElement *from, BerElement *to, const LDAPURLDesc *lud) {
  ber_int_t scope = 0, deref = 0, size = 0, time = 0, attrsonly = 0;
  if (fber_scanf(from, "eiiii", &scope, &deref, &size, &time, &attrsonly) == LBER_ERROR) return LDAP_DECODING_ERROR;
  int new_scope = lud->lud_scope != kUrlScopeNone ? lud->lud_scope : scope;
  if (fber_printf(to, "eeiib", new_scope, deref, size, time, attrsonly) != 0) return LDAP_ENCODING_ERROR;
  if (lud->lud_filter != nullptr) {
    if (fber_skip_element(from) != 0) return LDAP_DECODING_ERROR;
    if (put_filter(to, lud->lud_filter, 0) != 0) return LDAP_FILTER_ERROR;
  } else if (!copy_element(from, to)) {
    return LDAP_DECODING_ERROR;
  }
  return copy_element(from, to) ? LDAP_SUCCESS : LDAP_DECODING_ERROR;  // the attribute list
}

int re_encode_body(BerElement *from, BerElement *to, ber_tag_t tag, const LDAPURLDesc *lud) {
  switch (tag) {
    case LDAP_REQ_SEARCH: return re_encode_search(from, to, lud);
    case LDAP_REQ_MODIFY:
    case LDAP_REQ_ADD:
    case LDAP_REQ_COMPARE:
      return copy_element(from, to) ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
    case LDAP_REQ_MODRDN: {
      char *rdn = nullptr;
      ber_int_t delete_old = 0;
      if (fber_scanf(from, "ai", &rdn, &delete_old) == LBER_ERROR) return LDAP_DECODING_ERROR;
      int rc = fber_printf(to, "sb", rdn, delete_old) != 0 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
      free(rdn);
      if (rc == LDAP_SUCCESS && from->ber_ptr < from->ber_end && fber_peek_tag(from, nullptr) == kNewSuperiorField &&
          !copy_element(from, to))
        rc = LDAP_DECODING_ERROR;
      return rc;
    }
    default: return LDAP_SUCCESS;
  }
}

// The request as first sent, under a new message ID, with the URL's DN,
// scope and filter where it gives them. NULL with the session error set.
BerElement *re_encode_request(LDAP *ld, const struct berval &old, int msgid, const LDAPURLDesc *lud) {
  BerOwner to{ldap_alloc_ber(ld, 0)};
  BerOwner from{fber_init2(&old)};
  if (to.ber == nullptr || from.ber == nullptr) {
    ldap_set_lderrno(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return nullptr;
  }
  ber_int_t old_id = 0;
  ber_tag_t tag = 0;
  char *old_dn = nullptr;
  ber_int_t bind_version = 0;
  bool decoded = fber_scanf(from.ber, "{it", &old_id, &tag) != LBER_ERROR;
  if (decoded) {
    if (tag == LDAP_REQ_BIND)
      decoded = fber_scanf(from.ber, "{ia", &bind_version, &old_dn) != LBER_ERROR;
    else if (tag == LDAP_REQ_DELETE)
      decoded = fber_scanf(from.ber, "a", &old_dn) != LBER_ERROR;
    else
      decoded = fber_scanf(from.ber, "{a", &old_dn) != LBER_ERROR;
  }
  if (!decoded) {
    free(old_dn);
    ldap_set_lderrno(ld, LDAP_DECODING_ERROR, nullptr, nullptr);
    return nullptr;
  }
  std::string dn = lud->lud_dn != nullptr ? lud->lud_dn : (old_dn != nullptr ? old_dn : "");
  free(old_dn);
  LDAP_TRACE(LDAP_DBG_ERROR, "re_encode_request: new msgid %d, new dn <%s>, new scope <%s>, new filter <%s>\n",
             msgid, dn.c_str(), lud->lud_scope == kUrlScopeNone ? "NONE" : scope_name(lud->lud_scope),
             lud->lud_filter != nullptr ? ldap_filter_for_trace(lud->lud_filter).c_str() : "NONE");
  int rc = LDAP_SUCCESS;
  switch (tag) {
    case LDAP_REQ_DELETE:
      if (fber_printf(to.ber, "{its", msgid, tag, dn.c_str()) != 0) rc = LDAP_ENCODING_ERROR;
      break;
    case LDAP_REQ_SEARCH:
    case LDAP_REQ_MODIFY:
    case LDAP_REQ_ADD:
    case LDAP_REQ_MODRDN:
    case LDAP_REQ_COMPARE:
      if (fber_printf(to.ber, "{it{s", msgid, tag, dn.c_str()) != 0) rc = LDAP_ENCODING_ERROR;
      if (rc == LDAP_SUCCESS) rc = re_encode_body(from.ber, to.ber, tag, lud);
      if (rc == LDAP_SUCCESS && fber_printf(to.ber, "}") != 0) rc = LDAP_ENCODING_ERROR;
      break;
    default:
      LDAP_TRACE(LDAP_DBG_ERROR, "re_encode_request: Uknown request to encode, tag = %d\n", static_cast<int>(tag));
      ldap_set_lderrno(ld, LDAP_OTHER, nullptr, nullptr);
      return nullptr;
  }
  if (rc == LDAP_SUCCESS) rc = copy_request_controls(from.ber, to.ber);
  if (rc == LDAP_SUCCESS && fber_printf(to.ber, "}") != 0) rc = LDAP_ENCODING_ERROR;
  if (rc != LDAP_SUCCESS) {
    if (rc != LDAP_FILTER_ERROR && rc != LDAP_DECODING_ERROR && rc != LDAP_NO_MEMORY) rc = LDAP_ENCODING_ERROR;
    ldap_set_lderrno(ld, rc, nullptr, nullptr);
    return nullptr;
  }
  return to.release();
}

// The bytes and type of row msgid's request, copied under the table lock.
int copy_parent_request(LDAP *ld, LDAPMsgTable *table, int msgid, std::string *bytes, uint32_t *type) {
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) return session_error(ld, LDAP_COULD_NOT_LOCK);
  const LDAPMessage *req = dz::row_view(table, msgid).mr_request;
  if (req == nullptr || req->msg_ber == nullptr) return session_error(ld, LDAP_OTHER);
  const BerElement *b = req->msg_ber;
  bytes->assign(b->ber_buf, static_cast<size_t>(b->ber_ptr - b->ber_buf));
  *type = req->msg_type;
  return LDAP_SUCCESS;
}

// Binds on the child connection, re-encodes the parent's request and sends
// it there. The child message ID; -1 with *err; -2 when the referred
// server went away during the bind.
int reencode_and_send(LDAP *ld, LDAPConn *child, const LDAPURLDesc *lud, LDAPMessage *refmsg,
                      const struct timeval *timeout, int *err) {
  LDAP_TRACE(LDAP_DBG_API, "reencode_and_send: entered\n");
  int rc = send_referral_bind_request(ld, child, timeout);
  if (rc == LDAP_SERVER_DOWN) return -2;
  if (rc != LDAP_SUCCESS) {
    *err = rc;
    return -1;
  }
  std::string old;
  uint32_t type = 0;
  rc = copy_parent_request(ld, table_of(refmsg), refmsg->msg_id, &old, &type);
  if (rc != LDAP_SUCCESS) {
    *err = rc;
    return -1;
  }
  LDAPMessage *req = nullptr;
  rc = ldap_op_message_new(child, &req);
  if (rc != LDAP_SUCCESS) {
    *err = rc == LDAP_LOCAL_ERROR ? LDAP_LOCAL_ERROR : LDAP_NO_MEMORY;
    return -1;
  }
  struct berval bv = {static_cast<ber_len_t>(old.size()), old.data()};
  BerElement *ber = re_encode_request(ld, bv, req->msg_id, lud);
  if (ber == nullptr) {
    *err = ldap_op_failure_code(ld);
    ldap_request_abandon(req);
    return -1;
  }
  int msgid = req->msg_id;
  rc = ldap_request_send(ld, req, type, ber, timeout);
  if (rc != LDAP_SUCCESS) {
    *err = rc;
    return -1;
  }
  return msgid;
}

/* ---- tying the child row to its parent ---- */

int set_parent_child_pointers(LDAPMessage *refmsg, LDAPMsgTable *child_table, int child_id) {
  LDAP_TRACE(LDAP_DBG_API, "set_parent_child_pointers\n");
  LDAPMsgTable *parent_table = table_of(refmsg);
  auto *plink = static_cast<LDAPRowRef *>(calloc(1, sizeof(LDAPRowRef)));
  auto *clink = static_cast<LDAPRowRef *>(calloc(1, sizeof(LDAPRowRef)));
  if (plink == nullptr || clink == nullptr) {
    free(plink);
    free(clink);
    return LDAP_NO_MEMORY;
  }
  plink->rr_table = parent_table;
  plink->rr_msgid = refmsg->msg_id;
  clink->rr_table = child_table;
  clink->rr_msgid = child_id;
  clink->rr_refmsg = refmsg;
  int hoplimit;
  {
    LDAP_MUTEX_GUARD(guard, &parent_table->mt_lock);
    if (!guard.locked()) {
      free(plink);
      free(clink);
      return LDAP_COULD_NOT_LOCK;
    }
    // The row that got the referral is in use: it has memory.
    LDAPMsgTableRow *row = dz::stored_row(parent_table, refmsg->msg_id);
    if (row == nullptr) {
      free(plink);
      free(clink);
      return LDAP_PARAM_ERROR;
    }
    free(row->mr_child);
    row->mr_child = clink;
    hoplimit = row->mr_hoplimit;
  }
  LDAP_MUTEX_GUARD(guard, &child_table->mt_lock);
  LDAPMsgTableRow *row = guard.locked() ? dz::stored_row(child_table, child_id) : nullptr;
  if (row == nullptr) {
    int rc = guard.locked() ? LDAP_PARAM_ERROR : LDAP_COULD_NOT_LOCK;
    guard.unlock();  // one table lock at a time
    free(plink);
    LDAP_MUTEX_GUARD(pguard, &parent_table->mt_lock);
    LDAPMsgTableRow *parent = pguard.locked() ? dz::stored_row(parent_table, refmsg->msg_id) : nullptr;
    if (parent != nullptr) {
      free(parent->mr_child);
      parent->mr_child = nullptr;
    }
    return rc;
  }
  row->mr_flags |= LDAP_ROW_REFSET | LDAP_ROW_CHASE;
  row->mr_parent = plink;
  row->mr_hoplimit = hoplimit - 1;
  row->mr_owner = ldap_thread_id();
  return LDAP_SUCCESS;
}

/* ---- the chases ---- */

int result_code_of(LDAPMessage *msg) {
  BerElement view;
  ber_int_t code = 0;
  if (!ldap_msg_view(msg, &view) || fber_scanf(&view, "{i", &code) == LBER_ERROR) return LDAP_DECODING_ERROR;
  return code;
}

// Takes ownership of the URL list.
LDAPMessage *chase_v3_referrals(LDAP *ld, char **url_list, LDAPMessage *refmsg, const struct timeval *timeout,
                                int *referr, int hoplimit) {
  LDAP_TRACE(LDAP_DBG_API, "chase_v3_referrals:\n");
  UrlList urls{url_list};
  if (hoplimit < 0) return fail_chase(ld, refmsg, urls.first(), LDAP_REFERRAL_LIMIT_EXCEEDED, referr);

  dz::ber::Deadline deadline(timeout);
  struct timeval left;
  LDAPConn *child = nullptr;
  int child_id = -1;
  for (int attempt = 0; attempt < 2 && child_id < 0; attempt++) {
    ParsedUrl lud;
    int err = LDAP_SUCCESS;
    child = get_referral_connection(ld, urls.urls, &lud, &err);
    if (child == nullptr) return fail_chase(ld, refmsg, urls.first(), err, referr);
    child_id = reencode_and_send(ld, child, lud.lud, refmsg, deadline.remaining(&left), &err);
    if (child_id == -2) {
      release_connection(ld, child);
      if (attempt == 0) continue;
      err = LDAP_SERVER_DOWN;
    }
    if (child_id < 0) return fail_chase(ld, refmsg, urls.first(), err, referr);
  }
  LDAPMsgTable *child_table = child->lconn_table;
  int rc = set_parent_child_pointers(refmsg, child_table, child_id);
  if (rc != LDAP_SUCCESS) {
    *referr = rc;
    ldap_msg_table_release_msgid(child_table, child_id);
    discard_referral_msg(refmsg);
    return nullptr;
  }
  LDAPMsgTable *parent_table = table_of(refmsg);
  int parent_id = refmsg->msg_id;
  LDAPMessage *msg = nullptr;
  ldap_return_one_msg(ld, child_id, deadline.remaining(&left), &msg, child_table, referr, 1, hoplimit);
  if (msg == nullptr) return nullptr;
  unlink_msg_from_row(msg);
  int finished = release_row_if_done(child_table, child_id);
  if (merge_child_result(&msg, parent_table, parent_id, finished)) return msg;
  // Nothing to hand out (the end of a search chased for a reference): the
  // reader goes on with the parent's next message.
  *referr = -1;
  return nullptr;
}

// Version 2 servers list the URLs in the error text, one a line after
// "Referral:\n". They are tried in order as one list.
LDAPMessage *chase_v2_referrals(LDAP *ld, LDAPMessage *refmsg, const char *text, const struct timeval *timeout,
                                int *referr, int hoplimit) {
  LDAP_TRACE(LDAP_DBG_API, "Chase_v2_referrals: errstr(%s)\n", text != nullptr ? text : "");
  if (text == nullptr || std::strlen(text) < 10) return refmsg;
  const char *at = nullptr;
  for (const char *p = text; *p != '\0' && at == nullptr; p++)
    if (strncasecmp(p, kReferralHead, sizeof kReferralHead - 1) == 0) at = p;
  if (at == nullptr) return refmsg;
  at += sizeof kReferralHead - 1;
  size_t lines = 1;
  for (const char *p = at; *p != '\0'; p++) lines += *p == '\n';
  char **urls = static_cast<char **>(calloc(lines + 1, sizeof(char *)));
  if (urls == nullptr) return fail_chase(ld, refmsg, nullptr, LDAP_NO_MEMORY, referr);
  size_t n = 0;
  for (const char *p = at; *p != '\0';) {
    const char *end = std::strchr(p, '\n');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len > 0 && p[len - 1] == '\r') len--;
    if (len > 0) {
      urls[n] = strndup(p, len);
      if (urls[n] == nullptr) {
        ldap_value_free(urls);
        return fail_chase(ld, refmsg, nullptr, LDAP_NO_MEMORY, referr);
      }
      LDAP_TRACE(LDAP_DBG_ERROR, "chase_v2_referrals: V2 referral has been detected ref=%s\n", urls[n]);
      n++;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  if (n == 0) {
    ldap_value_free(urls);
    return refmsg;
  }
  return chase_v3_referrals(ld, urls, refmsg, timeout, referr, hoplimit);
}

// Any response that does not refer elsewhere: at the end of the root
// row's operation, referrals that could not be followed (or a chased
// search's failure) take the place of the result.
LDAPMessage *check_referral_error(LDAP *ld, LDAPMessage *msg, int *referr) {
  LDAPMsgTable *table = table_of(msg);
  if (table == nullptr || !ldap_is_final_type(msg->msg_type)) return msg;
  LDAP_MUTEX_GUARD(guard, &table->mt_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, LDAP_COULD_NOT_LOCK, nullptr, nullptr);
    return msg;
  }
  LDAPMsgTableRow *row = dz::stored_row(table, msg->msg_id);
  if (row == nullptr || row->mr_parent != nullptr) return msg;
  if (row->mr_reftext != nullptr) {
    uint32_t req_type = row->mr_request != nullptr ? row->mr_request->msg_type : msg->msg_type;
    LDAPMessage *text =
        make_result_msg(ld, table->mt_conn, msg->msg_id, response_type_for(req_type), LDAP_SUCCESS, row->mr_reftext);
    if (text == nullptr) {
      *referr = LDAP_NO_MEMORY;
      return msg;
    }
    free(row->mr_reftext);
    row->mr_reftext = nullptr;
    if (row->mr_saved != nullptr) free_msg(row->mr_saved, 1);
    row->mr_saved = nullptr;
    append_to_chain(row, text);
    return text;
  }
  if (row->mr_saved != nullptr) {
    LDAPMessage *saved = row->mr_saved;
    row->mr_saved = nullptr;
    append_to_chain(row, saved);
    return saved;
  }
  return msg;
}

// A failed search chased further down is kept in the root row, once.
void keep_child_result(LDAPMsgTable *table, int msgid, LDAPMessage *msg) {
  if (result_code_of(msg) == LDAP_SUCCESS || !find_root_row(&table, &msgid)) {
    free_msg(msg, 0);
    return;
  }
  LDAPMsgTableRow *row = dz::stored_row(table, msgid);
  if (row != nullptr && row->mr_saved == nullptr) {
    msg->msg_id = msgid;
    msg->msg_conn = table->mt_conn;
    msg->msg_next = msg->msg_prev = nullptr;
    row->mr_saved = msg;
    msg = nullptr;
  }
  LDAP_MUTEX_UNLOCK(&table->mt_lock);
  if (msg != nullptr) free_msg(msg, 0);
}

}  // namespace
}  // namespace dz::ldap::referral

using namespace dz::ldap::referral;

namespace dz {

int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **result, const struct timeval *timeout,
                       int *referr, int hoplimit) {
  *result = msg;
  if (msg == nullptr) return 0;
  BerElement view;
  if (!ldap_msg_view(msg, &view)) return static_cast<int>(msg->msg_type);
  LDAPMessage *out = msg;
  if (msg->msg_type == LDAP_RES_SEARCH_REFERENCE) {
    LDAP_TRACE(LDAP_DBG_API, "look_for_referrals: Search reference detected\n");
    char **urls = nullptr;
    if (fber_scanf(&view, "{v}", &urls) == LBER_ERROR) return static_cast<int>(msg->msg_type);
    out = chase_v3_referrals(ld, urls, msg, timeout, referr, hoplimit - 1);
  } else {
    ber_int_t code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    if (fber_scanf(&view, "{iaa", &code, &matched, &text) == LBER_ERROR) return static_cast<int>(msg->msg_type);
    int version = LDAP_VERSION3;
    ldap_get_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    char **urls = nullptr;
    if (code == LDAP_REFERRAL && fber_peek_tag(&view, nullptr) == kReferralField &&
        fber_scanf(&view, "{v}", &urls) != LBER_ERROR) {
      LDAP_TRACE(LDAP_DBG_API, "look_for_referrals: V3 Referral detected\n");
      out = chase_v3_referrals(ld, urls, msg, timeout, referr, hoplimit - 1);
    } else if (code == LDAP_SUCCESS || version != LDAP_VERSION2) {
      LDAP_TRACE(LDAP_DBG_API, "look_for_referrals: No Referral detected. Checking for error\n");
      out = check_referral_error(ld, msg, referr);
    } else {
      LDAP_TRACE(LDAP_DBG_API, "look_for_referrals: V2 Referral detected\n");
      out = chase_v2_referrals(ld, msg, text, timeout, referr, hoplimit - 1);
    }
    free(matched);
    free(text);
  }
  *result = out;
  // Without a message the reader goes on with the row's next one (or its
  // child's): a chase that failed was recorded, one that ended its part
  // has nothing to hand out.
  return out != nullptr ? static_cast<int>(out->msg_type) : -1;
}

int merge_child_result(LDAPMessage **result, LDAPMsgTable *parent_table, int parent_msgid, int child_finished) {
  LDAPMessage *msg = *result;
  *result = nullptr;
  if (msg == nullptr) return 0;
  msg->msg_id = parent_msgid;
  msg->msg_conn = parent_table->mt_conn;
  msg->msg_next = msg->msg_prev = nullptr;
  bool search_done = msg->msg_type == LDAP_RES_SEARCH_RESULT;
  if (search_done) keep_child_result(parent_table, parent_msgid, msg);

  LDAP_MUTEX_GUARD(guard, &parent_table->mt_lock);
  if (!guard.locked()) {
    if (!search_done) free_msg(msg, 0);
    return 0;
  }
  LDAPMsgTableRow *row = dz::stored_row(parent_table, parent_msgid);
  if (row == nullptr) {
    if (!search_done) free_msg(msg, 0);
    return 0;
  }
  LDAPMessage *refmsg = row->mr_child != nullptr ? row->mr_child->rr_refmsg : nullptr;
  LDAPMessage *out = search_done ? nullptr : msg;
  if (search_done && refmsg != nullptr && refmsg->msg_type != LDAP_RES_SEARCH_REFERENCE) {
    // The search that referred ends with what its chase ended with.
    LDAP *ld = parent_table->mt_conn->lconn_ld;
    if (row->mr_parent == nullptr && row->mr_reftext != nullptr) {
      out = make_result_msg(ld, parent_table->mt_conn, parent_msgid, LDAP_RES_SEARCH_RESULT, LDAP_SUCCESS,
                            row->mr_reftext);
      if (out != nullptr) {
        free(row->mr_reftext);
        row->mr_reftext = nullptr;
        if (row->mr_saved != nullptr) free_msg(row->mr_saved, 1);
        row->mr_saved = nullptr;
      }
    } else if (row->mr_parent == nullptr && row->mr_saved != nullptr) {
      out = row->mr_saved;
      row->mr_saved = nullptr;
    } else {
      out = make_result_msg(ld, parent_table->mt_conn, parent_msgid, LDAP_RES_SEARCH_RESULT, LDAP_SUCCESS, "");
    }
  }
  if (out != nullptr) insert_before(row, out, refmsg);
  if (child_finished && row->mr_child != nullptr) {
    if (refmsg != nullptr) {
      unlink_from_row_chain(row, refmsg);
      free_msg(refmsg, 0);
    }
    free(row->mr_child);
    row->mr_child = nullptr;
  }
  *result = out;
  return out != nullptr ? 1 : 0;
}

}  // namespace dz

extern "C" {

int ldap_referral_text_result(LDAP *ld, LDAPMsgTable *table, int msgid, LDAPMessage **out) {
  *out = nullptr;
  LDAPMsgTableRow *row = dz::stored_row(table, msgid);
  if (row == nullptr) return valid_row_id(table, msgid) ? LDAP_OTHER : LDAP_PARAM_ERROR;
  if (row->mr_reftext == nullptr) return LDAP_OTHER;
  uint32_t req_type = row->mr_request != nullptr ? row->mr_request->msg_type : LDAP_RES_SEARCH_RESULT;
  LDAPMessage *msg =
      make_result_msg(ld, table->mt_conn, msgid, response_type_for(req_type), LDAP_SUCCESS, row->mr_reftext);
  if (msg == nullptr) return LDAP_NO_MEMORY;
  free(row->mr_reftext);
  row->mr_reftext = nullptr;
  if (row->mr_saved != nullptr) free_msg(row->mr_saved, 1);
  row->mr_saved = nullptr;
  // Appended: a whole-result read hands out the entries before it too.
  append_to_chain(row, msg);
  row->mr_unread = nullptr;
  *out = msg;
  return LDAP_SUCCESS;
}

}  // extern "C"
