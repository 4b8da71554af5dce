// What a directory says about an account when a user binds: the
// password-policy response control (sent on request), the expiry controls
// some servers send unasked, and the reason code Active Directory writes
// into its diagnostic text. The password check turns it into its message.
#ifndef DZ_PLUGIN_ACCOUNT_STATE_H
#define DZ_PLUGIN_ACCOUNT_STATE_H

#include <string>
#include <string_view>

#include "didizuvo/ldap.h"

// Expiry controls that some servers send without being asked.
inline constexpr const char *kKvoldapPasswordExpiredOid = "2.16.840.1.113730.3.4.4";
inline constexpr const char *kKvoldapPasswordExpiringOid = "2.16.840.1.113730.3.4.5";

enum class KvoldapAccountState {
  none,
  no_such_user,
  wrong_password,
  logon_hours,
  workstation,
  password_expired,
  disabled,
  account_expired,
  must_change,
  locked,
};

struct KvoldapBindOutcome {
  int ldaprc = LDAP_SUCCESS;
  std::string server_text;  // the bind response's diagnostic text
  int policy_error = 0;     // LDAP_PWDPOLICY_ERR_..., 0 for none
  int policy_warning = 0;   // LDAP_PWDPOLICY_WARN_..., 0 for none
  int policy_value = 0;     // seconds before expiry, or grace logins left
  bool expired_control = false;
  long expiring_seconds = -1;  // from the unasked control; -1 for none
};

// Binds as dn with the password-policy request control (never critical,
// so servers without a policy answer as before) within the plug-in's
// operation wait, and reads what the response says. Returns the bind's
// result code (85 when no answer came in time), also in out.ldaprc.
int kvoldapPolicyBind(LDAP *ld, const char *dn, const char *password, KvoldapBindOutcome &out);

// Fills the policy fields of out from a response's controls.
void kvoldapReadPolicyControls(LDAPControl **controls, KvoldapBindOutcome &out);

// Active Directory's reason: the hexadecimal code after "data " in texts
// such as "80090308: LdapErr: DSID-0C09044E, comment: AcceptSecurityContext
// error, data 775, v4563"; -1 when there is none.
int kvoldapAdDataCode(std::string_view text);

// The state an outcome names, none when it names none.
KvoldapAccountState kvoldapAccountState(const KvoldapBindOutcome &out);

// "account locked", "password expired", ...; empty for none.
const char *kvoldapAccountStateText(KvoldapAccountState state);

// A warning for a successful bind ("password expires in 3600 seconds",
// "password expired, 2 grace logins left"); empty when there is none.
std::string kvoldapPolicyWarning(const KvoldapBindOutcome &out);

// Hints that tell an administrator what to change, each a line of its own
// or empty. A bind refused with strongerAuthRequired (8): turn on SSL.
std::string kvoldapBindHint(int ldaprc);
// The same after the search identity's bind, with the server's text.
std::string kvoldapSearchBindHint(LDAP *ld, int ldaprc);
// A search refused with operationsError (1) to an anonymous identity, as
// Active Directory refuses them: set SEARCH_DN.
std::string kvoldapSearchHint(int ldaprc);

#endif
