#include "plugin/session.h"

#include "didizuvo/kvo_auth_plugin.h"
#include "plugin/messages.h"

int kvoldapInitSSL(const kvoldapConfig &config, char **error_message) {
  if (config.enable_ssl != 1) return KVO_AUTH_OK;
  // The library has no SSL client environment yet; claiming success here
  // would let a host believe SSL sessions are ready.
  return kvoldapFail(error_message, KVO_AUTH_UNEXPECTED_ERROR,
                     "kvoldapInitSSL: SSL support is not built into this plug-in yet");
}
