// Shared first steps of the bind and search requests.
#include "libldap/ldap_opreq.h"

#include <cstdint>

#include "libldap/ldap_error.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_request.h"
#include "libldap/ldap_table.h"

extern "C" {

// Makes a request message and numbers it from the connection's message table, and gives bind and
// search small helpers for time-outs, error codes and trace values. The output pointer stays null
// on every path but success.
int ldap_op_message_new(LDAPConn *lc, LDAPMessage **out) {
  *out = nullptr;
  LDAPMessage *msg = ldap_msginit(lc);
  if (msg == nullptr) return LDAP_NO_MEMORY;
  int msgid = ldap_msg_table_get_next_msgid(lc->lconn_table);
  if (msgid < 0) {
    // The caller never gets to see this message, so it must be released here.
    free_msg(msg, 0);
    return LDAP_LOCAL_ERROR;
  }
  msg->msg_id = msgid;
  *out = msg;
  return LDAP_SUCCESS;
}

int ldap_op_timeout_is_zero(const struct timeval *timeout) {
  return timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0;
}

int ldap_op_failure_code(LDAP *ld) {
  int rc = ldap_get_lderrno_direct(ld);
  return rc != LDAP_SUCCESS ? rc : LDAP_LOCAL_ERROR;
}

const char *ldap_op_text(const char *s, const char *if_null) { return s != nullptr ? s : if_null; }

unsigned ldap_op_ptr32(const void *p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // extern "C"
