// The plug-in's configuration file and its record.
#include "plugin/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "didizuvo/kvo_auth_plugin.h"
#include "platform/env.h"
#include "plugin/messages.h"

namespace {

// Turns the configuration file into a filled kvoldapConfig record, driven by one table that gives
// each key its kind, limit and field offset. kvoldapReadConfig finds the path, opens the file,
// resets the record and lets read_lines pass each line to Reader::parse_line, which looks up the
// key and stores the value. Checks that need the whole record run after the last line, and
// defaults are filled in only when those pass. Until then -1 in a numeric field means "not given",
// which the duplicate check and the later checks rely on. The first failure ends the pass with a
// message and a nonzero code.
constexpr const char *kConfigVariable = "KVOLDAPSecurityConfig";
constexpr const char *kHomeVariable = "KVOPATH";
constexpr const char *kDefaultFileTail = "/cfg/DIDIZUVOSecurity.ini";
constexpr size_t kMaxHomeValue = 2047;

// The limit comes from the field's own array size less the NUL, so resizing a field in the record
// moves its limit along: ldap_host[501] accepts 500 bytes.
#define TEXT_KEY(name, field, secret) \
  {name, KvoldapKeyKind::text, sizeof(kvoldapConfig::field) - 1, secret, {}, offsetof(kvoldapConfig, field)}
#define BOOL_KEY(name, field) \
  {name, KvoldapKeyKind::boolean, 0, false, {}, offsetof(kvoldapConfig, field)}
#define SECONDS_KEY(name, field) \
  {name, KvoldapKeyKind::seconds, kKvoldapMaxSeconds, false, {}, offsetof(kvoldapConfig, field)}
// The position of a word decides the stored number: one is stored as 1, two as 2. Swapping them
// changes what the record's readers see.
#define CHOICE_KEY(name, field, one, two) \
  {name, KvoldapKeyKind::choice, 0, false, {one, two}, offsetof(kvoldapConfig, field)}

// A key missing here is refused as unknown, and its field gets neither the -1 mark nor a duplicate
// check. A new numeric field must be an int32_t, because the accessors read and write it through
// that type.
constexpr KvoldapKey kKeys[] = {
    TEXT_KEY("LDAP_HOST", ldap_host, false),
    BOOL_KEY("ENABLE_SSL", enable_ssl),
    TEXT_KEY("SSL_KEYFILE", ssl_keyfile, false),
    TEXT_KEY("SSL_PW", ssl_pw, true),
    TEXT_KEY("SEARCH_DN", search_dn, false),
    TEXT_KEY("SEARCH_PW", search_pw, true),
    TEXT_KEY("USER_BASEDN", user_basedn, false),
    TEXT_KEY("USERID_ATTRIBUTE", userid_attribute, false),
    TEXT_KEY("AUTHID_ATTRIBUTE", authid_attribute, false),
    TEXT_KEY("USER_OBJECTCLASS", user_objectclass, false),
    TEXT_KEY("GROUP_BASEDN", group_basedn, false),
    TEXT_KEY("GROUP_OBJECTCLASS", group_objectclass, false),
    TEXT_KEY("GROUP_LOOKUP_ATTRIBUTE", group_lookup_attribute, false),
    TEXT_KEY("GROUPNAME_ATTRIBUTE", groupname_attribute, false),
    BOOL_KEY("NESTED_GROUPS", nested_groups),
    CHOICE_KEY("GROUP_LOOKUP_METHOD", group_lookup_method, "USER_ATTRIBUTE", "SEARCH_BY_DN"),
    BOOL_KEY("FOLLOW_REFERRALS", follow_referrals),
    BOOL_KEY("DEBUG", debug),
    BOOL_KEY("FIPS_MODE", fips_mode),
    CHOICE_KEY("SECURITY_PROTOCOL", security_protocol, "ALL", "TLSV12"),
    TEXT_KEY("SSL_EXTN_SIGALG", ssl_extn_sigalg, false),
    BOOL_KEY("START_TLS", start_tls),
    SECONDS_KEY("NETWORK_TIMEOUT", network_timeout),
    SECONDS_KEY("OPERATION_TIMEOUT", operation_timeout),
    BOOL_KEY("ALLOW_PASSWORD_CHANGE", allow_password_change),
};

#undef TEXT_KEY
#undef BOOL_KEY
#undef CHOICE_KEY
#undef SECONDS_KEY

char *field_text(kvoldapConfig &config, const KvoldapKey &key) {
  return reinterpret_cast<char *>(&config) + key.offset;
}

// Valid only for keys that are not text; for a text key it would treat the first bytes of a
// character array as a number.
int32_t &field_number(kvoldapConfig &config, const KvoldapKey &key) {
  return *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(&config) + key.offset);
}

