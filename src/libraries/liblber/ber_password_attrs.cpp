// The list of password attributes whose values the trace masks.
#include "liblber/ber_password_attrs.h"

#include <array>
#include <strings.h>

namespace dz::ber {

namespace {

// Core and RFC 3112 (by name and by OID), the password policy's history,
// Samba 3 and Samba 2, Active Directory, and the Kerberos key attributes
// of the MIT and Heimdal schemas.
constexpr std::array<std::string_view, 18> kPasswordAttributes = {
    "userPassword",    "2.5.4.35",
    "authPassword",    "1.3.6.1.4.1.4203.1.3.4",
    "pwdHistory",
    "sambaLMPassword", "sambaNTPassword", "sambaPasswordHistory", "sambaClearTextPassword",
    "lmPassword",      "ntPassword",
    "unicodePwd",      "dBCSPwd",         "ntPwdHistory",         "lmPwdHistory",
    "supplementalCredentials",
    "krbPrincipalKey", "krb5Key",
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::span<const std::string_view> password_attributes() { return kPasswordAttributes; }

bool is_password_attribute(std::string_view description) {
  while (!description.empty() && is_blank(description.front())) description.remove_prefix(1);
  while (!description.empty() && is_blank(description.back())) description.remove_suffix(1);
  std::string_view type = description.substr(0, description.find(';'));
  for (std::string_view name : kPasswordAttributes)
    if (type.size() == name.size() && ::strncasecmp(type.data(), name.data(), name.size()) == 0) return true;
  return false;
}

}  // namespace dz::ber
