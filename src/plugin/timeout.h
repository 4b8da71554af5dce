// How long the plug-in waits for the directory. The plug-in runs inside the
// database client: a server that accepts connections and then never
// answers must not keep a callback waiting for ever.
#ifndef DZ_PLUGIN_TIMEOUT_H
#define DZ_PLUGIN_TIMEOUT_H

#include <sys/time.h>

#include "didizuvo/ldap.h"

// Default wait for one connect (with its SSL handshake) and for one bind
// or search.
inline constexpr long kKvoldapDefaultTimeoutSeconds = 30;
// Largest value KVOLDAP_TIMEOUT may give.
inline constexpr long kKvoldapMaxTimeoutSeconds = 86400;

// The waits, nullptr when there is no limit. KVOLDAP_TIMEOUT (read once;
// whole seconds, 0 for no limit; a value that is not a number from 0 to
// 86400 is ignored) sets both; otherwise NETWORK_TIMEOUT and
// OPERATION_TIMEOUT of the configuration, by default 30 seconds each.
const struct timeval *kvoldapNetworkTimeout();
const struct timeval *kvoldapOperationTimeout();

// The library's wait for each step of an SSL handshake (seconds), used
// unless the user chose one.
inline constexpr long kKvoldapLibraryHandshakeWaitSeconds = 5;

// Makes a shorter network wait bound the SSL handshakes too: when it is
// below the library's handshake wait and neither
// WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT nor WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS
// is set, sets the latter to the wait. Before the first SSL session. 0, or
// the environment call's result.
int kvoldapBoundHandshake();

// ldap_simple_bind_s within the wait: the bind's result code, or 85
// (LDAP_TIMEOUT) when no answer came in time.
int kvoldapSimpleBind(LDAP *ld, const char *dn, const char *password);

// ldap_search_s within the wait; *result as ldap_search_s hands it out.
int kvoldapSearch(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  LDAPMessage **result);

#endif
