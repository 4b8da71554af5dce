// The plug-in's directory sessions.
#include "plugin/session.h"

#include <string_view>
#include <vector>

#include "didizuvo/kvo_auth_plugin.h"
#include "plugin/account_state.h"
#include "plugin/messages.h"
#include "plugin/state.h"
#include "plugin/timeout.h"

void KvoldapUnbind::operator()(LDAP *ld) const { ldap_unbind_s(ld); }

namespace {

// A host that drops connection attempts is given up after the network wait.
int set_connect_timeout(LDAP *ld, char **message) {
  const struct timeval *wait = kvoldapNetworkTimeout();
  if (wait == nullptr) return KVO_AUTH_OK;
  int rc = ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, wait);
  if (rc == LDAP_SUCCESS) return KVO_AUTH_OK;
  return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                     "InitLDAP: failed setting connect timeout opt to %ld\nrc=%d (%s)",
                     static_cast<long>(wait->tv_sec), rc, ldap_err2string(rc));
}

int open_plain(KvoldapSession &session, const kvoldapConfig &config, const char *hosts, char **message) {
  session.reset(ldap_init(hosts, LDAP_PORT));
  if (session) return set_connect_timeout(session.get(), message);
  int rc = ldap_get_lderrno(nullptr, nullptr, nullptr);
  return kvoldapFail(message, KVO_AUTH_SERVER_UNREACHABLE,
                     "ldap_init failed,  rc=%d (%s)\nhost list: %s", rc, ldap_err2string(rc),
                     config.ldap_host);
}

// Protocol list texts of SECURITY_PROTOCOL: 1 ALL, 2 TLSV12.
const char *protocol_list(int32_t choice) { return choice == 2 ? "TLS12" : "SSLV3,TLS10,TLS11,TLS12"; }

int set_security_protocol(LDAP *ld, const kvoldapConfig &config, char **message) {
  // Not given: the library's default list stays.
  if (config.security_protocol != 1 && config.security_protocol != 2) return KVO_AUTH_OK;
  const char *list = protocol_list(config.security_protocol);
  int rc = ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, list);
  if (rc == LDAP_SUCCESS) return KVO_AUTH_OK;
  return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                     "InitLDAP: failed setting security_protocol opt to %s\nrc=%d (%s)", list, rc,
                     ldap_err2string(rc));
}

// Every connection of an SSL session is secured before anything is sent,
// and without a session nothing is opened at all: SSL never falls back to
// plain LDAP.
int open_ssl(KvoldapSession &session, const kvoldapConfig &config, const char *hosts, char **message) {
  int rc = kvoldapPrepareSSL(config, message);
  if (rc != KVO_AUTH_OK) return rc;
  session.reset(ldap_ssl_init(hosts, LDAPS_PORT, nullptr));
  if (!session) {
    rc = ldap_get_lderrno(nullptr, nullptr, nullptr);
    return kvoldapFail(message, KVO_AUTH_SERVER_UNREACHABLE,
                       "ldap_ssl_init failed,  rc=%d (%s)\nhost list: %s", rc, ldap_err2string(rc),
                       config.ldap_host);
  }
  rc = set_connect_timeout(session.get(), message);
  if (rc != KVO_AUTH_OK) return rc;
  return set_security_protocol(session.get(), config, message);
}

// A referred server would be reached on a plain connection that nothing
// upgrades, and the rebind would send the search password on it.
int set_referrals(LDAP *ld, const kvoldapConfig &config, char **message) {
  int follow = config.follow_referrals == 1 && config.start_tls != 1 ? 1 : 0;
  int rc = ldap_set_option(ld, LDAP_OPT_REFERRALS, follow ? LDAP_OPT_ON : LDAP_OPT_OFF);
  if (rc == LDAP_SUCCESS) return KVO_AUTH_OK;
  return kvoldapFail(message, KVO_AUTH_UNEXPECTED_ERROR,
                     "InitLDAP: failed setting referral opt to %d\nrc=%d (%s)", follow, rc,
                     ldap_err2string(rc));
}

