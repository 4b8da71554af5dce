/*
 * Builds bind and search requests by hand, runs them through the engine's start, send and end
 * calls, and decodes what comes back. The two senders differ in the lambda that writes the PDU; a
 * shared template supplies the message ID and runs the sequence around it. The ID returned is what
 * ldap_result waits for, and the readers take the messages it hands out. A chain from search_all
 * is released by the caller with ldap_msgfree.
 */
#include "engine_util.h"

#include "liblber/ber_int.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_request.h"

namespace dz::engine_test {

namespace {

// The t sets the tag of the element after it: context tag 7, primitive, for a presence test
// holding just the attribute, and context tag 3, constructed, around the attribute and value of an
// equality match.
int put_filter(BerElement *ber, const Filter &f) {
  if (f.kind == Filter::Kind::present) return fber_printf(ber, "ts", static_cast<ber_tag_t>(0x87), f.attr.c_str());
  return fber_printf(ber, "t{ss}", static_cast<ber_tag_t>(0xA3), f.attr.c_str(), f.value.c_str());
}

// The request sequence: count in, message and ID, encode, send, count out.
template <typename Encode>
int issue(LDAP *ld, ber_tag_t type, const struct timeval *timeout, int *rc_out, Encode encode) {
  int rc = ldap_start_operation(ld);
  if (rc != LDAP_SUCCESS) {
    if (rc_out) *rc_out = rc;
    return -1;
  }
  LDAPMessage *req = nullptr;
  rc = ldap_request_start(ld, "engine_test", &req);
  int msgid = -1;
  if (rc == LDAP_SUCCESS) {
    BerElement *ber = ldap_alloc_ber(ld, 0);
    if (ber == nullptr || encode(ber, req->msg_id) != 0) {
      // A request that was started but cannot be encoded is abandoned instead of sent, and the
      // caller gets -1 with LDAP_ENCODING_ERROR.
      fber_free(ber);
      ldap_request_abandon(req);
      rc = LDAP_ENCODING_ERROR;
    } else {
      msgid = req->msg_id;
      rc = ldap_request_send(ld, req, type, ber, timeout);
      if (rc != LDAP_SUCCESS) msgid = -1;
    }
  }
  // Runs on success and failure alike once the start succeeded, which keeps the operation count
  // balanced.
  ldap_end_operation(ld);
  if (rc_out) *rc_out = rc;
  return msgid;
}

}  // namespace

int send_simple_bind(LDAP *ld, const std::string &dn, const std::string &password, int *rc) {
  return issue(ld, 0x60, nullptr, rc, [&](BerElement *ber, int id) {
    return fber_printf(ber, "{it{ists}}", id, static_cast<ber_tag_t>(0x60), 3, dn.c_str(),
                       static_cast<ber_tag_t>(0x80), password.c_str());
  });
}

int send_search(LDAP *ld, const std::string &base, int scope, const Filter &filter,
                const std::vector<std::string> &attrs, const struct timeval *timeout, int *rc) {
  std::vector<const char *> list;
  for (const auto &a : attrs) list.push_back(a.c_str());
  list.push_back(nullptr);
  return issue(ld, 0x63, timeout, rc, [&](BerElement *ber, int id) {
    // Two sequences stay open across the three calls. Of the closing braces in the last format,
    // the first ends the attribute list and the other two end these.
    if (fber_printf(ber, "{it{seeiib", id, static_cast<ber_tag_t>(0x63), base.c_str(), scope, 0, 0, 0, 0) != 0)
      return -1;
    if (put_filter(ber, filter) != 0) return -1;
    return fber_printf(ber, "{v}}}", list.data());
  });
}

int result_code(LDAPMessage *msg) {
  BerElement view;
  if (msg == nullptr || !ldap_msg_view(msg, &view)) return -1;
  ber_int_t code = 0;
  if (fber_scanf(&view, "{e", &code) == LBER_ERROR) return -1;
  return code;
}

std::string entry_dn(LDAPMessage *msg) {
  BerElement view;
  if (msg == nullptr || !ldap_msg_view(msg, &view)) return "";
  char *dn = nullptr;
  if (fber_scanf(&view, "{a", &dn) == LBER_ERROR) return "";
  std::string out = dn ? dn : "";
  free(dn);
  return out;
}

int chain_length(LDAPMessage *chain) {
  int n = 0;
  for (LDAPMessage *m = chain; m != nullptr; m = m->msg_next) n++;
  return n;
}

int chain_entries(LDAPMessage *chain) {
  int n = 0;
  for (LDAPMessage *m = chain; m != nullptr; m = m->msg_next) n += m->msg_type == LDAP_RES_SEARCH_ENTRY;
  return n;
}

int lderrno(LDAP *ld) { return ldap_get_lderrno_direct(ld); }

std::string lderror_text(LDAP *ld) {
  int code = 0;
  char *text = nullptr;
  ldap_get_error_state(ld, &code, nullptr, &text);
  std::string out = text ? text : "";
  free(text);
  return out;
}

LDAPMessage *search_all(LDAP *ld, const std::string &base, int scope, const Filter &filter) {
  int msgid = send_search(ld, base, scope, filter);
  if (msgid < 0) return nullptr;
  LDAPMessage *res = nullptr;
  // The wait has no time limit, so any other type means failure; whatever was handed out is freed
  // and the caller sees null.
  if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res) != LDAP_RES_SEARCH_RESULT) {
    ldap_msgfree(res);
    return nullptr;
  }
  return res;
}

}  // namespace dz::engine_test
