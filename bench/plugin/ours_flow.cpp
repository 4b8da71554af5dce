/*
 * Runs the plug-in module from a plain program: setup writes the configuration, loads the module
 * and lets its entry point fill in table_, and check then calls through that table. setup must
 * therefore have succeeded before check is used. plugin_config makes the text that setup writes.
 * Messages the module returns go back to its own free_error_message.
 */
#include <dlfcn.h>

#include <cstring>
#include <exception>

#include "didizuvo/kvo_auth_plugin.h"
#include "flows.h"
#include "platform/env.h"
#include "test_tempdir.h"

namespace pluginbench {

std::string PluginModule::setup(const std::string &module, const std::string &config_path,
                                const std::string &config) {
  try {
    dz::test::write_file(config_path, config);  // 0600: it holds passwords
  } catch (const std::exception &e) {
    return e.what();
  }
  // The entry point reads the file named here; it is read once, at init.
  dz::platform::env_set("KVOLDAPSecurityConfig", config_path.c_str());
  // RTLD_NOW makes a missing symbol fail here and not during a check; RTLD_LOCAL keeps the
  // module's names from serving libraries loaded later. The handle is not closed, since table_
  // points into the module.
  void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return dlerror();
  auto init = reinterpret_cast<kvo_auth_init_fn>(dlsym(handle, KVO_AUTH_ENTRY_POINT));
  if (init == nullptr) return "no entry point";
  char *message = nullptr;
  int32_t length = 0;
  int rc = init(1, &table_, nullptr, &message, &length);
  std::string why = message != nullptr ? message : "";
  if (message != nullptr) table_.free_error_message(message);
  return rc == 0 ? "" : "entry point returned " + std::to_string(rc) + ": " + why;
}

int PluginModule::check(const User &user) const {
  char *message = nullptr;
  int32_t length = 0;
  int rc = table_.check_password(user.uid, static_cast<int32_t>(std::strlen(user.uid)), 0, nullptr,
                                 0, user.password, static_cast<int32_t>(std::strlen(user.password)),
                                 nullptr, 0, nullptr, 0, 0, nullptr, &message, &length);
  if (message != nullptr) table_.free_error_message(message);
  return rc;
}

// extra follows a finished line, so it should be whole lines such as "ENABLE_SSL=true\n".
std::string plugin_config(const std::string &host_port, const std::string &extra) {
  return "LDAP_HOST=" + host_port +
         "\nUSER_BASEDN=ou=people,dc=example,dc=com\n"
         "USER_OBJECTCLASS=inetOrgPerson\nUSERID_ATTRIBUTE=uid\nAUTHID_ATTRIBUTE=kvoAuthID\n"
         "SEARCH_DN=cn=search,ou=services,dc=example,dc=com\nSEARCH_PW=search-pw-7\n" +
         extra;
}

}  // namespace pluginbench
