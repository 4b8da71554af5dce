// Protocol lists and cipher lists on an environment or on one secure
// socket, and the filter that keeps weak ciphers out of every list the
// library hands the toolkit.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_env.h"
#include "libldap/ldap_ssl_env.h"
#include "libldap/ldap_ssl_state.h"

namespace dz::ssl {
namespace {

constexpr zek_status kInvalidCipherList = 702;
constexpr std::string_view kWeakTwoCharCodes = "00010203040506096264";
constexpr std::string_view kWeakNamedSuites =
    "TLS_RSA_WITH_NULL_NULL, TLS_RSA_WITH_NULL_MD5,TLS_RSA_WITH_NULL_SHA,TLS_RSA_EXPORT_WITH_RC4_40_MD5,"
    "TLS_RSA_WITH_RC4_128_MD5,TLS_RSA_WITH_RC4_128_SHA,TLS_RSA_EXPORT_WITH_RC2_CBC_40_MD5,"
    "TLS_RSA_WITH_DES_CBC_SHA,TLS_RSA_EXPORT1024_WITH_RC4_56_SHA,TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA,"
    "TLS_RSA_WITH_RC4_128_SHA,TLS_ECDHE_RSA_WITH_RC4_128_SHA,TLS_ECDHE_ECDSA_WITH_RC4_128_SHA";
// In a named list each of these characters ends an item, so two in a row enclose an empty one.
constexpr std::string_view kNamedListSeparators = ",; \t\n";
constexpr size_t kMaxTls11Codes = 10;

bool is_name_end(char c) { return c == '\0' || c == ' ' || c == ','; }

// Counts just a whole-name match. The result 2 of ldap_ssl_isValue, a name found merely as the
// start of a longer one, is treated as absent, and so is a null list.
bool present(const char *list, const char *name) { return ldap_ssl_isValue(list, name) == 1; }

// Counts matches that do not overlap. The word must not be empty, because the search moves on by
// its length and would stand still.
size_t count_occurrences(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// An empty setting means "not set" and becomes null. The pointer refers into s, so the settings
// copy has to outlive its use.
const char *or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

// Sets one protocol switch and traces the outcome. A missing toolkit is reported as
// LDAP_SSL_NOT_AVAILABLE, so the result is not necessarily a toolkit status; callers test for
// nonzero.
zek_status set_enum(zek_handle target, int id, int value, const char *protocol, const char *state) {
  const LDAPZekEntryPoints *z = zek();
  zek_status rc = z != nullptr ? z->zek_attribute_set_enum(target, id, value) : LDAP_SSL_NOT_AVAILABLE;
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - setClientProtocols(): zek_attribute_set_enum( %s ON/OFF ) rc=%d %s\n",
               protocol, rc, status_text(rc));
  else
    LDAP_TRACE(LDAP_DBG_API, "setClientProtocols(): %s %s\n", protocol, state);
  return rc;
}

// The on and off values are parameters because the protocols do not share one pair:
// setClientProtocols passes 512 and 513 for one, 1 and 0 for another.
zek_status set_protocol(zek_handle target, int id, bool on, int on_value, int off_value, const char *protocol) {
  return set_enum(target, id, on ? on_value : off_value, protocol, on ? "ON" : "OFF");
}

// Goes through the wrapper and not straight to the toolkit, so that the weak-cipher filter sees
// the list first.
zek_status set_list(zek_handle target, int id, const char *list, const char *what) {
  zek_status rc = zekAttributeSetBufferWrapper(target, id, list, 0);
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - setClientCipherSpecs(): setting %s cipher list (%s) rc=%d %s\n", what, list,
               rc, status_text(rc));
  return rc;
}

}  // namespace