// A text option the library hands out malloc'd; "unknown" without one.
std::string text_option(LDAP *ld, int option) {
  char *text = nullptr;
  if (ldap_get_option(ld, option, &text) != LDAP_SUCCESS || text == nullptr) return "unknown";
  std::string out(text);
  ldap_memfree(text);
  return out;
}

// With DEBUG, once the first connection is up: what the handshake chose.
void log_negotiated(LDAP *ld, const kvoldapConfig &config) {
  if ((config.enable_ssl != 1 && config.start_tls != 1) || config.debug != 1) return;
  kvoldapLogf(KVO_AUTH_LOG_DIAGNOSTIC, "InitLDAP: SSL session: protocol %s, cipher %s",
              text_option(ld, LDAP_OPT_SSL_NEGOTIATED_PROTOCOL).c_str(),
              text_option(ld, LDAP_OPT_SSL_NEGOTIATED_CIPHER).c_str());
}

// START_TLS: the plain session is made secure before anything else is
// sent, or the callback fails; it never goes on in the clear. The wait for
// the server's answer is the plug-in's operation wait (the session's time
// limit is lent for it and given back).
int start_tls(LDAP *ld, const kvoldapConfig &config, char **message) {
  int rc = kvoldapPrepareSSL(config, message);
  if (rc != KVO_AUTH_OK) return rc;
  int limit = 0;
  const struct timeval *wait = kvoldapOperationTimeout();
  bool lend = wait != nullptr && ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &limit) == LDAP_SUCCESS;
  if (lend) {
    int seconds = wait->tv_sec > 0 ? static_cast<int>(wait->tv_sec) : 1;
    ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &seconds);
  }
  rc = ldap_start_tls_s_np(ld, nullptr);
  if (lend) ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &limit);
  if (rc == LDAP_SUCCESS) {
    if (config.search_identity != 1) log_negotiated(ld, config);
    return KVO_AUTH_OK;
  }
  char *text = nullptr;
  ldap_get_lderrno(ld, nullptr, &text);
  std::string detail = text != nullptr && text[0] != '\0' ? std::string("\nadditional info: ") + text : std::string();
  ldap_memfree(text);
  const char *what = rc > LDAP_SUCCESS && rc <= LDAP_OTHER ? "refused by the server" : "failed";
  return kvoldapFail(message, KVO_AUTH_SERVER_UNREACHABLE, "InitLDAP: StartTLS %s rc=%d (%s)%s%s", what, rc,
                     ldap_err2string(rc), detail.c_str(), kvoldapTriedLine(ld, rc).c_str());
}

// The host list's entries, as blanks separate them.
std::vector<std::string> host_entries(const char *list) {
  std::vector<std::string> entries;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \t", start);
    entries.emplace_back(rest.substr(start, end - start));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return entries;
}

std::string joined(const std::vector<std::string> &entries, size_t first) {
  std::string list;
  for (size_t i = first; i < entries.size(); ++i) list += (list.empty() ? "" : " ") + entries[i];
  return list;
}

int open_session(KvoldapSession &session, const kvoldapConfig &config, const std::string &hosts,
                 char **message) {
  int rc = config.enable_ssl == 1 ? open_ssl(session, config, hosts.c_str(), message)
                                  : open_plain(session, config, hosts.c_str(), message);
  if (rc != KVO_AUTH_OK) return rc;
  rc = set_referrals(session.get(), config, message);
  if (rc != KVO_AUTH_OK) return rc;
  if (config.enable_ssl != 1 && config.start_tls == 1) return start_tls(session.get(), config, message);
  return KVO_AUTH_OK;
}

