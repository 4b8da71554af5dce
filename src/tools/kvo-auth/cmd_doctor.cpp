// kvo-auth doctor [--user ID] [FILE]: checks a set-up one step at a time,
// one line per step with its result, the time it took and, on failure,
// what to do. Stops at the first failure that stops the rest.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "didizuvo/ldap_url.h"
#include "platform/env.h"
#include "plugin/ldap_holders.h"
#include "plugin/lookup.h"
#include "plugin/session.h"
#include "plugin/state.h"
#include "plugin/timeout.h"

namespace kvo_auth {
namespace {

using Clock = std::chrono::steady_clock;

// Walks through a set-up in the order in which one part depends on another: configuration, hosts,
// bind, base entry, AuthID attribute and, on request, one user. Each step prints its line through
// a Step object and gives its result as a plug-in style code, which run_doctor turns into the exit
// status. A failing host does not end the run as long as another one passes; a failure in a later
// step does. The steps share the plug-in's global configuration record, which must be filled first
// and is wiped at the end.
constexpr const char *kHelp =
    "Usage: kvo-auth doctor [--user ID] [FILE]\n"
    "\n"
    "Checks the set-up one step at a time and prints a line per step: pass or\n"
    "FAIL, the time it took and, on failure, what to do. The steps: the\n"
    "configuration file (FILE, else found as the plug-in finds it), each host of\n"
    "LDAP_HOST (name resolution, TCP connect, and with ENABLE_SSL the SSL\n"
    "handshake), the search identity's bind, USER_BASEDN, AUTHID_ATTRIBUTE and,\n"
    "with --user, the lookup of that user. No password is asked for or shown;\n"
    "SEARCH_PW is read from the file only.\n"
    "\n"
    "Exit status: 0 when every step passed; else the code of the first failure\n"
    "that stops the rest (25 or 19 configuration, 16 no host or the bind, 1 the\n"
    "base DN, 2 the AuthID attribute or the user's entry).\n";

struct Options {
  const char *file = nullptr;
  std::string user;
  bool help = false;
};

int parse(int argc, char **argv, Options *o) {
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      o->help = true;
    } else if (std::strcmp(arg, "--user") == 0) {
      // An empty ID is refused because run_steps takes an empty user to mean that no lookup is
      // wanted.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage_error("doctor", "--user needs an ID");
      o->user = argv[++i];
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return usage_error("doctor", "unknown option");
    } else if (o->file == nullptr) {
      o->file = arg;
    } else {
      return usage_error("doctor", "only one FILE may be given");
    }
  }
  return 0;
}

// One step: its name is shown before it runs, so that a wait shows.
class Step {
 public:
  // Starts the clock and prints a line without its end; a call to pass or fail completes it, so
  // each Step needs exactly one of them before the next is made.
  explicit Step(std::string name) : name_(std::move(name)), start_(Clock::now()) {
    std::printf("%s ... ", name_.c_str());
    // The line has no newline yet, so without the flush it could stay in the buffer until the step
    // is over.
    std::fflush(stdout);
  }
  void pass(const std::string &detail = "") {
    std::printf("pass (%.3f s)%s%s\n", seconds(), detail.empty() ? "" : ": ", detail.c_str());
  }
  void fail(const std::string &what, const std::string &hint) {
    std::printf("FAIL (%.3f s): %s\n", seconds(), indented(what).c_str());
    if (!hint.empty()) std::printf("  what to do: %s\n", hint.c_str());
  }

 private:
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  // Directory messages can span lines; four spaces after each newline keep the later ones visibly
  // under their step.
  static std::string indented(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
    return out;
  }
  std::string name_;
  Clock::time_point start_;
};

struct Host {
  std::string name;
  int port = 0;
  bool dns = false;  // an ldap:/// entry: its servers come from DNS
};

