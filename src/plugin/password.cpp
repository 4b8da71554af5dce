// Slot 2: whether a password is right for a user ID.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "didizuvo/ldap_url.h"

#include "libldap/ldap_filter.h"

#include "plugin/account_state.h"
#include "plugin/callbacks.h"
#include "plugin/lookup.h"
#include "plugin/messages.h"
#include "plugin/password_change.h"
#include "plugin/session.h"
#include "plugin/state.h"
#include "plugin/timeout.h"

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
  char new_password[kMaxPassword + 1] = {};
  bool change = false;
  ~Texts() {
    explicit_bzero(password, sizeof password);
    explicit_bzero(new_password, sizeof new_password);
  }
};

// The user ID as messages show it: a password attribute's value masked.
std::string shown_userid(const char *userid, size_t most) {
  return ldap_filter_for_trace(std::string_view(userid, ::strnlen(userid, most)));
}

bool change_allowed() { return kvoldapGlobalConfig().allow_password_change == 1; }

int copy_new_password(const Request &req, Texts &texts, char **message) {
  if (req.new_password_len > kMaxPassword)
    return kvoldapFail(message, KVO_AUTH_BAD_PASSWORD,
                       "LDAP CheckPassword:\nbad new password length (%d) for user '%s'",
                       req.new_password_len, shown_userid(texts.userid, kMaxUserId).c_str());
  if (holds_inner_nul(req.new_password, req.new_password_len))
    return kvoldapFail(message, KVO_AUTH_BAD_PASSWORD,
                       "LDAP CheckPassword:\nnew password for user '%s' holds a NUL byte",
                       shown_userid(texts.userid, kMaxUserId).c_str());
  std::memcpy(texts.new_password, req.new_password, static_cast<size_t>(req.new_password_len));
  texts.change = texts.new_password[0] != '\0';
  return KVO_AUTH_OK;
}

int check_arguments(const Request &req, Texts &texts, char **message) {
  bool new_given = req.new_password != nullptr && req.new_password_len > 0;
  if (new_given && !change_allowed())
    return kvoldapFail(message, KVO_AUTH_PWD_CHANGE_UNSUPPORTED, "Change password not supported");
  if (req.userid == nullptr || req.userid_len <= 0) return KVO_AUTH_BAD_USERID;
  if (req.userid_len > kMaxUserId)
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "LDAP CheckPassword:\nuserid too long: %d bytes\n[truncated]:%.255s\n",
                       req.userid_len, shown_userid(req.userid, kMaxUserId).c_str());
  if (holds_inner_nul(req.userid, req.userid_len))
    return kvoldapFail(message, KVO_AUTH_BAD_USERID,
                       "LDAP CheckPassword:\nuserid holds a NUL byte: '%s'",
                       shown_userid(req.userid, static_cast<size_t>(req.userid_len)).c_str());
  std::memcpy(texts.userid, req.userid, static_cast<size_t>(req.userid_len));
  if (req.password_len > kMaxPassword || req.password_len < 0)
    return kvoldapFail(message, KVO_AUTH_BAD_PASSWORD,
                       "LDAP CheckPassword:\nbad password length (%d) for user '%s'",
                       req.password_len, shown_userid(texts.userid, kMaxUserId).c_str());
  if (req.password != nullptr && req.password_len > 0) {
    if (holds_inner_nul(req.password, req.password_len)) return KVO_AUTH_BAD_PASSWORD;
    std::memcpy(texts.password, req.password, static_cast<size_t>(req.password_len));
  }
  return new_given ? copy_new_password(req, texts, message) : KVO_AUTH_OK;
}

// The old and the new password cross the wire: never in the clear.
int refuse_plain_change(const kvoldapConfig &config, const char *userid, char **message) {
  if (config.enable_ssl == 1 || config.start_tls == 1) return KVO_AUTH_OK;
  return kvoldapFail(message, KVO_AUTH_PWD_CHANGE_UNSUPPORTED,
                     "LDAP CheckPassword:\npassword change for user '%s' refused over a plain "
                     "session: set ENABLE_SSL=true or START_TLS=true",
                     userid);
}

bool has_flag(uint32_t flags, uint32_t flag) { return (flags & flag) != 0; }

constexpr int kMaxEntryHops = 10;

