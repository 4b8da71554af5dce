// The SSL client environment: the process-wide settings the configuration
// asks for, then the library's one-time client initialisation.
#include "didizuvo/kvo_auth_plugin.h"
#include "didizuvo/ldap.h"
#include "plugin/messages.h"
#include "plugin/session.h"

namespace {

const char *or_none(const char *text) { return text[0] != '\0' ? text : nullptr; }

// The setters only overwrite process-wide settings with the same values,
// so running them before every SSL session is harmless.
void apply_ssl_settings(const kvoldapConfig &config) {
  if (config.ssl_extn_sigalg[0] != '\0') ldap_ssl_set_extn_sigalg(config.ssl_extn_sigalg);
  // FIPS_MODE false calls nothing: the library's own default applies.
  if (config.fips_mode == 1) ldap_ssl_set_fips_mode_np(1);
}

}  // namespace

int kvoldapPrepareSSL(const kvoldapConfig &config, char **error_message) {
  apply_ssl_settings(config);
  int reason = 0;
  // 0 keeps the library's default session time-out; a second call in the
  // process answers LDAP_SSL_ALREADY_INITIALIZED, which is success here.
  int rc = ldap_ssl_client_init(or_none(config.ssl_keyfile), or_none(config.ssl_pw), 0, &reason);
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
