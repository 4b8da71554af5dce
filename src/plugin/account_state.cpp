// What a directory says about an account when a user binds.
#include "plugin/account_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plugin/ldap_holders.h"
#include "plugin/state.h"
#include "plugin/timeout.h"

namespace {

// Deleter for the control array that ldap_parse_result hands over; unique_ptr skips the call for a
// null array, which is what a reply without controls gives.
struct ControlsFree {
  void operator()(LDAPControl **controls) const { ldap_controls_free(controls); }
};
using Controls = std::unique_ptr<LDAPControl *, ControlsFree>;

// A control without an OID matches nothing; strcmp must not see the null.
bool is_oid(const LDAPControl *control, const char *oid) {
  return control->ldctl_oid != nullptr && std::strcmp(control->ldctl_oid, oid) == 0;
}

// The expiring control's value is a decimal count of seconds, as text.
long decimal_value(const struct berval &value) {
  // Returns -1 for anything but a whole, non-negative decimal number, so "3600" gives 3600 and
  // "3600s" gives -1. The value carries a length and need not end in a NUL, hence the copy before
  // strtol.
  if (value.bv_val == nullptr || value.bv_len == 0 || value.bv_len > 20) return -1;
  std::string text(value.bv_val, value.bv_len);
  // strtol reports overflow only through errno and leaves it alone on success, so a stale value
  // would reject a good number. Twenty digits pass the length test and can still overflow a long.
  errno = 0;
  char *end = nullptr;
  long seconds = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 0) return -1;
  return seconds;
}

// Waits for the complete reply to msgid. A null configured timeout means waiting without limit;
// otherwise ldap_result gets a local copy. Only on LDAP_SUCCESS does res hold a message to parse.
int wait_for_bind(LDAP *ld, int msgid, LDAPMessage **res) {
  const struct timeval *wait = kvoldapOperationTimeout();
  struct timeval left{};
  if (wait != nullptr) left = *wait;
  int type = ldap_result(ld, msgid, LDAP_MSG_ALL, wait != nullptr ? &left : nullptr, res);
  if (type == 0) return LDAP_TIMEOUT;
  if (type < 0) {
    // A failed wait must never be reported as success, even when the handle has no error recorded,
    // so LDAP_SERVER_DOWN stands in.
    int rc = ldap_get_lderrno(ld, nullptr, nullptr);
    return rc != LDAP_SUCCESS ? rc : LDAP_SERVER_DOWN;
  }
  return LDAP_SUCCESS;
}

// Errors that say nothing about whether the account may log in map to none, which lets
// kvoldapAccountState go on to its other sources.
KvoldapAccountState policy_error_state(int error) {
  switch (error) {
    case LDAP_PWDPOLICY_ERR_EXPIRED: return KvoldapAccountState::password_expired;
    case LDAP_PWDPOLICY_ERR_LOCKED: return KvoldapAccountState::locked;
    case LDAP_PWDPOLICY_ERR_MUST_CHANGE: return KvoldapAccountState::must_change;
    case LDAP_PWDPOLICY_ERR_NO_LOGIN: return KvoldapAccountState::disabled;
    case LDAP_PWDPOLICY_ERR_ACCOUNT_EXPIRED: return KvoldapAccountState::account_expired;
    default: return KvoldapAccountState::none;
  }
}