// Where the server says the entry lives, when it refers the entry
// elsewhere (a base search that answers with result code 10); none when
// the entry is its own or the search fails otherwise.
std::vector<std::string> entry_referrals(LDAP *ld, const char *dn) {
  std::vector<std::string> urls;
  if (ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_SUCCESS) return urls;
  char no_attrs[] = "1.1";
  char *attrs[] = {no_attrs, nullptr};
  LDAPMessage *res = nullptr;
  int rc = kvoldapSearch(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &res);
  char **refs = nullptr;
  int code = 0;
  if (rc == LDAP_REFERRAL && res != nullptr) {
    for (LDAPMessage *m = ldap_first_message(ld, res); m != nullptr; m = ldap_next_message(ld, m)) {
      if (ldap_msgtype(m) != LDAP_RES_SEARCH_RESULT) continue;
      if (ldap_parse_result(ld, m, &code, nullptr, nullptr, &refs, nullptr, 0) == LDAP_SUCCESS && code == LDAP_REFERRAL)
        for (int i = 0; refs != nullptr && refs[i] != nullptr; i++) urls.emplace_back(refs[i]);
      ldap_value_free(refs);
      refs = nullptr;
    }
  }
  if (res != nullptr) ldap_msgfree(res);
  return urls;
}

// A plain session to the server of the first usable URL (ldap scheme, a
// host), or none.
KvoldapSession session_for(const std::vector<std::string> &urls) {
  for (const std::string &url : urls) {
    LDAPURLDesc *lud = nullptr;
    if (ldap_url_parse(url.c_str(), &lud) != LDAP_SUCCESS) continue;
    bool usable = lud->lud_host != nullptr && lud->lud_host[0] != '\0' && lud->lud_scheme != nullptr &&
                  strcasecmp(lud->lud_scheme, "ldap") == 0;
    KvoldapSession there(usable ? ldap_init(lud->lud_host, lud->lud_port) : nullptr);
    ldap_free_urldesc(lud);
    if (!there) continue;
    const struct timeval *wait = kvoldapOperationTimeout();
    int v3 = LDAP_VERSION3;
    if ((wait != nullptr && ldap_set_option(there.get(), LDAP_OPT_CONNECT_TIMEOUT, wait) != LDAP_SUCCESS) ||
        ldap_set_option(there.get(), LDAP_OPT_PROTOCOL_VERSION, &v3) != LDAP_SUCCESS)
      continue;
    return there;
  }
  return KvoldapSession();
}

// With FOLLOW_REFERRALS, the user's entry may live on a server the
// configured one refers to (the search found it there); servers do not
// refer binds but refuse them, so after a refused bind the password is
// checked where the entry is. Plain sessions follow ldap URLs only; hops
// are bounded. out holds the last bind's answer.
void bind_where_the_entry_is(KvoldapSession &session, const char *dn, const char *password,
                             KvoldapBindOutcome &out) {
  for (int hop = 0; hop < kMaxEntryHops && (out.ldaprc == LDAP_INVALID_CREDENTIALS || out.ldaprc == LDAP_REFERRAL);
       hop++) {
    KvoldapSession there = session_for(entry_referrals(session.get(), dn));
    if (!there) break;
    session = std::move(there);
    out = KvoldapBindOutcome();
    kvoldapPolicyBind(session.get(), dn, password, out);
  }
}

// A refusal that says why (a policy state, the server's own text) is the
// server's answer about this entry; only a bare one may mean the entry
// lives on a server it refers to.
bool bare_refusal(const KvoldapBindOutcome &out) {
  return (out.ldaprc == LDAP_INVALID_CREDENTIALS || out.ldaprc == LDAP_REFERRAL) && out.server_text.empty() &&
         kvoldapAccountState(out) == KvoldapAccountState::none;
}

// Referred servers are reached in the clear: never from an SSL or a
// StartTLS configuration.
bool follows_entry_referrals(const kvoldapConfig &config) {
  return config.follow_referrals == 1 && config.enable_ssl != 1 && config.start_tls != 1;
}

// The bind's code decides; a policy state the server names, or its own
// text, goes into the message so that a locked account is not reported as
// a wrong password.
int bind_failed(const KvoldapBindOutcome &out, LDAP *ld, const char *dn, const char *userid,
                char **message) {
  KvoldapAccountState state = kvoldapAccountState(out);
  std::string server = out.server_text.empty() ? std::string() : "\nserver: " + out.server_text;
  if (state != KvoldapAccountState::none)
    return kvoldapFail(message, KVO_AUTH_BAD_PASSWORD,
                       "LDAP CheckPassword:\n%s for user '%s'\nbinding DN '%s' gave ldaprc=%d (%s)%s",
                       kvoldapAccountStateText(state), userid, dn, out.ldaprc,
                       ldap_err2string(out.ldaprc), server.c_str());
  if (out.ldaprc == LDAP_INVALID_DN_SYNTAX) return KVO_AUTH_BAD_USERID;
  if (out.ldaprc == LDAP_INVALID_CREDENTIALS) {
    if (server.empty()) return KVO_AUTH_BAD_PASSWORD;
    return kvoldapFail(message, KVO_AUTH_BAD_PASSWORD,
                       "LDAP CheckPassword:\nbinding DN '%s' for user '%s' gave ldaprc=%d (%s)%s", dn,
                       userid, out.ldaprc, ldap_err2string(out.ldaprc), server.c_str());
  }
  return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                     "LDAP CheckPassword:\nunexpected LDAP error binding DN '%s'\nldaprc=%d (%s)%s%s%s", dn,
                     out.ldaprc, ldap_err2string(out.ldaprc), server.c_str(),
                     kvoldapBindHint(out.ldaprc).c_str(), kvoldapTriedLine(ld, out.ldaprc).c_str());
}

