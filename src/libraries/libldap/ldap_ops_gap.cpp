// Built only while the result reader is not in the tree (see ops.cmake):
// waits fail with "Not Supported", so that bind and search link.
#include "libldap/ldap_error.h"
#include "libldap/ldap_result.h"

extern "C" {

int ldap_result_int(LDAP *ld, int, int, const struct timeval *, LDAPMessage **result) {
  if (result != nullptr) *result = nullptr;
  ldap_set_lderrno(ld, LDAP_NOT_SUPPORTED, nullptr, nullptr);
  return -1;
}

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) {
  return ldap_result_int(ld, msgid, all, timeout, result);
}

}  // extern "C"
