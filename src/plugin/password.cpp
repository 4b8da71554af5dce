// Slot 2: whether a password is right for a user ID.
#include <cstring>
#include <new>

#include "plugin/callbacks.h"
#include "plugin/messages.h"
#include "plugin/state.h"

namespace {

constexpr int32_t kMaxUserId = 255;
constexpr int32_t kMaxPassword = 255;

// Hosts that count the terminating NUL in a length are tolerated; a NUL with
// more text after it would make the check test a shorter text than given.
bool holds_inner_nul(const char *text, int32_t length) {
  const void *nul = std::memchr(text, '\0', static_cast<size_t>(length));
  if (nul == nullptr) return false;
  for (const char *p = static_cast<const char *>(nul); p < text + length; ++p)
    if (*p != '\0') return true;
  return false;
}

struct Request {
  const char *userid;
  int32_t userid_len;
  const char *password;
  int32_t password_len;
  const char *new_password;
  int32_t new_password_len;
  uint32_t flags;
  void **token;
};

// Copies of the texts given by length, wiped when the check ends.
struct Texts {
  char userid[kMaxUserId + 1] = {};
  char password[kMaxPassword + 1] = {};
  ~Texts() { explicit_bzero(password, sizeof password); }
};

int check_arguments(const Request &req, Texts &texts, char **message) {
  if (req.new_password != nullptr && req.new_password_len > 0)
    return kvoldapFail(message, KVO_AUTH_PWD_CHANGE_UNSUPPORTED, "Change password not supported");
  if (req.userid == nullptr || req.userid_len <= 0) return KVO_AUTH_BAD_USERID;
  if (req.userid_len > kMaxUserId)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "LDAP CheckPassword:\nuserid too long: %d bytes\n[truncated]:%.255s\n",
                       req.userid_len, req.userid);
  if (holds_inner_nul(req.userid, req.userid_len))
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "LDAP CheckPassword:\nuserid holds a NUL byte: '%s'", req.userid);
  std::memcpy(texts.userid, req.userid, static_cast<size_t>(req.userid_len));
  if (req.password_len > kMaxPassword || req.password_len < 0)
    return kvoldapFail(message, KVO_AUTH_BAD_PASSWORD,
                       "LDAP CheckPassword:\nbad password length (%d) for user '%s'",
                       req.password_len, texts.userid);
  if (req.password != nullptr && req.password_len > 0) {
    if (holds_inner_nul(req.password, req.password_len)) return KVO_AUTH_BAD_PASSWORD;
    std::memcpy(texts.password, req.password, static_cast<size_t>(req.password_len));
  }
  return KVO_AUTH_OK;
}

int check_password(const Request &req, char **message) {
  Texts texts;
  int rc = check_arguments(req, texts, message);
  if (rc != KVO_AUTH_OK) return rc;
  if (!kvoldapConfigReady())
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "LDAP CheckPassword: the plug-in's configuration was not read "
                       "successfully");
  return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                     "LDAP CheckPassword: the directory is not reachable yet: directory "
                     "access is not built into this plug-in");
}

}  // namespace

extern "C" int32_t kvoldapCheckPassword(const char *userid, int32_t userid_len, int32_t,
                                        const char *, int32_t, const char *password,
                                        int32_t password_len, const char *new_password,
                                        int32_t new_password_len, const char *, int32_t,
                                        uint32_t check_flags, void **token,
                                        char **error_message, int32_t *error_message_len) {
  kvoldapClearMessage(error_message, error_message_len);
  Request req{userid,       userid_len,       password,    password_len,
              new_password, new_password_len, check_flags, token};
  char *message = nullptr;
  int rc;
  try {
    rc = check_password(req, &message);
  } catch (const std::bad_alloc &) {
    rc = kvoldapFail(&message, KVO_AUTH_NO_MEMORY, "LDAP CheckPassword: out of memory");
  }
  // Without DEBUG the password check logs nothing.
  int32_t level = kvoldapGlobalConfig().debug == 1 ? KVO_AUTH_LOG_DIAGNOSTIC : 0;
  kvoldapDeliverMessage(message, level, error_message, error_message_len);
  return rc;
}
