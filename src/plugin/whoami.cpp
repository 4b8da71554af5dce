// Slot 1: the AuthID of the operating-system user who runs the client.
#include <cstring>
#include <new>
#include <string>

#include "plugin/callbacks.h"
#include "plugin/ldap_holders.h"
#include "plugin/lookup.h"
#include "plugin/messages.h"
#include "platform/username.h"
#include "plugin/session.h"
#include "plugin/state.h"

namespace {

// Bundles the host's four output pointers as passed in. They may be null until who_am_i has
// checked them.
struct WhoAmIOut {
  char *authid;
  int32_t *authid_len;
  char *userid;
  int32_t *userid_len;
};

// Step 1 of the callback: every output starts empty.
void clear_outputs(const WhoAmIOut &out, char *domain, int32_t *domain_len,
                   int32_t *domain_type) {
  // This runs before who_am_i rejects null pointers, so each pointer is tested here. On an early
  // failure the host then finds empty strings and zero lengths instead of stale data.
  if (out.authid != nullptr) out.authid[0] = '\0';
  if (out.userid != nullptr) out.userid[0] = '\0';
  if (domain != nullptr) domain[0] = '\0';
  if (out.authid_len != nullptr) *out.authid_len = 0;
  if (out.userid_len != nullptr) *out.userid_len = 0;
  if (domain_len != nullptr) *domain_len = 0;
  if (domain_type != nullptr) *domain_type = 0;
}

// One row of the table that turns a kvoldapFindAttrib result into message text and the callback's
// return code.
struct Reason {
  int result;
  const char *text;
  int code;
};

// A missing value and several values both return KVO_AUTH_BAD_USERID, so only the text tells them
// apart.
constexpr Reason kReasons[] = {
    {kKvoldapNoEntry, "user not found in LDAP.", KVO_AUTH_USER_NOT_FOUND},
    {kKvoldapNoValue, "no AuthID found for user.", KVO_AUTH_BAD_USERID},
    {kKvoldapTooMany, "more than one AuthID found for user.", KVO_AUTH_BAD_USERID},
    {kKvoldapLdapFailure, "LDAP error while searching for AuthID.", KVO_AUTH_UNEXPECTED_ERROR},
    {kKvoldapNoMemory, "out of memory while retreiving AuthID.", KVO_AUTH_NO_MEMORY},
};
// The fallback for results without a row; its own result field is never compared.
constexpr Reason kOtherReason = {0, "internal error while searching for AuthID.",
                                 KVO_AUTH_UNEXPECTED_ERROR};

// The reference returned points to static storage, so it stays valid after the call.
const Reason &reason_for(int result) {
  for (const Reason &r : kReasons)
    if (r.result == result) return r;
  return kOtherReason;
}

// Quotes the search settings next to the reason, so a wrong base DN or attribute name can be seen
// in the message itself.
int not_determined(const std::string &name, int result, char **message) {
  const kvoldapConfig &config = kvoldapGlobalConfig();
  const Reason &reason = reason_for(result);
  return kvoldapFail(message, reason.code,
                     "LDAP WhoAmI: can't determine LDAP user associated with\nOS user '%s': "
                     "%s\nUserid attribute='%s'  AuthID attribute='%s'\nuser objectClass='%s'  "
                     "user base DN='%s'",
                     name.c_str(), reason.text, config.userid_attribute,
                     config.authid_attribute, config.user_objectclass, config.user_basedn);
}

int store_authid(const WhoAmIOut &out, const std::string &name, const char *value,
                 char **message) {
  size_t length = std::strlen(value);
  if (length == 0)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "LDAP WhoAmI: bad AuthID length (%d) for user %s", 0, name.c_str());
  // The length leaves out the NUL, so the largest value accepted fills the buffer exactly once its
  // terminator is copied.
  if (length > KVO_AUTH_AUTHID_BUFSIZE - 1)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "LDAP WhoAmI: AuthID too long for user %s: (%d bytes): %s", name.c_str(),
                       static_cast<int>(length), value);
  // Copies the NUL but does not count it: "ABC" moves 4 bytes and reports 3. The user ID's length,
  // set in who_am_i, does count it.
  std::memcpy(out.authid, value, length + 1);
  *out.authid_len = static_cast<int32_t>(length);
  return KVO_AUTH_OK;
}

