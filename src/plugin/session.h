// Directory sessions of the plug-in: the SSL client environment prepared at
// load, the sessions each callback opens, and the rebind procedure that
// lets referral chasing bind with the search identity.
#ifndef DZ_PLUGIN_SESSION_H
#define DZ_PLUGIN_SESSION_H

#include <cstddef>
#include <memory>
#include <string>

#include "didizuvo/ldap.h"
#include "plugin/config.h"

// Closes a session with ldap_unbind_s.
struct KvoldapUnbind {
  void operator()(LDAP *ld) const;
};
// A session the holder must close; release() hands it on (to a token).
using KvoldapSession = std::unique_ptr<LDAP, KvoldapUnbind>;

// Prepares the library's SSL client environment when ENABLE_SSL is true.
// Returns 0 or -1 with a malloc'd message in *error_message.
int kvoldapInitSSL(const kvoldapConfig &config, char **error_message);

// The preparation steps kvoldapInitSSL runs with SSL enabled; InitLDAP
// repeats them before every SSL session. 0 or -1 with a message.
int kvoldapPrepareSSL(const kvoldapConfig &config, char **error_message);

// Opens a session for the configured host list, plain or over SSL, sets
// the referral option and, with bind set and a search identity configured,
// binds as SEARCH_DN and installs kvoldapRebindProc. Returns 0, -1 or -16
// with a message. A session once created stays in `session` even when a
// later step fails.
//
// The search identity's bind is tried on each entry of LDAP_HOST in turn,
// from *first_host on (0 when first_host is NULL): an entry that cannot be
// reached, or whose server does not answer the bind within the operation
// wait, is given up for the next. *first_host then holds the entry that
// answered, and sessions opened later with the same first_host start
// there. Sessions without that bind get the list from *first_host on.
int InitLDAP(KvoldapSession &session, bool bind, char **error_message, size_t *first_host = nullptr);

// After a failure to reach the directory (rc 81 or 91): a line "\ntried "
// with what the session's last host-list walk tried, host by host with the
// reason ("127.0.0.1:1 (connection refused), ..."); otherwise empty. Holds
// host names and ports only.
std::string kvoldapTriedLine(LDAP *ld, int rc);

extern "C" int kvoldapRebindProc(LDAP *ld, char **dn, char **password, int *method, int freeit);

#endif
