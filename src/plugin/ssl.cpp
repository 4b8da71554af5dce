// The SSL client environment. This build of the library carries no SSL
// toolkit, so the preparation fails the way the library reports a toolkit
// that cannot be loaded; nothing here ever claims a secure session.
#include "didizuvo/kvo_auth_plugin.h"
#include "didizuvo/ldap.h"
#include "plugin/messages.h"
#include "plugin/session.h"

namespace {

// Stands in for ldap_ssl_client_init until the library has an SSL layer:
// the answer is the library's own code for a toolkit it cannot load.
int ssl_client_init(const char *, const char *, int *reason) {
  *reason = 0;
  return LDAP_SSL_NOT_AVAILABLE;
}

}  // namespace

int kvoldapPrepareSSL(const kvoldapConfig &config, char **error_message) {
  int reason = 0;
  int rc = ssl_client_init(config.ssl_keyfile[0] != '\0' ? config.ssl_keyfile : nullptr,
                           config.ssl_pw[0] != '\0' ? config.ssl_pw : nullptr, &reason);
  if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED)
    return kvoldapFail(error_message, KVO_AUTH_UNEXPECTED_ERROR,
                       "kvoldapInitSSL: ldap_ssl_client_init failed, rc=%d (%s), sslrc=%d", rc,
                       ldap_err2string(rc), reason);
  return KVO_AUTH_OK;
}

int kvoldapInitSSL(const kvoldapConfig &config, char **error_message) {
  if (config.enable_ssl != 1) return KVO_AUTH_OK;
  return kvoldapPrepareSSL(config, error_message);
}