// Returns 1 for a whole name, 0 when the name is absent or an argument is missing, and 2 when it
// was found but always ran on into other text. Looking for TLS12 in "TLS123,TLS12" passes over the
// first and gives 1 for the second.
int ldap_ssl_isValue(const char *list, const char *name) {
  if (list == nullptr || name == nullptr || *name == '\0') {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_ssl_isValue: missing %s\n", list == nullptr ? "list" : "name");
    return 0;
  }
  size_t len = std::strlen(name);
  const char *at = std::strstr(list, name);
  if (at == nullptr) return 0;
  while (at != nullptr) {
    char next = at[len];
    if (is_name_end(next)) return 1;
    LDAP_TRACE(LDAP_DBG_API, "ldap_ssl_isValue: partial match of %s in (%s)\n", name, list);
    // The character at at[len] is not the terminator, or the loop would have returned, so starting
    // one past it stays within the string.
    at = std::strstr(at + len + 1, name);
  }
  return 2;
}

// Returns how many known protocols the list names, and through written how many it seems to name
// in all. With version 7, "TLS10,TLS12" gives 1 and 2, and the difference is traced as an invalid
// entry. A repeated name raises just the second number.
int valid_protocol_count(const char *list, int version, int *written) {
  int count = 0;
  const char *known[] = {"TLS10", "SSLV3", "TLS11", "TLS12"};
  // The order of the array matters: below version 8 the first two names are the ones looked for.
  int names = version >= 8 ? 4 : 2;
  for (int i = 0; i < names; ++i)
    if (present(list, known[i])) ++count;
  int listed = 0;
  if (list != nullptr)
    listed = static_cast<int>(count_occurrences(list, "T") + count_occurrences(list, "SSL"));
  if (written != nullptr) *written = listed;
  if (listed > count)
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_ssl_isValidProtocolList: ERROR invalid protocols listed (%s)\n",
               list != nullptr ? list : "NULL");
  return count;
}

int ldap_ssl_isValidProtocolList(const char *list, int *written) {
  return valid_protocol_count(list, settings().version, written);
}

// Cuts the list into two-character codes and drops those whose second character is 0, 1, 2, 3 or
// 6. From "022F353", 02 is dropped, 2F and 35 are kept, and the odd last character is ignored,
// giving "2F35". At most 10 codes are taken.
std::string derive_tls11_list(std::string_view cipher) {
  std::string out;
  for (size_t i = 0; i + 1 < cipher.size() && out.size() < 2 * kMaxTls11Codes; i += 2) {
    if (std::string_view("01236").find(cipher[i + 1]) == std::string_view::npos) out.append(cipher.substr(i, 2));
  }
  return out;
}

// Sets a cipher list for each protocol that is named and has one. Returns 0 on success. A failure
// ends the call at once, and lists that were set before it stay set.
int setClientCipherSpecs(zek_handle handle, bool env_call, const char *protocols, const char *cipher,
                         const char *tls11_cipher, const char *tls12_cipher) {
  Settings s = settings();
  // Just the environment falls back to the process settings. For a socket a null list stays null,
  // which leaves what it has from the environment. The pointers refer into the local copy s.
  if (env_call) {
    if (protocols == nullptr) protocols = or_null(s.protocols);
    if (cipher == nullptr) cipher = or_null(s.cipher);
    if (tls11_cipher == nullptr) tls11_cipher = or_null(s.tls11_cipher);
    if (tls12_cipher == nullptr && s.version != 7) tls12_cipher = or_null(s.tls12_cipher);
  }
  if (cipher != nullptr && present(protocols, "SSLV3")) {
    if (set_list(handle, ZEK_V3_CIPHER_SPECS, cipher, "SSLV3") != 0) return LDAP_SSL_PARAM_ERROR;
  }
  if (cipher != nullptr && present(protocols, "TLS10")) {
    if (zek_status rc = set_list(handle, ZEK_TLSV10_CIPHER_SPECS, cipher, "TLS10"); rc != 0) return rc;
  }
  // Version 7 stops here, before the TLS 1.2 and TLS 1.1 lists.
  if (s.version == 7) return 0;
  if (tls12_cipher != nullptr && present(protocols, "TLS12")) {
    if (zek_status rc = set_list(handle, ZEK_TLSV12_CIPHER_SPECS, tls12_cipher, "TLS12"); rc != 0) return rc;
  }
  if ((cipher == nullptr && tls11_cipher == nullptr) || !present(protocols, "TLS11")) return 0;
  // An explicit TLS 1.1 list wins over the derived one and uses a different attribute from the
  // two-character codes below.
  if (tls11_cipher != nullptr) return set_list(handle, ZEK_TLSV11_CIPHER_SPECS_EX, tls11_cipher, "TLS11");
  std::string derived = derive_tls11_list(cipher);
  // A list can lose all its codes: "0102" leaves nothing. That is reported as an error instead of
  // setting an empty list.
  if (derived.empty()) {
    LDAP_TRACE(LDAP_DBG_ERROR, "setClientCipherSpecs() ERROR setting zek %s  INVALIDTLS11 user cipher list: (%s)\n",
               env_call ? "environment" : "socket", cipher);
    return kInvalidCipherList;
  }
  return set_list(handle, ZEK_TLSV11_CIPHER_SPECS, derived.c_str(), "TLS11");
}