// ASCII case only: strcasecmp follows the host's locale, and in a Turkish
// one "debug" and "DEBUG" would differ.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The loop stops at the first NUL in either string, so the last comparison is true only when both
// end together: "debug" matches "DEBUG", while "DEBU" does not.
bool ascii_iequal(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  return *a == *b;
}

const KvoldapKey *find_key(const char *name) {
  for (const KvoldapKey &key : kKeys)
    if (ascii_iequal(key.name, name)) return &key;
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Leading spaces and tabs, trailing spaces, tabs, CR and LF. Works in place
// and NUL-terminates the result.
char *strip(char *text, size_t length) {
  // Moving the start forward needs no copying, but the result may begin later than the buffer, so
  // callers must go on with the returned pointer.
  while (length > 0 && is_blank(*text)) {
    ++text;
    --length;
  }
  while (length > 0) {
    char c = text[length - 1];
    if (!is_blank(c) && c != '\r' && c != '\n') break;
    --length;
  }
  // Writes one byte past the stripped text, so the byte at text[length] must belong to the
  // caller's buffer. In parse_line it is the semicolon, the former equals sign or the terminating
  // NUL.
  text[length] = '\0';
  return text;
}

// A last line without a line end is still reported as line; end comes only from a call that read
// nothing.
enum class ReadStatus { line, end, failed };

// One line of at most kKvoldapMaxLine characters, its line end included.
// Counts bytes itself so that a NUL byte in the file is seen.
ReadStatus read_line(FILE *file, char *buffer, size_t *length) {
  size_t n = 0;
  while (n < kKvoldapMaxLine) {
    // Kept as int so that a 0xFF byte in the file stays distinct from EOF.
    int c = getc(file);
    if (c == EOF) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  *length = n;
  // getc returns EOF for a read error as well as for the end of the file. Without this test first,
  // a file cut short by an error would pass as complete.
  if (ferror(file)) return ReadStatus::failed;
  if (n == 0) return ReadStatus::end;
  // A CR LF pair split by the limit is still one line end; otherwise the LF
  // would count as a line of its own and shift every later line number.
  if (n == kKvoldapMaxLine && buffer[n - 1] == '\r') {
    int c = getc(file);
    if (c != '\n' && c != EOF) ungetc(c, file);
  }
  return ReadStatus::line;
}

// A full buffer is acceptable only if it ends in a line end: 1093 characters plus LF fit, 1094
// characters without one do not.
bool line_too_long(const char *buffer, size_t length) {
  if (length < kKvoldapMaxLine) return false;
  char last = buffer[length - 1];
  return last != '\n' && last != '\r';
}

// Why the open failed: an errno value, or kNotRegular.
constexpr int kNotRegular = -1;

// Opens only regular files: a FIFO or device named by the environment
// would block or feed the host process endless input.
FILE *open_config(const char *path, int *error) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. O_NOCTTY
  // keeps a terminal from becoming the process's controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs the host starts.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st;
  // Checks the open descriptor rather than the path, so the file tested is the very one that is
  // read, even if the name is pointed elsewhere in between.
  if (fstat(fd, &st) != 0) {
    *error = errno;
    // The error is copied before this call, since close may overwrite errno.
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode was needed only for the open; the reads that follow use ordinary blocking
  // mode.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    *error = errno;
    // Without a stream the descriptor is still ours to close. After a successful fdopen the stream
    // owns it, and fclose in kvoldapReadConfig releases both.
    close(fd);
  }
  return file;
}

// strerror_r comes in a GNU and an XSI form; either one fills text.
[[maybe_unused]] const char *error_text(int rc, const char *text) {
  return rc == 0 ? text : "unknown error";
}
// Overload resolution on the return type of strerror_r picks the right form at compile time. The
// GNU form may return a string of its own and leave the buffer alone, so its pointer has to be
// used.
[[maybe_unused]] const char *error_text(const char *gnu, const char *) { return gnu; }

// The reader's own message, then a line that says why, so that the first
// line stays what hosts and scripts know.
int open_failed(const char *path, int error, char **message) {
  // The initial text serves kNotRegular, which has no errno value to look up; for real errors why
  // is set from strerror_r instead.
  char buffer[256] = "not a regular file";
  const char *why = buffer;
  if (error != kNotRegular) why = error_text(strerror_r(error, buffer, sizeof buffer), buffer);
  return kvoldapFail(message, KVO_AUTH_CONFIG_NOT_FOUND,
                     "kvoldapReadConfig: can't open config file '%s'\nreason: %s", path, why);
}

int locate_config(char *path, char **message) {
  std::optional<std::string> value = dz::platform::env_get(kConfigVariable);
  // A variable set to an empty string counts as unset and falls back to the path under KVOPATH.
  if (!value || value->empty()) return kvoldapGetDefaultConfigPath(path, message);
  if (value->size() > kKvoldapMaxPath)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: value for environment variable %s is too long",
                       kConfigVariable);
  // The copy includes the NUL: at most 1023 + 1 bytes, exactly the size of the caller's path
  // array.
  std::memcpy(path, value->c_str(), value->size() + 1);
  return 0;
}