// An LDAP_HOST entry as the library reads it: host, host:port,
// [v6addr]:port, or an ldap:// or ldaps:// URL.
bool parse_host(const std::string &entry, bool ssl, Host *out) {
  // Used for entries that are not URLs; for a URL the port comes from the URL parser.
  int default_port = ssl ? LDAPS_PORT : LDAP_PORT;
  if (entry.find("://") != std::string::npos) {
    LDAPURLDesc *url = nullptr;
    if (ldap_url_parse(entry.c_str(), &url) != 0) return false;
    out->dns = url->lud_host == nullptr || url->lud_host[0] == '\0';
    // The name is copied into a string, as the description that holds it is freed two lines below.
    out->name = out->dns ? std::string() : url->lud_host;
    out->port = url->lud_port;
    ldap_free_urldesc(url);
    return true;
  }
  std::string_view text(entry);
  size_t colon = std::string_view::npos;
  // front() needs text that is not empty, which holds because entries_of drops empty entries.
  if (text.front() == '[') {
    size_t close = text.find(']');
    // The closing bracket ends the address, so the colons inside it are not mistaken for the one
    // before a port.
    if (close == std::string_view::npos) return false;
    out->name = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size()) {
      // Only a port may follow the bracket: "[::1]:636" passes, "[::1]636" does not.
      if (text[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    // Without a colon rfind gives npos, and substr(0, npos) is then the whole entry. "ldap1:1389"
    // splits into "ldap1" and "1389".
    colon = text.rfind(':');
    out->name = std::string(text.substr(0, colon));
  }
  out->port = default_port;
  if (colon != std::string_view::npos) {
    std::string digits(text.substr(colon + 1));
    char *end = nullptr;
    long port = std::strtol(digits.c_str(), &end, 10);
    // Refuses "host:", "host:389x" and ports outside 1 to 65535, so the cast below cannot cut the
    // number.
    if (digits.empty() || *end != '\0' || port < 1 || port > 65535) return false;
    out->port = static_cast<int>(port);
  }
  // An entry such as ":389" or "[]" has a port or brackets but no host, and is refused.
  return !out->name.empty();
}

std::vector<std::string> entries_of(const char *list) {
  std::vector<std::string> out;
  std::string current;
  // The end of the string is handled inside the loop like a blank, so that the last entry is
  // stored too. A run of blanks finds current empty and adds nothing: "a  b" gives two entries.
  for (const char *p = list;; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\0') {
      if (!current.empty()) out.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return out;
}

struct AddrFree {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using Addresses = std::unique_ptr<addrinfo, AddrFree>;

// The wait in milliseconds, as poll takes it: 5 s gives 5000. No timeout gives -1, with which poll
// waits without limit.
long network_wait_ms() {
  const struct timeval *wait = kvoldapNetworkTimeout();
  return wait == nullptr ? -1 : wait->tv_sec * 1000;
}

// One TCP connect within the network wait; empty on success, else why not.
std::string connect_once(const addrinfo *a) {
  // Non-blocking, so that connect returns at once and poll can bound the wait; a blocking connect
  // would last as long as the system's own timeout.
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    // EINPROGRESS means that the connect is under way; other errors are final.
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
    } else {
      long wait = network_wait_ms();
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, wait < 0 ? -1 : static_cast<int>(wait));
      // A socket also turns writable when its connect has failed, so poll alone does not tell
      // success. SO_ERROR holds the outcome: 0 for connected, else the error number.
      int err = 0;
      socklen_t len = sizeof err;
      // poll returns 0 only when a limit ran out, so wait is not -1 here and the division gives
      // the seconds.
      if (ready == 0)
        why = "no answer within " + std::to_string(wait / 1000) + " s";
      else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        why = std::strerror(errno);
      else if (err != 0)
        why = std::strerror(err);
    }
  }
  close(fd);
  return why;
}

// Resolution and connect of one host; true when it can be reached.
bool check_host(const std::string &entry, const kvoldapConfig &config) {
  Host host;
  if (!parse_host(entry, config.enable_ssl == 1, &host)) {
    Step("host entry '" + entry + "'").fail("not a host, host:port, [address]:port or LDAP URL",
                                            "correct this entry of LDAP_HOST");
    return false;
  }
  if (host.dns) {
    // There is no name to resolve or connect to, so the entry counts as passed here and is tested
    // for real by a later connection.
    Step("host entry '" + entry + "'").pass("servers found through DNS when the plug-in connects");
    return true;
  }
  std::string where = host.name + ":" + std::to_string(host.port);
  // The zeroed hints leave the address family open, so IPv4 and IPv6 addresses are both returned.
  // The socket type keeps each address from being listed once per protocol type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  Addresses addresses;
  {
    Step resolve("resolve " + host.name);
    int rc = getaddrinfo(host.name.c_str(), std::to_string(host.port).c_str(), &hints, &found);
    // Takes ownership before rc is looked at, so each return below frees the list. After a failure
    // found is still null and nothing is freed.
    addresses.reset(found);
    if (rc != 0) {
      resolve.fail(gai_strerror(rc), "check the host name in LDAP_HOST and the DNS settings");
      return false;
    }
    resolve.pass();
  }
  Step tcp("connect to " + where);
  std::string why;
  // Tries the addresses in the order given and stops at the first that answers. When none does,
  // why holds the reason of the last one tried.
  for (const addrinfo *a = addresses.get(); a != nullptr; a = a->ai_next) {
    why = connect_once(a);
    if (why.empty()) {
      tcp.pass();
      return true;
    }
  }
  tcp.fail(why, "check that the server runs and listens on port " + std::to_string(host.port) +
                    ", the port in LDAP_HOST and the firewalls between");
  return false;
}

// A text option of a session's secure connection; "?" when there is none.
std::string session_text(LDAP *ld, int option) {
  char *text = nullptr;
  if (ldap_get_option(ld, option, &text) != LDAP_SUCCESS || text == nullptr) return "?";
  std::string out(text);
  // The library allocated the text, so it is released with the library's own function once it has
  // been copied.
  ldap_memfree(text);
  return out;
}

// With SSL: a session to this host alone, so that its handshake is seen.
bool check_handshake(const std::string &entry, const kvoldapConfig &config) {
  Step step("SSL handshake with " + entry);
  char *message = nullptr;
  int rc = kvoldapPrepareSSL(config, &message);
  KvoldapText held(message);
  if (rc != 0) {
    step.fail(message != nullptr ? message : "SSL set-up failed", "check SSL_KEYFILE and SSL_PW");
    return false;
  }
  // The port given here is the default for an entry that names none. A session for the whole
  // LDAP_HOST list could be answered by another host and hide a fault in this one.
  KvoldapSession session(ldap_ssl_init(entry.c_str(), LDAPS_PORT, nullptr));
  if (!session) {
    step.fail("no SSL session could be made", "check SSL_KEYFILE and SSL_PW");
    return false;
  }
  const struct timeval *wait = kvoldapNetworkTimeout();
  // Set before the bind, which is the call that needs the connection. Without a configured wait
  // the library's default stays.
  if (wait != nullptr) ldap_set_option(session.get(), LDAP_OPT_CONNECT_TIMEOUT, wait);
  // An anonymous bind is used only to get an exchange going over SSL. Just the two connection
  // errors count as failure: a server that refuses anonymous binds has still completed the
  // handshake to say so.
  int ldaprc = kvoldapSimpleBind(session.get(), "", "");
  if (ldaprc == LDAP_SERVER_DOWN || ldaprc == LDAP_CONNECT_ERROR) {
    step.fail(std::string("rc=") + std::to_string(ldaprc) + " (" + ldap_err2string(ldaprc) + ")" +
                  kvoldapTriedLine(session.get(), ldaprc),
              "the server's certificate must be issued by a CA in SSL_KEYFILE for the name in "
              "LDAP_HOST, and be valid now");
    return false;
  }
  // The certificate was verified, or the handshake would have failed.
  step.pass(session_text(session.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL) + ", " +
            session_text(session.get(), LDAP_OPT_SSL_NEGOTIATED_CIPHER) + ", certificate verified, subject CN '" +
            session_text(session.get(), LDAP_OPT_SSL_CERT_ELEMENT_610) + "', names '" +
            session_text(session.get(), LDAP_OPT_SSL_CERT_ELEMENT_673) + "'");
  return true;
}

// What the entry point does before its first SSL session: the toolkit's
// version, unless the user chose one, and the handshake within the network
// wait.
void prepare_ssl_environment() {
  // Set only when absent, so a version chosen by the user stays. It must be in place before the
  // toolkit is first used, hence the call ahead of the host loop.
  if (!dz::platform::env_get("ZEKIT_CLIENT_VERSION")) dz::platform::env_set("ZEKIT_CLIENT_VERSION", "8");
  kvoldapBoundHandshake();
}

// Picks the advice from the result code inside the message text, as InitLDAP's own return code
// does not carry the LDAP result. It depends on the "rc=N" form of that text; anything else gets
// the general advice.
std::string bind_hint(const std::string &message) {
  if (message.find("rc=49") != std::string::npos) return "check SEARCH_DN and SEARCH_PW";
  if (message.find("rc=85") != std::string::npos)
    return "the server takes connections but does not answer: check that it is healthy, or raise "
           "OPERATION_TIMEOUT";
  // The blank after the 8 keeps codes such as 81 from matching.
  if (message.find("rc=8 ") != std::string::npos) return "set ENABLE_SSL=true or use StartTLS";
  return "check LDAP_HOST, SEARCH_DN and SEARCH_PW";
}

std::string rc_text(int rc) { return "rc=" + std::to_string(rc) + " (" + ldap_err2string(rc) + ")"; }

int check_base(LDAP *ld, const kvoldapConfig &config) {
  Step step(std::string("USER_BASEDN '") + config.user_basedn + "'");
  // With an empty base there is no entry to read, so this is a pass without a search.
  if (config.user_basedn[0] == '\0') {
    step.pass("empty: the whole tree is searched");
    return 0;
  }
  // "1.1" is the LDAP way to ask for no attributes; only the existence of the entry matters here.
  char *attrs[] = {const_cast<char *>("1.1"), nullptr};
  LDAPMessage *raw = nullptr;
  int rc = kvoldapSearch(ld, config.user_basedn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &raw);
  KvoldapResult result(raw);
  // Success alone is not enough: a server may answer without an entry when the identity may not
  // see it. That case gets its own text below in place of a result code.
  if (rc == LDAP_SUCCESS && ldap_count_entries(ld, raw) == 1) {
    step.pass();
    return 0;
  }
  step.fail(rc == LDAP_SUCCESS ? "not visible to the search identity" : rc_text(rc),
            rc == LDAP_NO_SUCH_OBJECT ? "no such entry: correct USER_BASEDN"
                                      : "check USER_BASEDN and what the search identity may read");
  return -1;
}

// Looks for one entry of the user class that has the attribute, and passes if a value comes back.
// It shows that the attribute exists and can be read somewhere under the base, not that each user
// has it.
int check_authid(LDAP *ld, const kvoldapConfig &config) {
  Step step(std::string("AUTHID_ATTRIBUTE '") + config.authid_attribute + "' readable");
  // With the class person and the attribute uid this gives (&(objectClass=person)(uid=*)).
  std::string filter = std::string("(&(objectClass=") + config.user_objectclass + ")(" +
                       config.authid_attribute + "=*))";
  char *attrs[] = {const_cast<char *>(config.authid_attribute), nullptr};
  struct timeval wait{};
  const struct timeval *limit = kvoldapOperationTimeout();
  // Copied because the search call takes a pointer to a timeval it may change, while the
  // configured limit is const.
  if (limit != nullptr) wait = *limit;
  LDAPMessage *raw = nullptr;
  // The 1 asks for one entry at most, which spares the server from listing the whole tree.
  int rc = ldap_search_ext_s(ld, config.user_basedn, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                             nullptr, limit != nullptr ? &wait : nullptr, 1, &raw);
  KvoldapResult result(raw);
  // With two or more matches the server sends one entry and reports the size limit as exceeded, so
  // that code is as good as success here.
  LDAPMessage *entry = (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED) ? ldap_first_entry(ld, raw) : nullptr;
  KvoldapValues values(entry != nullptr ? ldap_get_values(ld, entry, config.authid_attribute) : nullptr);
  if (values && values.get()[0] != nullptr) {
    step.pass();
    return 0;
  }
  // The result code is shown only when the search itself failed. A search that ran but gave no
  // entry or no value is explained in words, since its code would read as success.
  step.fail(entry == nullptr && rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED
                ? rc_text(rc)
                : std::string("no ") + config.user_objectclass + " entry shows the attribute",
            "check AUTHID_ATTRIBUTE and USER_OBJECTCLASS, and that the search identity may read the "
            "attribute");
  return -2;
}

int check_user(LDAP *ld, const std::string &user) {
  Step step("user '" + user + "'");
  // Zeroed at the start, so both are valid empty strings until the lookup fills them.
  char dn[1025] = {};
  char authid[256] = {};
  char *message = nullptr;
  int rc = kvoldapGetUserDN(ld, user.c_str(), dn, authid, &message);
  KvoldapText held(message);
  if (rc == 0) {
    step.pass(std::string("1 entry, DN '") + dn + "', AuthID '" + authid + "'");
    return 0;
  }
  step.fail(message != nullptr ? message : "lookup failed",
            "check the user ID, USERID_ATTRIBUTE, USER_OBJECTCLASS and USER_BASEDN");
  // The lookup's own code is passed on, so the exit status matches what the plug-in would return
  // for this user.
  return rc;
}

// Runs the steps in order and returns 0 or the code of the failure that ended them. The inner
// blocks end a step's Step and message before the next step begins.
int run_steps(const Options &o) {
  // The plug-in's own record is filled, not a local one, because InitLDAP and kvoldapGetUserDN are
  // handed no configuration below.
  kvoldapConfig &config = kvoldapGlobalConfig();
  {
    Step step("configuration");
    char *message = nullptr;
    int rc = kvoldapReadConfig(&config, kKvoldapRequireUserId, &message);
    KvoldapText held(message);
    if (rc != 0) {
      step.fail(message != nullptr ? message : "not read", "correct the file; kvo-auth check-config shows it");
      return rc;
    }
    // Set only after a successful read, so a failed one does not leave the record marked as ready.
    kvoldapSetConfigReady(true);
    step.pass(located_config_path());
  }
  if (config.enable_ssl == 1) prepare_ssl_environment();
  bool reachable = false;
  // Goes on after a failure and after a success, so each entry gets its lines. One that passes is
  // enough to continue: with two hosts, one of them down, the bind is still tried.
  for (const std::string &entry : entries_of(config.ldap_host)) {
    if (!check_host(entry, config)) continue;
    if (config.enable_ssl == 1 && !check_handshake(entry, config)) continue;
    reachable = true;
  }
  // Also the result when LDAP_HOST holds no entry, as the loop then never runs.
  if (!reachable) return -16;
  // Declared outside the block of the bind step because the checks after it use the same session.
  KvoldapSession session;
  {
    Step step(config.search_identity == 1 ? std::string("bind as '") + config.search_dn + "'"
                                          : std::string("anonymous searches (no SEARCH_DN)"));
    char *message = nullptr;
    int rc = InitLDAP(session, true, &message);
    KvoldapText held(message);
    if (rc != 0) {
      // Kept as a string because both the failure line and the choice of the hint need it.
      std::string text = message != nullptr ? message : "failed";
      step.fail(text, bind_hint(text));
      return rc;
    }
    step.pass();
  }
  int rc = check_base(session.get(), config);
  // The base comes before the attribute: a wrong USER_BASEDN would make the next search fail too
  // and point to the wrong setting.
  if (rc != 0) return rc;
  rc = check_authid(session.get(), config);
  if (rc != 0) return rc;
  if (!o.user.empty()) return check_user(session.get(), o.user);
  return 0;
}

}  // namespace

int run_doctor(int argc, char **argv) {
  Options o;
  int status = parse(argc, argv, &o);
  if (status != 0) return status;
  if (o.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // Must come before run_steps, whose first step reads the file that the environment names.
  if (int rc = use_config_file("doctor", o.file); rc != 0) return rc;
  // The result is kept, not returned directly, so that the wipe below also happens after a failed
  // step. The session is local to run_steps and is gone by then.
  int rc = run_steps(o);
  // The record holds SEARCH_PW.
  explicit_bzero(&kvoldapGlobalConfig(), sizeof(kvoldapConfig));
  return exit_status(rc);
}

}  // namespace kvo_auth
