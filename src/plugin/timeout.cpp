// How long the plug-in waits for the directory.
#include "plugin/timeout.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/env.h"

namespace {

std::optional<struct timeval> read_timeout() {
  struct timeval fallback = {kKvoldapDefaultTimeoutSeconds, 0};
  std::optional<std::string> text = dz::platform::env_get("KVOLDAP_TIMEOUT");
  if (!text || text->empty()) return fallback;
  errno = 0;
  char *end = nullptr;
  long seconds = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 0 || seconds > kKvoldapMaxTimeoutSeconds) return fallback;
  if (seconds == 0) return std::nullopt;
  return timeval{seconds, 0};
}

}  // namespace

const struct timeval *kvoldapOperationTimeout() {
  static const std::optional<struct timeval> wait = read_timeout();
  return wait ? &*wait : nullptr;
}

int kvoldapBoundHandshake() {
  const struct timeval *wait = kvoldapOperationTimeout();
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
