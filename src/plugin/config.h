// The plug-in's configuration file: KEY=value lines read once by the entry
// point into one process-wide record.
#ifndef DZ_PLUGIN_CONFIG_H
#define DZ_PLUGIN_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <span>

// Field order and sizes are part of the plug-in's record layout.
struct kvoldapConfig {
  int32_t search_identity;        // 1 when SEARCH_DN is non-empty
  int32_t group_lookup_method;    // -1 not given, 1 USER_ATTRIBUTE, 2 SEARCH_BY_DN
  int32_t nested_groups;
  int32_t enable_ssl;
  int32_t follow_referrals;
  int32_t debug;
  int32_t fips_mode;
  int32_t security_protocol;      // -1 not given, 1 ALL, 2 TLSV12
  char ldap_host[501];
  char search_dn[1025];
  char search_pw[257];
  char ssl_keyfile[1025];
  char ssl_pw[257];
  char ssl_extn_sigalg[513];
  char user_basedn[1025];
  char user_objectclass[129];
  char userid_attribute[129];
  char authid_attribute[129];
  char group_basedn[1025];
  char group_objectclass[129];
  char group_lookup_attribute[129];
  char groupname_attribute[129];
  int32_t start_tls;              // StartTLS on every plain session before any bind
  int32_t network_timeout;    // NETWORK_TIMEOUT seconds; -1 not given, 0 no limit
  int32_t operation_timeout;  // OPERATION_TIMEOUT seconds; -1 not given, 0 no limit
  int32_t allow_password_change;  // a check may change the password (SSL or StartTLS only)
};

// Requirement flags of kvoldapReadConfig.
inline constexpr int kKvoldapRequireUserId = 1;
inline constexpr int kKvoldapRequireGroups = 2;

// Largest value of a key of seconds (one day).
inline constexpr size_t kKvoldapMaxSeconds = 86400;

// Longest file name the reader accepts, without the NUL.
inline constexpr size_t kKvoldapMaxPath = 1023;
// A line holds at most this many characters, its line end included.
inline constexpr size_t kKvoldapMaxLine = 1094;

// Finds the file through KVOLDAPSecurityConfig or KVOPATH and reads it into
// *config. Returns 0, -19 (not found) or -25 (bad file); on failure
// *error_message receives a malloc'd message (NULL when that copy fails).
// The record is only touched once the file is open.
int kvoldapReadConfig(kvoldapConfig *config, int requirement_flags, char **error_message);

// KVOPATH followed by "/cfg/DIDIZUVOSecurity.ini" into path[kKvoldapMaxPath + 1].
// Returns 0, -19 or -25 with a message as above.
int kvoldapGetDefaultConfigPath(char *path, char **error_message);

// The key table, in the order the reader tests the keys. It lets callers
// such as the host harness show a record without knowing its fields.
enum class KvoldapKeyKind { text, boolean, choice, seconds };
struct KvoldapKey {
  const char *name;
  KvoldapKeyKind kind;
  size_t limit;          // text: longest value in bytes; seconds: largest value
  bool secret;           // never shown
  const char *words[2];  // choice: the values stored as 1 and 2
  size_t offset;         // of the field in kvoldapConfig
};
std::span<const KvoldapKey> kvoldapConfigKeys();
const char *kvoldapKeyText(const kvoldapConfig &config, const KvoldapKey &key);
int32_t kvoldapKeyNumber(const kvoldapConfig &config, const KvoldapKey &key);

#endif
