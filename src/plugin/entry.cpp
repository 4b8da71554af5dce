// The module's two exports, and the small callbacks that release what the
// plug-in hands out.
#include <cstdlib>
#include <cstring>
#include <new>

#include "didizuvo/kvo_auth_plugin.h"
#include "didizuvo/ldap.h"
#include "platform/env.h"
#include "plugin/callbacks.h"
#include "plugin/config.h"
#include "plugin/messages.h"
#include "plugin/session.h"
#include "plugin/state.h"
#include "plugin/timeout.h"

extern "C" {
// Hosts look for this symbol to recognise a Kvo library; its value is unused.
const int32_t vazaThisIsAKvoLibrary = 0;
}

namespace {

constexpr const char *kZekitVariable = "ZEKIT_CLIENT_VERSION";

void fill_table(kvo_auth_functions *table) {
  table->version = KVO_AUTH_TABLE_VERSION;
  table->plugin_type = KVO_AUTH_PLUGIN_TYPE;
  table->reserved = nullptr;
  table->whoami = kvoldapWhoAmI;
  table->check_password = kvoldapCheckPassword;
  table->free_token = kvoldapFreeToken;
  table->free_error_message = kvoldapFreeErrorMessage;
  table->terminate = kvoldapPluginTerminate;
}

// The SSL toolkit loader picks its version from this variable; a value the
// user set is theirs to keep.
int kvoldapSetZekitVar(char **message) {
  if (dz::platform::env_get(kZekitVariable)) return KVO_AUTH_OK;
  int rc = dz::platform::env_set(kZekitVariable, "8");
  if (rc != 0)
    return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                       "kvoldapSetZekitVar: _putenv failed, rc= %d", rc);
  return KVO_AUTH_OK;
}

int initialise(kvo_auth_functions *functions, kvo_auth_log_fn log, char **message) {
  // The callback first, so that even a call without a table is logged.
  kvoldapSetLogCallback(log);
  if (functions == nullptr)
    return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                       "kvosecClientAuthPluginInit: the host passed no function table");
  fill_table(functions);
  kvoldapSetConfigReady(false);
  kvoldapConfig &config = kvoldapGlobalConfig();
  int rc = kvoldapReadConfig(&config, kKvoldapRequireUserId, message);
  if (rc != KVO_AUTH_OK) return rc;
  kvoldapSetConfigReady(true);
  if (config.enable_ssl != 1) return KVO_AUTH_OK;
  rc = kvoldapSetZekitVar(message);
  if (rc != KVO_AUTH_OK) return rc;
  if (kvoldapBoundHandshake() != 0)
    kvoldapLog(KVO_AUTH_LOG_DIAGNOSTIC, "kvosecClientAuthPluginInit: cannot bound the SSL handshake");
  return kvoldapInitSSL(config, message);
}

}  // namespace

extern "C" int32_t kvosecClientAuthPluginInit(int32_t, kvo_auth_functions *functions,
                                              kvo_auth_log_fn log, char **error_message,
                                              int32_t *error_message_len) {
  kvoldapClearMessage(error_message, error_message_len);
  char *message = nullptr;
  int rc;
  try {
    rc = initialise(functions, log, &message);
  } catch (const std::bad_alloc &) {
    std::free(message);
    message = nullptr;
    rc = kvoldapFail(&message, KVO_AUTH_NO_MEMORY, "kvosecClientAuthPluginInit: out of memory");
  }
  kvoldapDeliverMessage(message, KVO_AUTH_LOG_ERROR, error_message, error_message_len);
  return rc;
}

extern "C" int32_t kvoldapFreeToken(void *token, char **error_message,
                                    int32_t *error_message_len) {
  kvoldapClearMessage(error_message, error_message_len);
  if (token == nullptr) return KVO_AUTH_OK;
  // The module's LDAP symbols are hidden, so no host can close the search
  // session the token carries: it is closed here, with the record.
  auto *record = static_cast<kvoldapToken *>(token);
  if (std::memcmp(record->eyecatcher, KVO_AUTH_TOKEN_EYECATCHER,
                  sizeof KVO_AUTH_TOKEN_EYECATCHER) == 0 &&
      record->session != nullptr)
    ldap_unbind_s(static_cast<LDAP *>(record->session));
  std::memset(record->eyecatcher, 0, sizeof record->eyecatcher);
  record->session = nullptr;
  std::free(record);
  return KVO_AUTH_OK;
}

extern "C" int32_t kvoldapFreeErrorMessage(char *message) {
  std::free(message);
  return KVO_AUTH_OK;
}

extern "C" int32_t kvoldapPluginTerminate(char **error_message, int32_t *error_message_len) {
  // The configuration and the SSL environment live until the module is unloaded.
  kvoldapClearMessage(error_message, error_message_len);
  return KVO_AUTH_OK;
}
