// Loading the SSL toolkit: its installation directory from the registry
// file into PATH, its four libraries by bare name, and the 18 operations of
// the main library into the published entry-point table. A loaded toolkit
// is never unloaded: sessions may hold its handles until the process ends.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_env.h"
#include "libldap/ldap_ssl_env.h"
#include "libldap/ldap_ssl_state.h"
#include "platform/dynload.h"
#include "platform/registry.h"

namespace dz::ssl {
namespace {

// Written only under the SSL lock; the table is published once complete.
// Trace lines on any thread ask whether it is loaded.
LDAPZekEntryPoints g_table;
// Handles in loading order: sys, cms, main, ocz. Index 2 is the library whose operations are
// resolved. All four are set after a successful load, and all are null again after a failed one.
void *g_libs[4] = {nullptr, nullptr, nullptr, nullptr};
// Set last, after the table is published, so a thread that reads true also finds the entry points.
// It is never set back.
std::atomic<bool> g_loaded{false};

// True only for "TRUE" in any letter case; an unset variable and texts such as "1" or "yes" count
// as false.
bool env_is_true(const char *name) {
  char *value = ldap_getenv(name);
  bool on = value != nullptr && strcasecmp(value, "TRUE") == 0;
  std::free(value);
  return on;
}

// Only the presence of a value matters here, not its text: a variable set to "FALSE" counts as
// set.
bool env_is_set(const char *name) {
  char *value = ldap_getenv(name);
  bool set = value != nullptr;
  std::free(value);
  return set;
}

// Version 7 has its own key; every other number reads the ZEK8 key.
const char *zek_key(int version) {
  return version == 7 ? "SOFTWARE\\Velk\\ZEK7\\CurrentVersion" : "SOFTWARE\\Velk\\ZEK8\\CurrentVersion";
}

// The registry's LibPath in front of PATH. 0 or a registry or library code.
int regGetZEKPath(int version, std::string &dir) {
  int rc;
  try {
    rc = dz::platform::registry_get_string(dz::platform::RegistryHive::LocalMachine, zek_key(version), "LibPath",
                                           dir);
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
  // An empty value would put the working directory on the search path.
  if (rc == 0 && dir.empty()) rc = LDAP_REG_ENTRY_NOT_FOUND;
  if (rc != 0)
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - regGetZEKPath: A problem occured accessing the registry. rc=%d\n", rc);
  return rc;
}

// Puts the toolkit's directory at the front of PATH, so that the libraries can be opened by bare
// name afterwards. Whatever goes wrong, the caller sees only LDAP_SSL_NOT_AVAILABLE; the precise
// code is in the trace.
int set_library_path(int version) {
  std::string dir;
  int rc = regGetZEKPath(version, dir);
  if (rc == 0) rc = ldap_change_env_var(LDAP_ENV_PREPEND, "PATH", ':', dir.c_str());
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - loadZekitShared: could not set the Zekit library path, rc=%d\n", rc);
    return LDAP_SSL_NOT_AVAILABLE;
  }
  LDAP_TRACE(LDAP_DBG_API, "loadZekitShared: Zekit library path %s\n", dir.c_str());
  return 0;
}

void release_libraries() {
  // The loop variable is a reference to the array element, so the null really lands in g_libs and
  // no closed handle stays behind for a later attempt. Slots whose library never opened are
  // skipped.
  for (void *&lib : g_libs) {
    if (lib != nullptr) dz::platform::dynload_close(lib, nullptr);
    lib = nullptr;
  }
}

// Pairs an operation's exported name with the address of its field in g_table, so that one loop
// can fill fields of different function types.
struct EntryName {
  const char *name;
  void **slot;
};

// The operations in the order they are resolved.
bool resolve_entry_points(void *main) {
  LDAPZekEntryPoints &t = g_table;
  const EntryName entries[] = {
      {"zek_environment_open", reinterpret_cast<void **>(&t.zek_environment_open)},
      {"zek_environment_close", reinterpret_cast<void **>(&t.zek_environment_close)},
      {"zek_environment_init", reinterpret_cast<void **>(&t.zek_environment_init)},
      {"zek_secure_soc_open", reinterpret_cast<void **>(&t.zek_secure_soc_open)},
      {"zek_secure_soc_init", reinterpret_cast<void **>(&t.zek_secure_soc_init)},
      {"zek_secure_soc_close", reinterpret_cast<void **>(&t.zek_secure_soc_close)},
      {"zek_secure_soc_read", reinterpret_cast<void **>(&t.zek_secure_soc_read)},
      {"zek_secure_soc_write", reinterpret_cast<void **>(&t.zek_secure_soc_write)},
      {"zek_attribute_set_buffer", reinterpret_cast<void **>(&t.zek_attribute_set_buffer)},
      {"zek_attribute_get_buffer", reinterpret_cast<void **>(&t.zek_attribute_get_buffer)},
      {"zek_attribute_set_callback", reinterpret_cast<void **>(&t.zek_attribute_set_callback)},
      {"zek_attribute_get_cert_info", reinterpret_cast<void **>(&t.zek_attribute_get_cert_info)},
      {"zek_attribute_set_numeric_value", reinterpret_cast<void **>(&t.zek_attribute_set_numeric_value)},
      {"zek_attribute_get_numeric_value", reinterpret_cast<void **>(&t.zek_attribute_get_numeric_value)},
      {"zek_attribute_set_enum", reinterpret_cast<void **>(&t.zek_attribute_set_enum)},
      {"zek_attribute_get_enum", reinterpret_cast<void **>(&t.zek_attribute_get_enum)},
      {"zek_strerror", reinterpret_cast<void **>(&t.zek_strerror)},
      {"zek_get_cert_by_label", reinterpret_cast<void **>(&t.zek_get_cert_by_label)},
  };
  for (const EntryName &e : entries) {
    std::string error;
    *e.slot = dz::platform::dynload_symbol(main, e.name, &error);
    if (*e.slot == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "Error - loadZekitShared: could not resolve %s: %s\n", e.name, error.c_str());
      // One missing operation fails the whole load. The fields filled so far point into a library
      // that the caller is about to close, so the table is emptied; it has not been published at
      // this point.
      t = LDAPZekEntryPoints{};
      return false;
    }
  }
  return true;
}

}  // namespace