// Applies a protocol list to the environment, when handle is null or is the environment, or to one
// socket. Ciphers are set first, then the protocol switches. A protocol that is handled but not
// named is switched off explicitly, so the list replaces the earlier choice instead of adding to
// it.
int setClientProtocols(zek_handle handle, const char *protocols, const char *cipher, const char *tls11_cipher,
                       const char *tls12_cipher) {
  zek_handle env = current_env_handle();
  bool env_call = handle == nullptr || handle == env;
  zek_handle target = handle != nullptr ? handle : env;
  if (target == nullptr) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - setClientProtocols(): no Zekit environment\n");
    return LDAP_SSL_PARAM_ERROR;
  }
  Settings s = settings();
  std::string process_list;
  if (protocols == nullptr) {
    // A socket without a list of its own keeps what the environment gave it. The environment takes
    // the process setting, held in process_list so that the pointer stays valid to the end.
    if (!env_call) return 0;
    process_list = s.protocols;
    protocols = process_list.c_str();
  }
  LDAP_TRACE(LDAP_DBG_API, "setClientProtocols(): %s protocols (%s)\n", env_call ? "environment" : "socket",
             protocols);
  // The environment takes this path even without lists, because setClientCipherSpecs fills them in
  // from the process settings. A socket needs at least one list of its own.
  if (env_call || cipher != nullptr || tls11_cipher != nullptr || tls12_cipher != nullptr) {
    if (int rc = setClientCipherSpecs(target, env_call, protocols, cipher, tls11_cipher, tls12_cipher); rc != 0)
      return rc;
  } else {
    LDAP_TRACE(LDAP_DBG_API, "setClientProtocols(): default ciphers stay in force\n");
  }
  // In FIPS mode SSLV3 is switched off even when the list names it.
  if (zek_status rc = set_protocol(target, ZEK_PROTOCOL_SSLV3, s.fips == 0 && present(protocols, "SSLV3"), 512,
                                   513, "SSLV3");
      rc != 0)
    return rc;
  if (zek_status rc = set_protocol(target, ZEK_PROTOCOL_TLSV1, present(protocols, "TLS10"), 518, 519, "TLS10");
      rc != 0)
    return rc;
  if (s.version == 7) return 0;
  if (zek_status rc = set_protocol(target, ZEK_PROTOCOL_TLSV11, present(protocols, "TLS11"), 1, 0, "TLS11"); rc != 0)
    return rc;
  bool tls12 = present(protocols, "TLS12");
  // The additional TLS 1.2 settings are taken up just when the list names TLS12.
  if (tls12) take_tls12_environment_settings();
  return set_protocol(target, ZEK_PROTOCOL_TLSV12, tls12, 1, 0, "TLS12");
}