void reset_record(kvoldapConfig *config) {
  std::memset(config, 0, sizeof *config);
  // Zero is a real value for booleans and seconds, so numeric fields need -1 to show that no line
  // has set them. search_identity is not in the table and stays 0 until apply_defaults.
  for (const KvoldapKey &key : kKeys)
    if (key.kind != KvoldapKeyKind::text) field_number(*config, key) = -1;
}

// DEBUG=false stores 0 and so counts as seen. A text key given with an empty value leaves its
// field empty and does not, so a later line may still set it.
bool key_seen(kvoldapConfig &config, const KvoldapKey &key) {
  if (key.kind == KvoldapKeyKind::text) return field_text(config, key)[0] != '\0';
  return field_number(config, key) != -1;
}

// Whole seconds from 0 to the key's limit, in decimal digits only.
int seconds_value(const KvoldapKey &key, const char *value) {
  // Nine digits at most keep n within 999999999, which fits even a 32-bit long, so the sum below
  // cannot overflow.
  if (*value == '\0' || std::strlen(value) > 9) return -1;
  long n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
  }
  // With the limit of 86400, "86400" is accepted and "86401" gives -1, as do signs, spaces and
  // fractions.
  return n <= static_cast<long>(key.limit) ? static_cast<int>(n) : -1;
}

// Returns the number to store, or -1 for a value the key does not accept. Since -1 is also the
// "not given" mark, store must refuse it and never write it to the record.
int word_value(const KvoldapKey &key, const char *value) {
  if (key.kind == KvoldapKeyKind::seconds) return seconds_value(key, value);
  if (key.kind == KvoldapKeyKind::boolean) {
    if (ascii_iequal(value, "true")) return 1;
    if (ascii_iequal(value, "false")) return 0;
    return -1;
  }
  // For SECURITY_PROTOCOL, "all" gives 1 and "tlsv12" gives 2.
  if (ascii_iequal(value, key.words[0])) return 1;
  if (ascii_iequal(value, key.words[1])) return 2;
  return -1;
}

// The state of one pass over the file; messages name the file and line.
struct Reader {
  kvoldapConfig *config;
  const char *path;
  // Starts at 0 and is raised before each line is parsed, so messages count from 1.
  int line_number;
  char **message;
  int host_line = 0;  // where LDAP_HOST was given
  int start_tls_line = 0;

  int parse_line(char *buffer, size_t length);
  int store(const KvoldapKey &key, const char *key_text, const char *value);
  int check_mandatory(int requirement_flags);
  int check_host_schemes();
  int check_start_tls();
};

// Any "ldaps://" in any letter case, wherever it stands in the list.
bool holds_ldaps_url(const char *hosts) {
  static constexpr std::string_view kScheme = "ldaps://";
  std::string_view text(hosts);
  // Adding on the left avoids an unsigned subtraction that would wrap for a list shorter than the
  // scheme; such a list skips the loop.
  for (size_t at = 0; at + kScheme.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < kScheme.size() && ascii_lower(text[at + i]) == kScheme[i]) ++i;
    if (i == kScheme.size()) return true;
  }
  return false;
}

int Reader::parse_line(char *buffer, size_t length) {
  if (const void *semicolon = std::memchr(buffer, ';', length))
    length = static_cast<size_t>(static_cast<const char *>(semicolon) - buffer);
  // A NUL would silently cut the value short; the line is refused instead.
  if (std::memchr(buffer, '\0', length) != nullptr)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: error parsing line %d of config file %s",
                       line_number, path);
  // Everything from the first semicolon on has been cut off by now, wherever it stood, so a value
  // cannot contain one. A line that is only a comment has length 0 and is skipped below.
  char *text = strip(buffer, length);
  if (*text == '\0') return 0;
  // Splits at the first equals sign only, so "USER_BASEDN=ou=people" keeps "ou=people" as its
  // value.
  char *equals = std::strchr(text, '=');
  if (equals == nullptr)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: error parsing line %d of config file %s",
                       line_number, path);
  *equals = '\0';
  char *key_text = strip(text, static_cast<size_t>(equals - text));
  char *value = strip(equals + 1, std::strlen(equals + 1));
  const KvoldapKey *key = find_key(key_text);
  if (key == nullptr)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: unknown key value '%s' on line %d of %s", key_text,
                       line_number, path);
  // Must run before store, which would overwrite the earlier value and hide the duplicate.
  if (key_seen(*config, *key))
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: duplicate key value for %s on line %d of %s",
                       key_text, line_number, path);
  return store(*key, key_text, value);
}

