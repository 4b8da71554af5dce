// The password check over LDAPS done with our library, in a module of its
// own (ours_ldaps_flow.cpp) that binds its ldap_* names inside itself: the
// benchmark program also links OpenLDAP's libldap, which declares the same
// names. The program sees only this table.
#pragma once

#include <cstddef>

extern "C" {

struct pluginbench_ldaps_api {
  // Once per process: loads the SSL toolkit with this key database. An LDAP
  // result code (0 success); *reason the toolkit's reason code.
  int (*init)(const char *keydb, const char *keydb_password, int *reason);
  // The plug-in's check over two secure sessions to host:port: 0 right
  // password, 49 wrong, other LDAP codes for failures.
  int (*check)(const char *host, int port, const char *uid, const char *password);
  // The protocol ("TLSV12", ...) of a secure session bound anonymously to
  // host:port, into out; an LDAP result code.
  int (*protocol)(const char *host, int port, char *out, size_t size);
};

// The module's one exported name.
typedef const pluginbench_ldaps_api *(*pluginbench_ldaps_flow_fn)(void);
#define PLUGINBENCH_LDAPS_FLOW "pluginbench_ldaps_flow"

}
