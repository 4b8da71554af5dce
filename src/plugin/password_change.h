// Changing a user's password with the Password Modify extended operation
// (RFC 3062) on the session bound as that user.
#ifndef DZ_PLUGIN_PASSWORD_CHANGE_H
#define DZ_PLUGIN_PASSWORD_CHANGE_H

#include <string>
#include <string_view>
#include <vector>

#include "didizuvo/ldap.h"

inline constexpr const char *kKvoldapPasswordModifyOid = "1.3.6.1.4.1.4203.1.11.1";

// Bytes that hold a password: wiped before they are released.
class KvoldapSecretBytes {
 public:
  KvoldapSecretBytes() = default;
  KvoldapSecretBytes(const KvoldapSecretBytes &) = delete;
  KvoldapSecretBytes &operator=(const KvoldapSecretBytes &) = delete;
  ~KvoldapSecretBytes();
  std::vector<char> &bytes() { return bytes_; }
  const std::vector<char> &bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// The request value: SEQUENCE { userIdentity [0], oldPasswd [1],
// newPasswd [2] }, each an OCTET STRING, in DER.
void kvoldapPasswordModifyValue(std::string_view dn, std::string_view old_password,
                                std::string_view new_password, KvoldapSecretBytes &out);

struct KvoldapChangeOutcome {
  int ldaprc = LDAP_SUCCESS;
  std::string server_text;  // the response's diagnostic text
};

// Sends the request on ld (bound as dn) and waits within the plug-in's
// operation wait. Returns the server's result code (85 when no answer
// came in time), also in out.ldaprc.
int kvoldapModifyPassword(LDAP *ld, const char *dn, const char *old_password, const char *new_password,
                          KvoldapChangeOutcome &out);

#endif