int Reader::store(const KvoldapKey &key, const char *key_text, const char *value) {
  if (key.kind == KvoldapKeyKind::text) {
    size_t length = std::strlen(value);
    if (length > key.limit)
      return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                         "kvoldapReadConfig: line %d of %s\nvalue for key '%s' is too long "
                         "(%d bytes, max %d)\nvalue='%s'",
                         line_number, path, key_text, static_cast<int>(length),
                         static_cast<int>(key.limit), key.secret ? "" : value);
    // Length is at most the limit, so the copy with its NUL fits the field.
    std::memcpy(field_text(*config, key), value, length + 1);
    if (key.offset == offsetof(kvoldapConfig, ldap_host)) host_line = line_number;
    return 0;
  }
  // The field's offset identifies the key without comparing names. The line is remembered because
  // check_start_tls runs after the whole file, when line_number has moved on.
  if (key.offset == offsetof(kvoldapConfig, start_tls)) start_tls_line = line_number;
  int number = word_value(key, value);
  if (number < 0 && key.kind == KvoldapKeyKind::seconds)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: bad value '%s' for key '%s' on line %d of %s\n"
                       "(whole seconds from 0 to %d; 0 means no limit)",
                       value, key_text, line_number, path, static_cast<int>(key.limit));
  if (number < 0)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: bad value '%s' for key '%s' on line %d of %s", value,
                       key_text, line_number, path);
  field_number(*config, key) = number;
  return 0;
}

int Reader::check_mandatory(int requirement_flags) {
  struct Required {
    const char *key;
    const char *value;
    int flag;  // 0: always
  };
  const Required required[] = {
      {"LDAP_HOST", config->ldap_host, 0},
      {"USER_OBJECTCLASS", config->user_objectclass, 0},
      {"AUTHID_ATTRIBUTE", config->authid_attribute, 0},
      {"USERID_ATTRIBUTE", config->userid_attribute, kKvoldapRequireUserId},
      {"GROUP_OBJECTCLASS", config->group_objectclass, kKvoldapRequireGroups},
      {"GROUP_LOOKUP_ATTRIBUTE", config->group_lookup_attribute, kKvoldapRequireGroups},
      {"GROUPNAME_ATTRIBUTE", config->groupname_attribute, kKvoldapRequireGroups},
  };
  for (const Required &r : required) {
    // A flagged key is demanded only when the caller asked for that feature; LDAP_HOST,
    // USER_OBJECTCLASS and AUTHID_ATTRIBUTE carry 0 and are always demanded.
    if (r.flag != 0 && (requirement_flags & r.flag) == 0) continue;
    if (r.value[0] == '\0')
      return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                         "kvoldapReadConfig: no value for key '%s' found in %s", r.key, path);
  }
  // This key is numeric, so it is missing when still -1 and cannot join the table of strings
  // above.
  if ((requirement_flags & kKvoldapRequireGroups) && config->group_lookup_method == -1)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: a value must be specified for %s in %s",
                       "GROUP_LOOKUP_METHOD", path);
  return 0;
}

// The library never connects an ldaps URL without SSL, so such a host
// list could never work: say so now rather than at the first callback.
// ENABLE_SSL may come after LDAP_HOST, hence a check of the whole record.
int Reader::check_host_schemes() {
  // Runs before the defaults, so enable_ssl may still be -1; comparing with 1 treats "not given"
  // like false.
  if (config->enable_ssl == 1 || !holds_ldaps_url(config->ldap_host)) return 0;
  return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                     "kvoldapReadConfig: LDAP_HOST on line %d of %s holds an ldaps:// URL, which "
                     "needs SSL: set ENABLE_SSL=true",
                     host_line, path);
}

// A session is SSL from its first byte or upgraded on a plain port, not both.
int Reader::check_start_tls() {
  if (config->enable_ssl != 1 || config->start_tls != 1) return 0;
  return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                     "kvoldapReadConfig: START_TLS=true on line %d of %s cannot be used with "
                     "ENABLE_SSL=true: StartTLS upgrades a plain connection, ENABLE_SSL makes "
                     "every connection SSL from the start",
                     start_tls_line, path);
}

