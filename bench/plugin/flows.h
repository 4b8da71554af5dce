// The password check done two ways for the benchmark: through the plug-in
// module (loaded with dlopen, as the database client loads it) and as the
// same search-and-bind flow written with OpenLDAP's libldap.
#pragma once

#include <string>

#include "didizuvo/kvo_auth_plugin.h"

namespace pluginbench {

struct User {
  const char *uid;
  const char *password;
};

// One loaded and initialised copy of the plug-in module. The module keeps
// its configuration process-wide, so each directory gets a copy of the
// file of its own (a different file is a different module instance).
class PluginModule {
 public:
  // Writes config to config_path, loads the module from `module` and
  // calls its entry point. Empty on success, else the reason.
  std::string setup(const std::string &module, const std::string &config_path,
                    const std::string &config);
  // The plug-in's return code: 0 right password, -10 wrong, ...
  int check(const User &user) const;

 private:
  kvo_auth_functions table_{};
};

// The configuration file for host_port, the standard data and its search
// identity, with `extra` lines appended.
std::string plugin_config(const std::string &host_port, const std::string &extra = "");

// 0 right password, 49 wrong, other LDAP codes for failures; uri ldap://
// or ldaps://.
int openldap_check(const std::string &uri, const User &user);
// For ldaps://: trust ca_file and verify the server. Empty on success, else
// the reason.
std::string openldap_tls_setup(const std::string &ca_file);
// The protocol of a TLS session bound anonymously at uri ("TLSv1.3"), or
// the failure's text.
std::string openldap_protocol(const std::string &uri);

}  // namespace pluginbench
