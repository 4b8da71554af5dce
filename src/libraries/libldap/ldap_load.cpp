// Loading shared libraries and resolving their functions.
#include "libldap/ldap_load.h"

#include <new>
#include <string>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "platform/dynload.h"

// Wraps a handle from the platform's dynamic loader in a heap-allocated holder that
// ldap_load_library creates and ldap_free_library consumes. Symbol lookup and comparison work on
// the handle, while the stored name only feeds a trace and ldap_library_name. Loading and freeing
// catch std::bad_alloc themselves, so running out of memory becomes a C return value. The holder
// is gone after ldap_free_library whatever it returns, so the pointer must not be used again.
struct ldap_dll {
  void *handle;
  std::string name;
};

extern "C" {

LDAPDll *ldap_load_library(const char *name) {
  try {
    std::string why;
    void *handle = dz::platform::dynload_open(name, &why);
    if (handle == nullptr) {
      LDAP_TRACE(LDAP_DBG_ERROR, "LoadLibrary(%s) failed at %d in %s\n", name != nullptr ? name : "NULL",
                 __LINE__, __FILE__);
      LDAP_TRACE(LDAP_DBG_ERROR, "LoadLibrary: %s\n", why.c_str());
      return nullptr;
    }
    // The nothrow form reports failure here, where the handle is still in scope and can be closed;
    // the outer catch could not reach it.
    LDAPDll *dll = new (std::nothrow) LDAPDll{handle, std::string()};
    if (dll == nullptr) {
      dz::platform::dynload_close(handle, nullptr);
      return nullptr;
    }
    try {
      // Set only once the holder exists, so a failure here leaves an empty name and not a lost
      // handle.
      dll->name = dz::platform::dynload_file_name(name);
    } catch (const std::bad_alloc &) {
      // The name is only for diagnostics; the library is loaded.
    }
    return dll;
  } catch (const std::bad_alloc &) {
    LDAP_TRACE(LDAP_DBG_ERROR, "LoadLibrary(%s) failed at %d in %s\n", name != nullptr ? name : "NULL",
               __LINE__, __FILE__);
    return nullptr;
  }
}

int ldap_free_library(LDAPDll *dll) {
  if (dll == nullptr) return LDAP_OTHER;
  std::string why;
  int rc;
  try {
    rc = dz::platform::dynload_close(dll->handle, &why);
  } catch (const std::bad_alloc &) {
    rc = -1;  // only a failed release has a reason to store
  }
  if (rc != 0) LDAP_TRACE(LDAP_DBG_ERROR, "FreeLibrary(%s) failed: %s\n", dll->name.c_str(), why.c_str());
  // Deleted after the trace, which still reads the holder's name.
  delete dll;
  return rc == 0 ? LDAP_SUCCESS : LDAP_OTHER;
}

LDAPProc ldap_resolve_function(LDAPDll *dll, const char *name) {
  if (dll == nullptr || name == nullptr) return nullptr;
  void *address = dz::platform::dynload_symbol(dll->handle, name, nullptr);
  return reinterpret_cast<LDAPProc>(address);
}

const char *ldap_library_name(const LDAPDll *dll) { return dll != nullptr ? dll->name.c_str() : ""; }

int ldap_same_library(const LDAPDll *a, const LDAPDll *b) {
  // Handles are compared, not names, so holders loaded under different names can match. Two null
  // holders do not.
  return a != nullptr && b != nullptr && a->handle == b->handle;
}

}  // extern "C"