void apply_defaults(kvoldapConfig *config) {
  // Decided by the stored text, so an empty SEARCH_DN line gives 0 just like no line at all.
  config->search_identity = config->search_dn[0] != '\0' ? 1 : 0;
  for (int32_t *flag : {&config->nested_groups, &config->enable_ssl, &config->debug, &config->start_tls,
                        &config->allow_password_change})
    if (*flag == -1) *flag = 0;
  // These two are on unless the file says false. group_lookup_method, security_protocol and both
  // timeouts get no default here and keep -1 for their readers to interpret.
  for (int32_t *flag : {&config->fips_mode, &config->follow_referrals})
    if (*flag == -1) *flag = 1;
}

int read_lines(Reader &reader, FILE *file, int requirement_flags) {
  char buffer[kKvoldapMaxLine + 1];
  int rc = 0;
  for (;;) {
    size_t length = 0;
    ReadStatus status = read_line(file, buffer, &length);
    if (status == ReadStatus::end) break;
    if (status == ReadStatus::failed) {
      rc = kvoldapFail(reader.message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig: error reading line %d of config file %s",
                       reader.line_number, reader.path);
      break;
    }
    ++reader.line_number;
    if (line_too_long(buffer, length)) {
      rc = kvoldapFail(reader.message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapReadConfig:\nline %d is too long (max %d including trailing "
                       "NULL and CR/LF)\nconfig file: %s",
                       reader.line_number, static_cast<int>(kKvoldapMaxLine + 1), reader.path);
      break;
    }
    rc = reader.parse_line(buffer, length);
    if (rc != 0) break;
  }
  // Lines may hold SEARCH_PW or SSL_PW.
  explicit_bzero(buffer, sizeof buffer);
  // Each check runs only if everything before it succeeded, so the message reports the first
  // problem and is not replaced by a later one.
  if (rc == 0) rc = reader.check_mandatory(requirement_flags);
  if (rc == 0) rc = reader.check_host_schemes();
  if (rc == 0) rc = reader.check_start_tls();
  return rc;
}

}  // namespace

std::span<const KvoldapKey> kvoldapConfigKeys() { return kKeys; }

const char *kvoldapKeyText(const kvoldapConfig &config, const KvoldapKey &key) {
  return reinterpret_cast<const char *>(&config) + key.offset;
}

// Meant for keys that are not text; the result may be -1 for a key the file did not give.
int32_t kvoldapKeyNumber(const kvoldapConfig &config, const KvoldapKey &key) {
  return *reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(&config) +
                                            key.offset);
}

int kvoldapGetDefaultConfigPath(char *path, char **message) {
  std::optional<std::string> home = dz::platform::env_get(kHomeVariable);
  if (!home || home->empty())
    return kvoldapFail(message, KVO_AUTH_CONFIG_NOT_FOUND,
                       "kvoldapGetDefaultConfigPath: KVOPATH not set\n"
                       "KVOLDAPSecurityConfig is not set either: set it to the full name of "
                       "the configuration file, or set KVOPATH to the Kvo installation "
                       "directory (the file is then $KVOPATH/cfg/DIDIZUVOSecurity.ini)");
  size_t tail = std::strlen(kDefaultFileTail);
  // The tail is 25 bytes long, so with a path limit of 1023 the home directory may take up to 998.
  if (home->size() > kMaxHomeValue || home->size() + tail > kKvoldapMaxPath)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "kvoldapGetDefaultConfigPath: value for KVOPATH is too long");
  std::memcpy(path, home->data(), home->size());
  // The extra byte copies the tail's NUL, which ends the joined path.
  std::memcpy(path + home->size(), kDefaultFileTail, tail + 1);
  return 0;
}

int kvoldapReadConfig(kvoldapConfig *config, int requirement_flags, char **message) {
  // Cleared first, so a caller can look at the message after success too and find NULL.
  if (message != nullptr) *message = nullptr;
  if (config == nullptr)
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR, "kvoldapReadConfig: no configuration record");
  char path[kKvoldapMaxPath + 1];
  int rc = locate_config(path, message);
  if (rc != 0) return rc;
  int open_error = 0;
  FILE *file = open_config(path, &open_error);
  if (file == nullptr) return open_failed(path, open_error, message);
  // A failure after this point leaves the record partly filled and without defaults, so callers
  // must not use it when the result is nonzero.
  reset_record(config);
  Reader reader{config, path, 0, message};
  rc = read_lines(reader, file, requirement_flags);
  std::fclose(file);
  if (rc == 0) apply_defaults(config);
  return rc;
}
