// Response messages built with our own encoder, in the form the result
// reader stores them: an element over the PDU's contents with the message
// ID already read, the type peeked. Shared by the session, message and
// message-table tests.
#ifndef DZ_TESTS_MESSAGES_MSG_FIXTURE_H
#define DZ_TESTS_MESSAGES_MSG_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_table.h"
#include "liblber/ber_int.h"

namespace msgtest {

// Our encoder writes every sequence with a five-octet length.
constexpr size_t kOuterHeader = 6;

template <typename... A>
LDAPMessage *response(LDAPConn *lc, const char *fmt, A... args) {
  BerElement *enc = fber_alloc();
  if (enc == nullptr) return nullptr;
  struct berval *flat = nullptr;
  bool ok = fber_printf(enc, fmt, args...) == 0 && fber_flatten(enc, &flat) == 0;
  fber_free(enc);
  if (!ok || flat->bv_len < kOuterHeader) {
    ber_free_berval(flat);
    return nullptr;
  }
  struct berval contents = {flat->bv_len - static_cast<ber_len_t>(kOuterHeader), flat->bv_val + kOuterHeader};
  BerElement *ber = fber_init2(&contents);
  ber_free_berval(flat);
  if (ber == nullptr) return nullptr;
  fber_set_session_copies(ber, 1, LDAP_VERSION3);
  ber_uint_t id = 0;
  fber_get_int(ber, &id);
  LDAPMessage *msg = ldap_msginit(lc);
  msg->msg_id = static_cast<int32_t>(id);
  msg->msg_type = fber_peek_tag(ber, nullptr);
  msg->msg_ber = ber;
  return msg;
}

// Search entry with one attribute.
inline LDAPMessage *entry(LDAPConn *lc, int id, const char *dn, const char *type,
                          std::vector<const char *> values) {
  values.push_back(nullptr);
  return response(lc, "{it{s{{s[v]}}}}", id, LDAP_RES_SEARCH_ENTRY, dn, type, values.data());
}

inline LDAPMessage *reference(LDAPConn *lc, int id, std::vector<const char *> urls) {
  urls.push_back(nullptr);
  return response(lc, "{it{v}}", id, LDAP_RES_SEARCH_REFERENCE, urls.data());
}

inline LDAPMessage *result(LDAPConn *lc, int id, ber_tag_t type, int code, const char *matched = "",
                           const char *text = "") {
  return response(lc, "{it{ess}}", id, type, code, matched, text);
}

// A row a test changes by hand: one handed out (or row 0), which has memory.
inline LDAPMsgTableRow &row_to_change(LDAPMsgTable *t, int id) {
  LDAPMsgTableRow *row = dz::stored_row(t, id);
  if (row == nullptr) std::abort();
  return *row;
}

// A request in row `id`, as the request senders store it.
inline LDAPMessage *store_request(LDAPMsgTable *t, int id, ber_tag_t type = LDAP_REQ_SEARCH) {
  LDAPMsgTableRow &row = row_to_change(t, id);
  LDAPMessage *req = ldap_msginit(t->mt_conn);
  req->msg_id = id;
  req->msg_type = type;
  req->msg_ber = fber_alloc();
  row.mr_request = req;
  return req;
}

// Links messages into a chain as the reader hands one out with LDAP_MSG_ALL.
inline LDAPMessage *chain(std::vector<LDAPMessage *> msgs) {
  for (size_t i = 0; i + 1 < msgs.size(); i++) {
    msgs[i]->msg_next = msgs[i + 1];
    msgs[i + 1]->msg_prev = msgs[i];
  }
  return msgs.empty() ? nullptr : msgs.front();
}

// A session that is never connected; unbound at the end of the scope.
class Session {
 public:
  Session() : ld_(ldap_init("localhost", LDAP_PORT)) {}
  ~Session() {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  LDAP *ld() const { return ld_; }
  LDAPConn *conn() const { return ld_->ld_defconn; }
  LDAPMsgTable *table() const { return ld_->ld_defconn->lconn_table; }
  // Ends the session early (the destructor then does nothing).
  int unbind() {
    int rc = ldap_unbind(ld_);
    ld_ = nullptr;
    return rc;
  }

 private:
  LDAP *ld_;
};

}  // namespace msgtest

#endif
