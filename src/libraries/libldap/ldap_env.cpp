// The library's environment helpers (ldap_getenv and friends).
#include "libldap/ldap_env.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace {

// Reads and changes environment variables for the library and finds its home directory. The get,
// check, put and list calls reject or ignore null and empty names, then pass the work to the
// platform layer, whose std::string results become malloc'd C strings or plain codes. The home
// lookup builds on ldap_getenv and turns to the registry when that yields nothing. Each function
// catches std::bad_alloc, so running out of memory reaches a C caller as a return value and not as
// an exception.
constexpr const char *kHomeVariable = "DIDIZUVO_ALTHOME";
constexpr const char *kHomeKey = "SOFTWARE\\Velk\\WEXLDAP\\6.4";
constexpr const char *kHomeValue = "LDAPHome";

// The new value of a list variable, or nothing when value is there already.
std::optional<std::string> extended_list(const char *old, int mode, char sep, const char *value) {
  // Without this case a separator would be joined to an empty old value: adding "c" would give
  // ";c" instead of "c".
  if (old == nullptr || *old == '\0') return std::string(value);
  if (dz::platform::path_list_contains(old, sep, value)) return std::nullopt;
  std::string out;
  out.reserve(std::strlen(old) + std::strlen(value) + 1);
  // With old "a;b", sep ';' and value "c", append gives "a;b;c" and any other mode gives "c;a;b".
  if (mode == LDAP_ENV_APPEND)
    out.append(old).append(1, sep).append(value);
  else
    out.append(value).append(1, sep).append(old);
  return out;
}

}  // namespace

extern "C" {

size_t ldap_chkenv(const char *name) {
  if (name == nullptr || *name == '\0') {
    LDAP_TRACE(LDAP_DBG_API, "ldap_chkenv: varname == %s\n", name == nullptr ? "NULL" : "\"\"");
    return 0;
  }
  size_t size = 0;
  try {
    std::optional<std::string> v = dz::platform::env_get(name);
    // A variable that is set but empty gives 1 for its NUL, which keeps it apart from an unset
    // one: "abc" gives 4, "" gives 1, unset gives 0.
    if (v) size = v->size() + 1;
  } catch (const std::bad_alloc &) {
    // Without the value there is no size to report; it counts as not set.
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_chkenv: environment variable \"%s\" %s\n", name,
             size != 0 ? "is set" : "is NOT set");
  return size;
}

char *ldap_getenv(const char *name) {
  if (name == nullptr || *name == '\0') {
    LDAP_TRACE(LDAP_DBG_API, "ldap_getenv: varname == %s\n", name == nullptr ? "NULL" : "\"\"");
    return nullptr;
  }
  char *copy = nullptr;
  try {
    std::optional<std::string> v = dz::platform::env_get(name);
    if (v && !v->empty()) {
      copy = ::strdup(v->c_str());
      // Sends a failed strdup down the same path as a failed std::string allocation.
      if (copy == nullptr) throw std::bad_alloc();
    }
  } catch (const std::bad_alloc &) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_getenv: No memory avaiable \n");
    return nullptr;
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_getenv: %s=%s\n", name, copy != nullptr ? copy : "NULL");
  return copy;
}

int ldap_putenv(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  // Splits at the first '=', so "A=b=c" sets A to "b=c".
  const char *eq = std::strchr(text, '=');
  if (eq == nullptr || eq == text) return -1;
  try {
    std::string name(text, static_cast<size_t>(eq - text));
    int rc = eq[1] == '\0' ? dz::platform::env_unset(name.c_str())
                           : dz::platform::env_set(name.c_str(), eq + 1);
    return rc == 0 ? 0 : -1;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int ldap_change_env_var(int mode, const char *name, char sep, const char *value) {
  LDAP_TRACE(LDAP_DBG_API, "ldap_change_env_var: env=%s\n", name != nullptr ? name : "NULL");
  if (name == nullptr || *name == '\0' || value == nullptr || *value == '\0') return LDAP_PARAM_ERROR;
  std::string attempted;
  int rc;
  try {
    // The new value is worked out inside the callback, from the old value that env_update hands
    // it, so reading and changing stay one step. The attempted text is kept outside only for the
    // failure trace below.
    rc = dz::platform::env_update(name, [&](const char *old) {
      std::optional<std::string> next = extended_list(old, mode, sep, value);
      if (next) attempted = *next;
      return next;
    });
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldap_change_env_var: SetEnvironmentVariable( \"%s\", \"%s\" ) FAILED!\n",
               name, attempted.c_str());
    return LDAP_PARAM_ERROR;
  }
  return LDAP_SUCCESS;
}

int ldap_get_home_dir(char **home) {
  if (home == nullptr) return LDAP_PARAM_ERROR;
  *home = ldap_getenv(kHomeVariable);
  if (*home != nullptr) return LDAP_SUCCESS;
  try {
    std::string value;
    int rc = dz::platform::registry_get_string(dz::platform::RegistryHive::LocalMachine, kHomeKey,
                                               kHomeValue, value);
    // An empty value would otherwise be returned as a successful but useless home.
    if (rc == 0 && value.empty()) rc = LDAP_REG_ENTRY_NOT_FOUND;
    if (rc != 0) {
      LDAP_TRACE(LDAP_DBG_API, "ldap_get_home_dir: no %s and no registry value %s, rc=%d\n", kHomeVariable,
                 kHomeValue, rc);
      return rc;
    }
    *home = ::strdup(value.c_str());
  } catch (const std::bad_alloc &) {
    *home = nullptr;
  }
  // Both a null strdup and a caught bad_alloc arrive here with *home null and give LDAP_NO_MEMORY.
  return *home != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

}  // extern "C"