// The codes are the hexadecimal numbers Active Directory puts after "data" in its bind error text.
// The -1 of kvoldapAdDataCode lands in the default.
KvoldapAccountState ad_state(int code) {
  switch (code) {
    case 0x525: return KvoldapAccountState::no_such_user;
    case 0x52e: return KvoldapAccountState::wrong_password;
    case 0x530: return KvoldapAccountState::logon_hours;
    case 0x531: return KvoldapAccountState::workstation;
    case 0x532: return KvoldapAccountState::password_expired;
    case 0x533: return KvoldapAccountState::disabled;
    case 0x701: return KvoldapAccountState::account_expired;
    case 0x773: return KvoldapAccountState::must_change;
    case 0x775: return KvoldapAccountState::locked;
    default: return KvoldapAccountState::none;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The result code is returned and also stored in out.ldaprc on every path, because the functions
// that interpret the outcome read it from there. Both dn and password go out as a simple bind;
// password must not be null, as its length is taken with strlen.
int kvoldapPolicyBind(LDAP *ld, const char *dn, const char *password, KvoldapBindOutcome &out) {
  out = KvoldapBindOutcome{};
  // The final 0 marks the control as not critical, so a server that does not know it ignores it
  // and still processes the bind.
  LDAPControl request{const_cast<char *>(LDAP_CONTROL_PWDPOLICY), {0, nullptr}, 0};
  LDAPControl *controls[] = {&request, nullptr};
  struct berval cred{static_cast<ber_len_t>(std::strlen(password)), const_cast<char *>(password)};
  int msgid = -1;
  int rc = ldap_sasl_bind(ld, dn, nullptr, &cred, controls, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return out.ldaprc = rc;
  LDAPMessage *raw = nullptr;
  rc = wait_for_bind(ld, msgid, &raw);
  if (rc != LDAP_SUCCESS) return out.ldaprc = rc;
  int code = LDAP_SUCCESS;
  char *text = nullptr;
  LDAPControl **returned = nullptr;
  // The last argument makes the call free raw, so it must not be freed again here. rc tells
  // whether the reply could be parsed; code is the server's answer to the bind.
  rc = ldap_parse_result(ld, raw, &code, nullptr, &text, nullptr, &returned, 1);
  // Ownership is taken before rc is tested, so the early return frees whatever was handed over.
  Controls held(returned);
  KvoldapText held_text(text);
  if (rc != LDAP_SUCCESS) return out.ldaprc = rc;
  if (text != nullptr) out.server_text = text;
  kvoldapReadPolicyControls(returned, out);
  return out.ldaprc = code;
}

void kvoldapReadPolicyControls(LDAPControl **controls, KvoldapBindOutcome &out) {
  if (controls == nullptr) return;
  int error = 0, warning = 0, value = 0;
  // A control that does not decode says nothing: the bind's code decides.
  if (ldap_parse_pwdpolicy_response(controls, &error, &warning, &value) == LDAP_SUCCESS) {
    out.policy_error = error;
    out.policy_warning = warning;
    out.policy_value = value;
  }
  for (LDAPControl **c = controls; *c != nullptr; ++c) {
    if (is_oid(*c, kKvoldapPasswordExpiredOid)) out.expired_control = true;
    if (is_oid(*c, kKvoldapPasswordExpiringOid)) out.expiring_seconds = decimal_value((*c)->ldctl_value);
  }
}

// Finds the first "data " followed by one to eight hex digits and a delimiter: "error, data 52e,
// v2580" gives 0x52e, or 1326. In "data 52ex" the x is no delimiter, so the search goes on; -1
// when nothing fits.
int kvoldapAdDataCode(std::string_view text) {
  static constexpr std::string_view kMark = "data ";
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
    size_t start = at + kMark.size();
    size_t end = start;
    while (end < text.size() && end - start < 8 && is_hex(text[end])) ++end;
    // The end-of-text test comes first because text[end] may not be read there.
    bool delimited = end == text.size() || text[end] == ',' || text[end] == ' ' || text[end] == '\0';
    if (end > start && delimited) return static_cast<int>(std::strtol(std::string(text.substr(start, end - start)).c_str(), nullptr, 16));
  }
  return -1;
}

// The order matters. A policy error counts even when the bind succeeded, as with a password that
// must be changed. An expired control on a successful bind is a grace login, left to
// kvoldapPolicyWarning; on a failed one it explains the refusal. Server text is consulted last,
// and only for invalid credentials.
KvoldapAccountState kvoldapAccountState(const KvoldapBindOutcome &out) {
  KvoldapAccountState state = policy_error_state(out.policy_error);
  if (state != KvoldapAccountState::none) return state;
  if (out.ldaprc == LDAP_SUCCESS) return KvoldapAccountState::none;
  if (out.expired_control) return KvoldapAccountState::password_expired;
  if (out.ldaprc == LDAP_INVALID_CREDENTIALS) return ad_state(kvoldapAdDataCode(out.server_text));
  return KvoldapAccountState::none;
}

const char *kvoldapAccountStateText(KvoldapAccountState state) {
  switch (state) {
    case KvoldapAccountState::none: return "";
    case KvoldapAccountState::no_such_user: return "no such user";
    case KvoldapAccountState::wrong_password: return "wrong password";
    case KvoldapAccountState::logon_hours: return "logon not permitted at this time";
    case KvoldapAccountState::workstation: return "logon not permitted from this workstation";
    case KvoldapAccountState::password_expired: return "password expired";
    case KvoldapAccountState::disabled: return "account disabled";
    case KvoldapAccountState::account_expired: return "account expired";
    case KvoldapAccountState::must_change: return "password must be changed";
    case KvoldapAccountState::locked: return "account locked";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// Only a successful bind warns. The policy response goes before the separate expiring and expired
// controls; a negative expiring_seconds means no usable count, while 0 is still reported.
std::string kvoldapPolicyWarning(const KvoldapBindOutcome &out) {
  if (out.ldaprc != LDAP_SUCCESS) return {};
  if (out.policy_warning == LDAP_PWDPOLICY_WARN_EXPIRING)
    return "password expires in " + std::to_string(out.policy_value) + " seconds";
  if (out.policy_warning == LDAP_PWDPOLICY_WARN_GRACE)
    return "password expired, " + std::to_string(out.policy_value) + " grace logins left";
  if (out.expiring_seconds >= 0) return "password expires in " + std::to_string(out.expiring_seconds) + " seconds";
  if (out.expired_control) return "password expired, logged in with a grace login";
  return {};
}

// The hint starts with a newline so that it can be appended to an error message; an empty string
// leaves that message unchanged.
std::string kvoldapBindHint(int ldaprc) {
  if (ldaprc != LDAP_STRONG_AUTH_REQUIRED) return {};
  return "\nthe server refuses simple binds in the clear: set ENABLE_SSL=true or use StartTLS";
}

// The server's text is read from the handle, so call this before another operation on ld replaces
// the error.
std::string kvoldapSearchBindHint(LDAP *ld, int ldaprc) {
  if (ldaprc != LDAP_STRONG_AUTH_REQUIRED) return {};
  char *text = nullptr;
  ldap_get_lderrno(ld, nullptr, &text);
  KvoldapLdapText held(text);
  std::string line = text != nullptr && *text != '\0' ? std::string("\nserver: ") + text : std::string();
  return line + kvoldapBindHint(ldaprc);
}

// Active Directory answers a search on an unauthenticated connection with an operations error,
// hence the advice. It is held back when search_identity is 1.
std::string kvoldapSearchHint(int ldaprc) {
  if (ldaprc != LDAP_OPERATIONS_ERROR || kvoldapGlobalConfig().search_identity == 1) return {};
  return "\nthe directory refuses searches without authentication: set SEARCH_DN and SEARCH_PW";
}