// What one session's walk tried, for the line of a failure that moves on
// to the next host.
std::string attempts_of(LDAP *ld, int rc) {
  char *text = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_CONNECT_ATTEMPTS, &text) != LDAP_SUCCESS || text == nullptr) return {};
  std::string tried(text);
  ldap_memfree(text);
  static constexpr std::string_view kConnected = "(connected)";
  const struct timeval *wait = kvoldapOperationTimeout();
  if (rc == LDAP_TIMEOUT && wait != nullptr && tried.ends_with(kConnected))
    tried.replace(tried.size() - kConnected.size(), kConnected.size(),
                  "(connected, no answer to the bind within " + std::to_string(wait->tv_sec) + " s)");
  return tried;
}

// A host not reached, or one that took the connection and left the bind
// unanswered, is given up for the next entry of the list.
bool try_next_host(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT; }

int bind_failed(LDAP *ld, const kvoldapConfig &config, int rc, const std::string &tried, char **message) {
  std::string line = try_next_host(rc) && !tried.empty() ? "\ntried " + tried : std::string();
  return kvoldapFail(message, KVO_AUTH_SERVER_UNREACHABLE,
                     "InitLDAP: bind failed rc=%d (%s)\nSearchDN='%s'%s%s", rc, ldap_err2string(rc),
                     config.search_dn, line.c_str(), kvoldapSearchBindHint(ld, rc).c_str());
}

// Binds the search identity on the first entry, from *first on, that
// answers; *first then names it, so that the callback's other sessions
// start there too.
int open_bound(KvoldapSession &session, const kvoldapConfig &config, size_t *first, char **message) {
  std::vector<std::string> entries = host_entries(config.ldap_host);
  if (entries.empty()) entries.emplace_back(config.ldap_host);
  std::string tried;
  int rc = LDAP_SERVER_DOWN;
  for (size_t i = *first; i < entries.size(); ++i) {
    int status = open_session(session, config, entries[i], message);
    if (status != KVO_AUTH_OK) return status;
    rc = kvoldapSimpleBind(session.get(), config.search_dn, config.search_pw);
    if (rc == LDAP_SUCCESS) {
      *first = i;
      log_negotiated(session.get(), config);
      ldap_set_rebind_proc(session.get(), kvoldapRebindProc);
      return KVO_AUTH_OK;
    }
    if (!try_next_host(rc)) break;
    std::string attempts = attempts_of(session.get(), rc);
    if (!attempts.empty()) tried += (tried.empty() ? "" : ", ") + attempts;
  }
  return bind_failed(session.get(), config, rc, tried, message);
}

}  // namespace

int InitLDAP(KvoldapSession &session, bool bind, char **message, size_t *first_host) {
  const kvoldapConfig &config = kvoldapGlobalConfig();
  size_t start = 0;
  size_t *first = first_host != nullptr ? first_host : &start;
  // Without a search identity the searches run anonymously.
  if (bind && config.search_identity == 1) return open_bound(session, config, first, message);
  std::vector<std::string> entries = host_entries(config.ldap_host);
  std::string hosts = *first > 0 && *first < entries.size() ? joined(entries, *first) : std::string(config.ldap_host);
  return open_session(session, config, hosts, message);
}

std::string kvoldapTriedLine(LDAP *ld, int rc) {
  if (ld == nullptr || (rc != LDAP_SERVER_DOWN && rc != LDAP_CONNECT_ERROR)) return {};
  char *tried = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_CONNECT_ATTEMPTS, &tried) != LDAP_SUCCESS || tried == nullptr) return {};
  std::string line = *tried != '\0' ? std::string("\ntried ") + tried : std::string();
  ldap_memfree(tried);
  return line;
}

extern "C" int kvoldapRebindProc(LDAP *, char **dn, char **password, int *method, int freeit) {
  // What it hands out belongs to the configuration: nothing to free.
  if (freeit != 0) return LDAP_SUCCESS;
  const kvoldapConfig &config = kvoldapGlobalConfig();
  if (method != nullptr) *method = LDAP_AUTH_SIMPLE;
  bool identity = config.search_identity == 1;
  if (dn != nullptr) *dn = identity ? const_cast<char *>(config.search_dn) : nullptr;
  if (password != nullptr) *password = identity ? const_cast<char *>(config.search_pw) : nullptr;
  return LDAP_SUCCESS;
}