// Errors of the library's own (no answer, connection lost) are unexpected;
// a code of the server's is its refusal, a policy's among them.
int change_failed(const KvoldapChangeOutcome &change, const char *dn, const char *userid, char **message) {
  std::string server = change.server_text.empty() ? std::string() : "\nserver: " + change.server_text;
  if (change.ldaprc > 0 && change.ldaprc < LDAP_OTHER)
    return kvoldapFail(message, KVO_AUTH_PWD_CHANGE_UNSUPPORTED,
                       "LDAP CheckPassword:\npassword change for user '%s' refused by the server\n"
                       "DN '%s' gave ldaprc=%d (%s)%s",
                       userid, dn, change.ldaprc, ldap_err2string(change.ldaprc), server.c_str());
  return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                     "LDAP CheckPassword:\nunexpected LDAP error changing the password of DN '%s'\n"
                     "ldaprc=%d (%s)%s",
                     dn, change.ldaprc, ldap_err2string(change.ldaprc), server.c_str());
}

// On the session bound with the old password. A must-change state counts
// as a right old password: the change is the way out of it. The new
// password is then checked by a bind of its own.
int change_password(LDAP *ld, const char *dn, const char *old_password, const char *new_password,
                    const char *userid, const KvoldapBindOutcome &bound, char **message) {
  KvoldapAccountState state = kvoldapAccountState(bound);
  if (bound.ldaprc != LDAP_SUCCESS ||
      (state != KvoldapAccountState::none && state != KvoldapAccountState::must_change))
    return bind_failed(bound, ld, dn, userid, message);
  KvoldapChangeOutcome change;
  if (kvoldapModifyPassword(ld, dn, old_password, new_password, change) != LDAP_SUCCESS)
    return change_failed(change, dn, userid, message);
  KvoldapBindOutcome out;
  kvoldapPolicyBind(ld, dn, new_password, out);
  if (out.ldaprc != LDAP_SUCCESS || kvoldapAccountState(out) != KvoldapAccountState::none) {
    std::string server = out.server_text.empty() ? std::string() : "\nserver: " + out.server_text;
    return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                       "LDAP CheckPassword:\npassword of user '%s' changed, but binding DN '%s' with "
                       "the new one gave ldaprc=%d (%s)%s",
                       userid, dn, out.ldaprc, ldap_err2string(out.ldaprc), server.c_str());
  }
  std::string warning = kvoldapPolicyWarning(out);
  if (!warning.empty())
    kvoldapFail(message, KVO_AUTH_OK, "LDAP CheckPassword:\n%s for user '%s'", warning.c_str(), userid);
  return KVO_AUTH_OK;
}

// Binds a second session as the user's entry, and with a new password
// changes it there. A warning of the server's (expiry near, grace logins)
// comes back as the message of a success.
int bind_as_user(const char *dn, const char *password, const char *new_password, const char *userid,
                 size_t first_host, char **message) {
  KvoldapSession user;
  int rc = InitLDAP(user, false, message, &first_host);
  if (rc != KVO_AUTH_OK) return rc;
  KvoldapBindOutcome out;
  kvoldapPolicyBind(user.get(), dn, password, out);
  if (follows_entry_referrals(kvoldapGlobalConfig()) && bare_refusal(out))
    bind_where_the_entry_is(user, dn, password, out);
  if (new_password != nullptr) return change_password(user.get(), dn, password, new_password, userid, out, message);
  // A must-change state comes with a successful bind: the session may
  // only change the password, so the check fails.
  if (out.ldaprc != LDAP_SUCCESS || kvoldapAccountState(out) != KvoldapAccountState::none)
    return bind_failed(out, user.get(), dn, userid, message);
  std::string warning = kvoldapPolicyWarning(out);
  if (!warning.empty())
    kvoldapFail(message, KVO_AUTH_OK, "LDAP CheckPassword:\n%s for user '%s'", warning.c_str(), userid);
  return KVO_AUTH_OK;
}

