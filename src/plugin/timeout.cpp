// How long the plug-in waits for the directory.
#include "plugin/timeout.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/env.h"
#include "plugin/state.h"

namespace {

// KVOLDAP_TIMEOUT: nullopt when not set or not usable, else the wait in
// seconds (0: no limit).
std::optional<long> read_override() {
  std::optional<std::string> text = dz::platform::env_get("KVOLDAP_TIMEOUT");
  if (!text || text->empty()) return std::nullopt;
  errno = 0;
  char *end = nullptr;
  long seconds = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 0 || seconds > kKvoldapMaxTimeoutSeconds) return std::nullopt;
  return seconds;
}

// Per thread, since callbacks run on any host thread; each call hands out
// a pointer into its own thread's copy.
const struct timeval *wait_of(int32_t configured, struct timeval &slot) {
  static const std::optional<long> override_seconds = read_override();
  long seconds = kKvoldapDefaultTimeoutSeconds;
  if (override_seconds)
    seconds = *override_seconds;
  else if (configured >= 0)
    seconds = configured;
  if (seconds == 0) return nullptr;
  slot = timeval{seconds, 0};
  return &slot;
}

}  // namespace

const struct timeval *kvoldapNetworkTimeout() {
  thread_local struct timeval slot;
  return wait_of(kvoldapGlobalConfig().network_timeout, slot);
}

const struct timeval *kvoldapOperationTimeout() {
  thread_local struct timeval slot;
  return wait_of(kvoldapGlobalConfig().operation_timeout, slot);
}

int kvoldapBoundHandshake() {
  const struct timeval *wait = kvoldapNetworkTimeout();
  // No limit, or one the library's own wait is already within.
  if (wait == nullptr || wait->tv_sec >= kKvoldapLibraryHandshakeWaitSeconds) return 0;
  // The handshake runs inside the first write, before the bind's own wait
  // begins; a wait the user set for it is theirs.
  for (const char *name : {"WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT", "WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS"})
    if (dz::platform::env_get(name)) return 0;
  std::string millis = std::to_string(static_cast<long long>(wait->tv_sec) * 1000);
  return dz::platform::env_set("WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", millis.c_str());
}

int kvoldapSimpleBind(LDAP *ld, const char *dn, const char *password) {
  const struct timeval *wait = kvoldapOperationTimeout();
  if (wait == nullptr) return ldap_simple_bind_s(ld, dn, password);
  int msgid = ldap_simple_bind(ld, dn, password);
  if (msgid < 0) return ldap_get_lderrno(ld, nullptr, nullptr);
  struct timeval left = *wait;
  LDAPMessage *res = nullptr;
  int type = ldap_result(ld, msgid, LDAP_MSG_ALL, &left, &res);
  if (type == 0) return LDAP_TIMEOUT;
  if (type < 0) {
    int rc = ldap_get_lderrno(ld, nullptr, nullptr);
    return rc != LDAP_SUCCESS ? rc : LDAP_SERVER_DOWN;
  }
  return ldap_result2error(ld, res, 1);
}

int kvoldapSearch(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  LDAPMessage **result) {
  const struct timeval *wait = kvoldapOperationTimeout();
  if (wait == nullptr) return ldap_search_s(ld, base, scope, filter, attrs, 0, result);
  struct timeval left = *wait;
  return ldap_search_st(ld, base, scope, filter, attrs, 0, &left, result);
}
