// The SSL layer as the rest of the library calls it: securing a connected
// socket, closing a secure socket, the session's SSL environment and the SSL
// options. This build has no SSL layer yet, so each call gives the answer of
// a library without one; the SSL code replaces these bodies in place.
#include "libldap/ldap_connect.h"
#include "libldap/ldap_int.h"

#include "libdebug/debug.h"

extern "C" {

int open_ssl_connection(LDAP *, Sockbuf *) {
  LDAP_TRACE(LDAP_DBG_ERROR, "open_ssl_connection: no SSL layer in this build\n");
  return LDAP_CONNECT_ERROR;
}

void ssl_close_direct(Sockbuf *) {}

int ldap_ssl_get_session_option(LDAP *, int, void *) { return LDAP_PARAM_ERROR; }

}  // extern "C"
