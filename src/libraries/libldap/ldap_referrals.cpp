// Referral chasing as the result reader calls it. This build does not chase
// referrals yet: every response is handed out as it came, so a referral
// reaches the caller unchased. The chaser replaces these bodies in place
// (and then sets DZ_LIBRARY_CHASES_REFERRALS in engine.cmake).
#include "libldap/ldap_referrals.h"

namespace dz {

int look_for_referrals(LDAP *, LDAPMessage *msg, LDAPMessage **result, const struct timeval *, int *, int) {
  *result = msg;
  return msg != nullptr ? static_cast<int>(msg->msg_type) : 0;
}

int merge_child_result(LDAPMessage **result, LDAPMsgTable *parent_table, int parent_msgid, int) {
  if (*result == nullptr) return 0;
  (*result)->msg_id = parent_msgid;
  (*result)->msg_conn = parent_table->mt_conn;
  return 1;
}

}  // namespace dz

extern "C" {

int ldap_referral_text_result(LDAP *, LDAPMsgTable *, int, LDAPMessage **out) {
  *out = nullptr;
  return LDAP_OTHER;
}

}  // extern "C"
