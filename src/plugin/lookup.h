// Finding entries in the directory: one attribute of the single entry that
// matches (kvoldapFindAttrib), and the entry of a user ID given to a
// password check (kvoldapGetUserDN).
#ifndef DZ_PLUGIN_LOOKUP_H
#define DZ_PLUGIN_LOOKUP_H

#include <cstddef>

#include "didizuvo/ldap.h"

// Results of kvoldapFindAttrib.
inline constexpr int kKvoldapFound = 0;
inline constexpr int kKvoldapNoEntry = 4097;
inline constexpr int kKvoldapNoValue = 4098;
inline constexpr int kKvoldapTooMany = 4099;  // entries or values; the first is returned
inline constexpr int kKvoldapLdapFailure = 4100;
inline constexpr int kKvoldapBadArgument = 4101;  // missing argument or filter too long
inline constexpr int kKvoldapNoMemory = 4102;

// The entry of class `objectclass` whose `filter_attr` equals
// `filter_value` (an assertion value: never a pattern), searched under
// `base` in its subtree, or, with base_scope set, the entry `base` itself
// (the attribute test then optional). `*value_out` receives a malloc'd
// copy of the first value of `wanted`, `*dn_out` of the entry's DN, each
// when given; they are set on kKvoldapFound and kKvoldapTooMany only, and
// the caller frees them.
int kvoldapFindAttrib(LDAP *ld, const char *base, const char *objectclass,
                      const char *filter_attr, const char *filter_value, const char *wanted,
                      char **value_out, int base_scope, char **dn_out);

inline constexpr size_t kKvoldapDnSize = 1025;
inline constexpr size_t kKvoldapAuthIdSize = 256;

// The entry for `userid` (a plain user ID, an attribute=value item or a
// DN) under the configured user base and class. Writes its DN into
// dn[kKvoldapDnSize] and, when authid is given, its single AuthID into
// authid[kKvoldapAuthIdSize]. Returns 0, -1 or -2 with a message.
int kvoldapGetUserDN(LDAP *ld, const char *userid, char *dn, char *authid,
                     char **error_message);

#endif