// The AuthID of the directory entry whose USERID_ATTRIBUTE is the name.
int look_up(const WhoAmIOut &out, const std::string &name, char **message) {
  // Declared before InitLDAP, which may leave a created session here even when it fails. The
  // holder closes it on every return path.
  KvoldapSession session;
  int rc = InitLDAP(session, true, message);
  if (rc != KVO_AUTH_OK) return rc;
  const kvoldapConfig &config = kvoldapGlobalConfig();
  char *raw = nullptr;
  int result = kvoldapFindAttrib(session.get(), config.user_basedn, config.user_objectclass,
                                 config.userid_attribute, name.c_str(), config.authid_attribute,
                                 &raw, 0, nullptr);
  // Wrapped before the result is tested, so the failure return below also leaves the text to its
  // holder.
  KvoldapText value(raw);
  if (result != kKvoldapFound) return not_determined(name, result, message);
  return store_authid(out, name, value.get(), message);
}

// Fills the user ID from the operating system first and only then turns to the directory. A failed
// lookup therefore returns an error with the user ID set and the AuthID still empty.
int who_am_i(const WhoAmIOut &out, char **message) {
  if (out.authid == nullptr || out.authid_len == nullptr || out.userid == nullptr ||
      out.userid_len == nullptr)
    return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                       "LDAP WhoAmI: the host passed no buffer for the AuthID or user ID");
  std::string name;
  int err = dz::platform::current_user_name(name);
  if (err != 0)
    return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                       "LDAP WhoAmI: failed to get current user info, error=%d", err);
  // The size counts the terminating NUL, as the host expects.
  size_t size = name.size() + 1;
  // Since size includes the NUL, the longest name accepted has KVO_AUTH_USERID_BUFSIZE - 2
  // characters.
  if (size > KVO_AUTH_USERID_BUFSIZE - 1)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "LDAP WhoAmI: default user name too long (%d bytes): %s",
                       static_cast<int>(size), name.c_str());
  std::memcpy(out.userid, name.c_str(), size);
  *out.userid_len = static_cast<int32_t>(size);
  // A partly read record must not open a session, so this test has to stay ahead of look_up, which
  // uses the configuration.
  if (!kvoldapConfigReady())
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "LDAP WhoAmI: the plug-in's configuration was not read successfully");
  return look_up(out, name, message);
}

}  // namespace

// The domain outputs are only cleared, never filled, and the unnamed parameters are ignored.
extern "C" int32_t kvoldapWhoAmI(char *authid, int32_t *authid_len, char *userid,
                                 int32_t *userid_len, int32_t, char *domain,
                                 int32_t *domain_len, int32_t *domain_type, const char *,
                                 int32_t, void *, char **error_message,
                                 int32_t *error_message_len) {
  kvoldapClearMessage(error_message, error_message_len);
  WhoAmIOut out{authid, authid_len, userid, userid_len};
  clear_outputs(out, domain, domain_len, domain_type);
  // Stays null unless a step fails, and is handed to kvoldapDeliverMessage in either case.
  char *message = nullptr;
  int rc;
  // The strings built below can throw when memory runs out. That is turned into a return code
  // here, so the exception does not pass through the C interface into the host.
  try {
    rc = who_am_i(out, &message);
  } catch (const std::bad_alloc &) {
    rc = kvoldapFail(&message, KVO_AUTH_NO_MEMORY, "LDAP WhoAmI: out of memory");
  }
  // Failures of this callback are always logged.
  kvoldapDeliverMessage(message, KVO_AUTH_LOG_ERROR, error_message, error_message_len);
  return rc;
}