// An empty password is never sent as a bind (servers take that for an
// anonymous bind); whether it passes is the host's choice by its flags.
bool empty_password_accepted(uint32_t flags) {
  if (!has_flag(flags, kKvoldapCheckEmptyPasswordAllowed)) return false;
  return has_flag(flags, kKvoldapCheckEmptyWithToken) || !has_flag(flags, kKvoldapCheckWantToken);
}

// Moves the search session into a token for the host. Without memory for
// the record the check still succeeds, without a token.
void hand_out_token(KvoldapSession &search, const char *dn, const char *authid, void **token) {
  auto *record = static_cast<kvoldapToken *>(std::calloc(1, sizeof(kvoldapToken)));
  if (record == nullptr) return;
  std::memcpy(record->eyecatcher, KVO_AUTH_TOKEN_EYECATCHER, sizeof KVO_AUTH_TOKEN_EYECATCHER);
  record->session = search.release();
  std::memcpy(record->user_dn, dn, std::strlen(dn) + 1);
  size_t length = std::strlen(authid);
  if (length > 0) {
    std::memcpy(record->authid, authid, length + 1);
    record->authid_len = static_cast<uint32_t>(length);
  }
  *token = record;
}

int check_password(const Request &req, char **message) {
  Texts texts;
  int rc = check_arguments(req, texts, message);
  if (rc != KVO_AUTH_OK) return rc;
  if (!kvoldapConfigReady())
    return kvoldapFail(message, KVO_AUTH_CONFIG_ERROR,
                       "LDAP CheckPassword: the plug-in's configuration was not read "
                       "successfully");
  std::string userid = shown_userid(texts.userid, kMaxUserId);
  if (texts.change) {
    rc = refuse_plain_change(kvoldapGlobalConfig(), userid.c_str(), message);
    if (rc != KVO_AUTH_OK) return rc;
    if (texts.password[0] == '\0')
      return kvoldapFail(message, KVO_AUTH_BAD_PASSWORD,
                         "LDAP CheckPassword:\nthe old password is needed to change the password "
                         "of user '%s'",
                         userid.c_str());
  }
  bool want_authid = has_flag(req.flags, kKvoldapCheckWantToken);
  KvoldapSession search;
  // The user's bind goes to the host that answered the search identity.
  size_t first_host = 0;
  rc = InitLDAP(search, true, message, &first_host);
  if (rc != KVO_AUTH_OK) return rc;
  char dn[kKvoldapDnSize] = {};
  char authid[kKvoldapAuthIdSize] = {};
  rc = kvoldapGetUserDN(search.get(), texts.userid, dn, want_authid ? authid : nullptr, message);
  if (rc != KVO_AUTH_OK) return rc;
  if (texts.password[0] != '\0') {
    rc = bind_as_user(dn, texts.password, texts.change ? texts.new_password : nullptr, userid.c_str(),
                      first_host, message);
    if (rc != KVO_AUTH_OK) return rc;
  } else if (!empty_password_accepted(req.flags)) {
    return KVO_AUTH_BAD_PASSWORD;
  }
  if (req.token != nullptr && want_authid) hand_out_token(search, dn, authid, req.token);
  return KVO_AUTH_OK;
}

}  // namespace

extern "C" int32_t kvoldapCheckPassword(const char *userid, int32_t userid_len, int32_t,
                                        const char *, int32_t, const char *password,
                                        int32_t password_len, const char *new_password,
                                        int32_t new_password_len, const char *, int32_t,
                                        uint32_t check_flags, void **token,
                                        char **error_message, int32_t *error_message_len) {
  kvoldapClearMessage(error_message, error_message_len);
  // A host that reads the token after a failure must find none.
  if (token != nullptr) *token = nullptr;
  Request req{userid,       userid_len,       password,    password_len,
              new_password, new_password_len, check_flags, token};
  char *message = nullptr;
  int rc;
  try {
    rc = check_password(req, &message);
  } catch (const std::bad_alloc &) {
    rc = kvoldapFail(&message, KVO_AUTH_NO_MEMORY, "LDAP CheckPassword: out of memory");
  }
  // Without DEBUG the password check logs nothing but the server's
  // warnings, which a success carries as its message.
  int32_t level = kvoldapGlobalConfig().debug == 1 ? KVO_AUTH_LOG_DIAGNOSTIC : 0;
  if (rc == KVO_AUTH_OK && message != nullptr) level = KVO_AUTH_LOG_ERROR;
  kvoldapDeliverMessage(message, level, error_message, error_message_len);
  return rc;
}
