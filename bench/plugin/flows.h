// The password check done two ways for the benchmark: through the plug-in
// module (loaded with dlopen, as the database client loads it) and as the
// same search-and-bind flow written with OpenLDAP's libldap.
#pragma once

#include <string>

namespace pluginbench {

struct User {
  const char *uid;
  const char *password;
};

// Loads the module and initialises it for the directory at host_port.
// Empty on success, else the reason.
std::string ours_setup(const std::string &module, const std::string &host_port,
                       const std::string &config_path);
// The plug-in's return code: 0 right password, -10 wrong, ...
int ours_check(const User &user);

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