/* ---- the weak-cipher filter ---- */

bool is_two_char_list_id(int id) {
  // An id found neither here nor in is_named_list_id is not treated as a cipher list, and its
  // value reaches the toolkit unchanged.
  switch (id) {
    case 206: case 218: case 227: case 228: case 229: case 236: case 237: case 238:
      return true;
    default:
      return false;
  }
}

// These lists hold suite names with separators, not fixed pairs, and so need the other filter.
bool is_named_list_id(int id) { return id >= 240 && id <= 243; }

std::string filter_two_char_list(std::string_view list) {
  if (list.size() % 2 != 0) return std::string(list);
  std::string out;
  for (size_t i = 0; i < list.size(); i += 2) {
    std::string_view code = list.substr(i, 2);
    if (kWeakTwoCharCodes.find(code) == std::string_view::npos) out.append(code);
  }
  return out;
}

// Copies each kept item together with the separator after it. An empty item counts as a match and
// is dropped, so "TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_RC4_128_SHA" loses the blank and the
// second name.
std::string filter_named_list(std::string_view list) {
  std::string out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(kNamedListSeparators, start);
    std::string_view item = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool keep = kWeakNamedSuites.find(item) == std::string_view::npos;
    if (keep) {
      out.append(item);
      if (end != std::string_view::npos) out.push_back(list[end]);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // When the last items were dropped, the separator of the last kept one is left over, the comma
  // in that example. It is trimmed here, and a result with no names becomes empty.
  size_t last = out.find_last_not_of(kNamedListSeparators);
  out.erase(last == std::string::npos ? 0 : last + 1);
  return out;
}

// No value means "pass the list as it is", which differs from an empty string, where the filter
// removed everything. The id is tested first, so other attributes do not cost an environment
// lookup.
std::optional<std::string> filtered_cipher_value(int id, const char *value, int length) {
  bool two_char = is_two_char_list_id(id);
  if (value == nullptr || (!two_char && !is_named_list_id(id))) return std::nullopt;
  // Read on each call, so a change applies from the next list that is set. The text is freed here
  // as soon as it has been compared.
  char *allow = ldap_getenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
  bool weak_allowed = allow != nullptr && strcasecmp(allow, "TRUE") == 0;
  std::free(allow);
  if (weak_allowed) return std::nullopt;
  // A length above 0 counts the characters; otherwise the value has to be a terminated string.
  std::string_view list = length > 0 ? std::string_view(value, static_cast<size_t>(length)) : std::string_view(value);
  return two_char ? filter_two_char_list(list) : filter_named_list(list);
}

zek_status zekAttributeSetBufferWrapper(zek_handle handle, int id, const char *value, int length) {
  const LDAPZekEntryPoints *z = zek();
  if (z == nullptr) return LDAP_SSL_NOT_AVAILABLE;
  std::optional<std::string> filtered;
  try {
    filtered = filtered_cipher_value(id, value, length);
  } catch (const std::bad_alloc &) {
    filtered.reset();  // no copy: the list passes unchanged
  }
  if (!filtered) return z->zek_attribute_set_buffer(handle, id, value, length);
  LDAP_TRACE(LDAP_DBG_API, "zekAttributeSetBufferWrapper: id %d cipher list before filter (%.*s)\n", id,
             length > 0 ? length : static_cast<int>(std::strlen(value)), value);
  LDAP_TRACE(LDAP_DBG_API, "zekAttributeSetBufferWrapper: id %d cipher list after filter (%s)\n", id,
             filtered->c_str());
  // A counted value shrinks with the filter; the count follows it.
  int filtered_length = length > 0 ? static_cast<int>(filtered->size()) : 0;
  return z->zek_attribute_set_buffer(handle, id, filtered->c_str(), filtered_length);
}

}  // namespace dz::ssl