// Version 8 gives libzek8sys_64.so, libzek8cms_64.so, libzek8ssl_64.so and libzek8oczs_64.so.
ZekLibraryNames getZEKLibrary(int version) {
  std::string prefix = "libzek" + std::to_string(version);
  return {prefix + "sys_64.so", prefix + "cms_64.so", prefix + "ssl_64.so", prefix + "oczs_64.so"};
}

bool toolkit_loaded() { return g_loaded; }

// Goes through the published pointer and not to g_table directly, so a table that is still being
// filled is never handed out.
const LDAPZekEntryPoints *zek() { return ldap_zek_entry_points(); }

// Opens the libraries, resolves the operations and publishes the table, in that order, so other
// threads see either no table or a complete one. The caller holds the SSL lock, which keeps two
// loads from filling g_libs and g_table together. After a failure everything opened is closed, and
// a later call starts again.
int loadZekitShared(int version) {
  // This test comes before the one for a loaded toolkit, so with the variable set the call is
  // refused even when loading succeeded earlier.
  if (env_is_true("ZEKIT_SHIPPED_OCZ")) {
    LDAP_TRACE(LDAP_DBG_ERROR,
               "Error - loadZekitShared: ZEKIT_SHIPPED_OCZ is set; check that the installed Zekit version is "
               "supported\n");
    return LDAP_SSL_NOT_AVAILABLE;
  }
  // Once a toolkit is loaded the version argument no longer matters: a call with another version
  // also returns 0 and keeps the first one.
  if (g_loaded) return 0;
  ZekLibraryNames names;
  try {
    names = getZEKLibrary(version);
  } catch (const std::bad_alloc &) {
    return LDAP_SSL_NOT_AVAILABLE;
  }
  // In local install mode neither the registry nor PATH is touched, and the bare names are
  // resolved by the loader's existing search.
  if (!env_is_set("ZEKIT_LOCAL_INSTALL_MODE")) {
    if (int rc = set_library_path(version); rc != 0) return rc;
  }
  const std::string *order[4] = {&names.sys, &names.cms, &names.main, &names.ocz};
  bool all = true;
  for (int i = 0; i < 4; ++i) {
    std::string error;
    g_libs[i] = dz::platform::dynload_open(order[i]->c_str(), &error);
    // A failure does not end the loop, so the trace names each library that could not be loaded
    // and not just the first.
    if (g_libs[i] == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "Error - loadZekitShared: could not load %s: %s\n", order[i]->c_str(),
                 error.c_str());
      all = false;
    }
  }
  if (!all) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - loadZekitShared: Zekit libraries %s, %s, %s, %s not all loaded\n",
               names.sys.c_str(), names.cms.c_str(), names.main.c_str(), names.ocz.c_str());
    release_libraries();
    return LDAP_SSL_NOT_AVAILABLE;
  }
  if (!resolve_entry_points(g_libs[2])) {
    release_libraries();
    return LDAP_SSL_NOT_AVAILABLE;
  }
  // Everything before this line is invisible to other threads. The store has release order, so a
  // reader that obtains the pointer sees the filled table.
  ldap_zek_set_entry_points(&g_table);
  g_loaded = true;
  LDAP_TRACE(LDAP_DBG_API, "loadZekitShared: Zekit %s loaded\n", names.main.c_str());
  return 0;
}

}  // namespace dz::ssl
