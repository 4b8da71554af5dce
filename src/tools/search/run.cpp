// One run of dz-search.
#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "entry.h"
#include "hosts.h"
#include "ldif.h"
#include "secret_input.h"

namespace dz_search {

namespace {

struct SessionCloser {
  void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

struct Outcome {
  int code = LDAP_SUCCESS;
  std::string matched;
  std::string text;
  std::vector<std::string> referrals;  // where a result that refers elsewhere points
};

const char *password_problem(kvo_auth::InputStatus s, const char *file_option) {
  switch (s) {
    case kvo_auth::InputStatus::no_input: return "the password file is empty";
    case kvo_auth::InputStatus::no_terminal:
      return file_option[1] == 'y' ? "no terminal to ask for the password on; use -y FILE"
                                   : "no terminal to ask for the key database password on; use -Y FILE";
    case kvo_auth::InputStatus::too_long: return "the password is longer than 1024 bytes";
    default: return "cannot read the password";
  }
}

// A secret from the terminal or from a file's first line.
struct SecretSource {
  PasswordSource kind;
  const std::string &file;
  const char *prompt;
  const char *file_option;  // "-y" or "-Y"
};

bool read_secret(const SecretSource &from, kvo_auth::Secret *secret, std::string *problem) {
  kvo_auth::InputStatus s;
  if (from.kind == PasswordSource::prompt) {
    s = kvo_auth::prompt_secret(from.prompt, secret);
  } else {
    int fd = open(from.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *problem = "cannot open the password file " + from.file;
      return false;
    }
    s = kvo_auth::read_secret_line(fd, secret);
    close(fd);
  }
  if (s != kvo_auth::InputStatus::ok) *problem = password_problem(s, from.file_option);
  return s == kvo_auth::InputStatus::ok;
}

bool read_password(const Options &o, kvo_auth::Secret *secret, std::string *problem) {
  return read_secret({o.password, o.password_file, "Enter LDAP Password: ", "-y"}, secret, problem);
}

// The calling thread's error on the session, with the server's texts.
Outcome session_error(LDAP *ld) {
  Outcome out;
  char *matched = nullptr, *text = nullptr;
  out.code = ldap_get_lderrno(ld, &matched, &text);
  if (matched != nullptr) out.matched = matched;
  if (text != nullptr) out.text = text;
  ldap_memfree(matched);
  ldap_memfree(text);
  return out;
}

void report(const char *what, const Outcome &o) {
  std::fprintf(stderr, "dz-search: %s: %s (%d)\n", what, ldap_err2string(o.code), o.code);
  // The server's texts may hold line ends or terminal controls.
  if (!o.matched.empty()) std::fprintf(stderr, "\tmatched DN: %s\n", printable(o.matched).c_str());
  if (!o.text.empty()) std::fprintf(stderr, "\tadditional info: %s\n", printable(o.text).c_str());
}

// Writes the responses as LDIF. A note about the output (an attribute that
// cannot be shown, an entry cut short) is a comment in it, or goes to
// standard error when comments are off.
class Printer {
 public:
  Printer(LDAP *ld, const Options &o) : ld_(ld), ldif_(stdout, o.wrap, o.ldif_level < 3) {
    if (o.ldif_level == 1) ldif_.version();
  }

  void entry(LDAPMessage *e) {
    std::string dn;
    if (!entry_dn(ld_, e, &dn)) {
      note("an entry without a readable DN was left out");
      return;
    }
    ldif_.dn(dn);
    bool whole = for_each_attribute(ld_, e, [&](std::string_view type, const struct berval *values) {
      size_t count = 0;
      while (values != nullptr && values[count].bv_val != nullptr) ++count;
      if (!valid_attribute_description(type)) {
        note("attribute type " + quoted(type) + " is not valid in LDIF: " + std::to_string(count) +
             (count == 1 ? " value" : " values") + " not shown");
        return;
      }
      if (count == 0) ldif_.attribute(type, "");  // types only
      for (size_t i = 0; i < count; ++i)
        ldif_.attribute(type, std::string_view(values[i].bv_val, values[i].bv_len));
    });
    if (!whole) note("the rest of this entry could not be decoded");
    ldif_.end_record();
    ++entries_;
  }

  void reference(LDAPMessage *r) {
    // LDIF has no record for a reference: it goes into comments, so that
    // the output stays readable by LDIF tools. Even without comments the
    // URLs are shown (they are results), as ldapsearch -LLL does.
    char **urls = nullptr;
    ldif_.comment("search reference");
    if (ldap_parse_reference(ld_, r, &urls, nullptr, 0) == LDAP_SUCCESS)
      for (int i = 0; urls != nullptr && urls[i] != nullptr; ++i) put_comment(std::string("ref: ") + urls[i]);
    ldap_value_free(urls);
    ldif_.end_record();
    ++references_;
  }

  void result(const Outcome &o) {
    std::fflush(stdout);
    ldif_.comment("result: " + std::to_string(o.code) + " " + ldap_err2string(o.code));
    if (!o.matched.empty()) ldif_.comment("matched DN: " + o.matched);
    if (!o.text.empty()) ldif_.comment("text: " + o.text);
    // Shown like a reference's URLs: they are where the results are.
    for (const std::string &url : o.referrals) put_comment("ref: " + url);
    ldif_.comment("numEntries: " + std::to_string(entries_));
    if (references_ > 0) ldif_.comment("numReferences: " + std::to_string(references_));
    std::fflush(stdout);
  }

 private:
  void note(const std::string &text) {
    if (ldif_.comments()) {
      ldif_.comment(text);
      return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "dz-search: %s\n", printable(text).c_str());
  }

  void put_comment(const std::string &text) {
    std::string line = "# " + printable(text) + "\n";
    std::fputs(line.c_str(), stdout);
  }

  LDAP *ld_;
  LdifWriter ldif_;
  int entries_ = 0;
  int references_ = 0;
};

// The search done's code and texts.
Outcome parse_done(LDAP *ld, LDAPMessage *done) {
  Outcome out;
  int code = 0;
  char *matched = nullptr, *text = nullptr;
  char **refs = nullptr;
  int rc = ldap_parse_result(ld, done, &code, &matched, &text, &refs, nullptr, 1);
  out.code = rc == LDAP_SUCCESS ? code : rc;
  if (matched != nullptr) out.matched = matched;
  if (text != nullptr) out.text = text;
  for (int i = 0; refs != nullptr && refs[i] != nullptr; ++i) out.referrals.emplace_back(refs[i]);
  ldap_memfree(matched);
  ldap_memfree(text);
  ldap_value_free(refs);
  return out;
}

// How long one wait for the server may take: -o nettimeout, and with a
// time limit that limit and a little more, since the server keeps to it;
// the shorter of the two. Empty when nothing bounds it.
std::optional<struct timeval> wait_bound(const Options &o) {
  long seconds = o.net_timeout;
  if (o.time_limit > 0) {
    long limit = static_cast<long>(o.time_limit) + 10;
    if (seconds == 0 || limit < seconds) seconds = limit;
  }
  if (seconds == 0) return std::nullopt;
  return timeval{seconds, 0};
}

// What ldap_result's time-out or failure means for the run.
Outcome no_answer(LDAP *ld, int type, const Options &o, const std::optional<struct timeval> &bound) {
  if (type != 0) {
    Outcome failed = session_error(ld);
    if (failed.code == LDAP_SUCCESS) failed.code = LDAP_SERVER_DOWN;
    return failed;
  }
  Outcome out;
  out.code = LDAP_TIMEOUT;
  out.text = "no answer from the server within " + std::to_string(bound->tv_sec) + " s";
  if (o.net_timeout > 0 && bound->tv_sec == o.net_timeout) out.text += " (-o nettimeout)";
  return out;
}

// Simple bind, bounded by -o nettimeout when given.
Outcome bind(LDAP *ld, const Options &o, const char *password) {
  if (o.net_timeout == 0) {
    if (ldap_simple_bind_s(ld, o.bind_dn.c_str(), password) == LDAP_SUCCESS) return Outcome();
    return session_error(ld);
  }
  int msgid = ldap_simple_bind(ld, o.bind_dn.c_str(), password);
  if (msgid < 0) return session_error(ld);
  std::optional<struct timeval> bound = timeval{o.net_timeout, 0};
  struct timeval left = *bound;
  LDAPMessage *res = nullptr;
  int type = ldap_result(ld, msgid, LDAP_MSG_ALL, &left, &res);
  if (type <= 0) return no_answer(ld, type, o, bound);
  return parse_done(ld, res);
}

// Sends the search and prints each response as it comes.
Outcome search(LDAP *ld, const Options &o, Printer *print) {
  std::vector<char *> attrs;
  for (const std::string &a : o.attrs) attrs.push_back(const_cast<char *>(a.c_str()));
  attrs.push_back(nullptr);
  int msgid = -1;
  int rc = ldap_search_ext(ld, o.base.c_str(), o.scope, o.filter.c_str(), o.attrs.empty() ? nullptr : attrs.data(),
                           o.attrs_only ? 1 : 0, nullptr, nullptr, nullptr, o.size_limit, &msgid);
  if (rc != LDAP_SUCCESS) return session_error(ld);
  std::optional<struct timeval> bound = wait_bound(o);
  for (;;) {
    LDAPMessage *msg = nullptr;
    struct timeval left = bound.value_or(timeval{0, 0});
    int type = ldap_result(ld, msgid, LDAP_MSG_ANY, bound ? &left : nullptr, &msg);
    if (type <= 0) return no_answer(ld, type, o, bound);
    if (type == LDAP_RES_SEARCH_RESULT) return parse_done(ld, msg);
    if (type == LDAP_RES_SEARCH_ENTRY) print->entry(msg);
    if (type == LDAP_RES_SEARCH_REFERENCE) print->reference(msg);
    ldap_msgfree(msg);
  }
}

const char *scope_name(int scope) {
  static const char *const kNames[] = {"base", "one", "sub"};
  return scope >= 0 && scope <= 2 ? kNames[scope] : "?";
}

// -v: what is about to be done, never the password.
void tell(const Options &o, const std::string &hosts, bool ssl) {
  std::fprintf(stderr, "dz-search: hosts: %s%s\n", printable(hosts).c_str(), ssl ? " (SSL)" : "");
  if (o.start_tls > 0)
    std::fprintf(stderr, "dz-search: StartTLS %s\n", o.start_tls > 1 ? "required (-ZZ)" : "tried (-Z)");
  if (ssl || o.start_tls > 0)
    std::fprintf(stderr, "dz-search: key database: %s, password from %s\n",
                 o.keydb.empty() ? "the library's default" : printable(o.keydb).c_str(),
                 o.keydb_password == PasswordSource::none     ? "its stash file"
                 : o.keydb_password == PasswordSource::prompt ? "the terminal"
                                                              : printable(o.keydb_password_file).c_str());
  if (o.bind) std::fprintf(stderr, "dz-search: bind DN: %s\n", printable(o.bind_dn).c_str());
  std::fprintf(stderr, "dz-search: base: %s, scope: %s\n", printable(o.base).c_str(), scope_name(o.scope));
  std::fprintf(stderr, "dz-search: filter: %s\n", printable(o.filter).c_str());
  std::string wanted;
  for (const std::string &a : o.attrs) wanted += " " + a;
  std::fprintf(stderr, "dz-search: requesting:%s\n",
               wanted.empty() ? " all user attributes" : printable(wanted).c_str());
  if (o.net_timeout > 0) std::fprintf(stderr, "dz-search: network time-out: %d s\n", o.net_timeout);
}

// -d: the trace mask for the whole process, set before the session exists
// so that its creation is traced too.
int set_trace_mask(const Options &o) {
  if (!o.trace) return LDAP_SUCCESS;
  int mask = static_cast<int>(o.trace_mask);
  int rc = ldap_set_option(nullptr, LDAP_OPT_DEBUG, &mask);
  if (rc != LDAP_SUCCESS) std::fprintf(stderr, "dz-search: cannot set the trace mask: %s (%d)\n", ldap_err2string(rc), rc);
  return rc;
}

void report_failure(const char *what, const Outcome &failed, const Options &o) {
  report(what, failed);
  bool unreachable = failed.code == LDAP_SERVER_DOWN || failed.code == LDAP_CONNECT_ERROR;
  if (unreachable && o.net_timeout > 0)
    std::fprintf(stderr, "dz-search: each connection attempt was given %d s (-o nettimeout)\n", o.net_timeout);
}

int set_session_options(LDAP *ld, const Options &o) {
  if (ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &o.size_limit) != LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &o.time_limit) != LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, o.chase ? LDAP_OPT_ON : LDAP_OPT_OFF) != LDAP_SUCCESS) {
    report("setting the limits", session_error(ld));
    return LDAP_PARAM_ERROR;
  }
  if (o.net_timeout > 0) {
    struct timeval connect_limit = {o.net_timeout, 0};
    if (ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &connect_limit) != LDAP_SUCCESS) {
      report("setting the connect time-out", session_error(ld));
      return LDAP_PARAM_ERROR;
    }
  }
  return LDAP_SUCCESS;
}

// The process's SSL environment: the key database and its password, or
// the stash file beside it when no password source was given.
int init_ssl(const Options &o) {
  kvo_auth::Secret secret;
  std::string problem;
  if (o.keydb_password != PasswordSource::none &&
      !read_secret({o.keydb_password, o.keydb_password_file, "Enter key database password: ", "-Y"},
                   &secret, &problem)) {
    std::fprintf(stderr, "dz-search: %s\n", problem.c_str());
    return LDAP_PARAM_ERROR;
  }
  // The library reads an empty password as "use the stash file".
  if (o.keydb_password != PasswordSource::none && secret.length() == 0) {
    std::fprintf(stderr, "dz-search: the key database password is empty\n");
    return LDAP_PARAM_ERROR;
  }
  const char *password = secret.length() > 0 ? secret.data() : nullptr;
  int reason = 0;
  int rc = ldap_ssl_client_init(o.keydb.empty() ? nullptr : o.keydb.c_str(), password, 0, &reason);
  if (rc == LDAP_SUCCESS || rc == LDAP_SSL_ALREADY_INITIALIZED) return LDAP_SUCCESS;
  std::fprintf(stderr, "dz-search: SSL set-up failed: %s (%d), toolkit reason %d\n", ldap_err2string(rc), rc,
               reason);
  if (o.keydb.empty())
    std::fprintf(stderr, "dz-search: no -K given: the library's default key database was used\n");
  return rc;
}

// One session option that the library hands out as a malloc'd text;
// empty without one.
std::string text_option(LDAP *ld, int option) {
  char *text = nullptr;
  if (ldap_get_option(ld, option, &text) != LDAP_SUCCESS || text == nullptr) return {};
  std::string out = printable(text);
  ldap_memfree(text);
  return out;
}

// -v over SSL, once a secure connection exists: what the handshake settled on.
void tell_negotiated(LDAP *ld, const Options &o, bool ssl) {
  if (!o.verbose || !ssl) return;
  std::string protocol = text_option(ld, LDAP_OPT_SSL_NEGOTIATED_PROTOCOL);
  if (protocol.empty()) return;
  std::string cipher = text_option(ld, LDAP_OPT_SSL_NEGOTIATED_CIPHER);
  std::fprintf(stderr, "dz-search: SSL: protocol %s, cipher %s\n", protocol.c_str(),
               cipher.empty() ? "?" : cipher.c_str());
}

bool uses_ssl_options(const Options &o) {
  return !o.keydb.empty() || o.keydb_password != PasswordSource::none;
}

// -Z / -ZZ on the plain session, before anything else is sent. Only a
// server that refuses the operation lets -Z go on in the clear; any other
// failure (the handshake, the connection) ends the run.
int start_tls(LDAP *ld, const Options &o) {
  int rc = ldap_start_tls_s_np(ld, nullptr);
  if (rc == LDAP_SUCCESS) {
    tell_negotiated(ld, o, true);
    return LDAP_SUCCESS;
  }
  Outcome failed = session_error(ld);
  if (failed.code == LDAP_SUCCESS) failed.code = rc;
  bool refused = rc > LDAP_SUCCESS && rc <= LDAP_OTHER;
  if (refused && o.start_tls == 1) {
    report("StartTLS refused by the server, going on without TLS", failed);
    return LDAP_SUCCESS;
  }
  report_failure("StartTLS", failed, o);
  return rc;
}

}  // namespace

int run(const Options &o) {
  std::string hosts, problem;
  bool ssl = false;
  int rc = host_list(o.hosts, &hosts, &problem, &ssl);
  if (rc != LDAP_SUCCESS) {
    std::fprintf(stderr, "dz-search: %s\n", problem.c_str());
    return rc;
  }
  if (ssl && o.start_tls > 0) {
    std::fprintf(stderr, "dz-search: -Z is for ldap:// servers: ldaps:// is secure from the start\n");
    return LDAP_PARAM_ERROR;
  }
  if (!ssl && o.start_tls == 0 && uses_ssl_options(o)) {
    std::fprintf(stderr, "dz-search: -K, -Y and -J are for SSL: give -H ldaps://host:port, or -Z\n");
    return LDAP_PARAM_ERROR;
  }
  if (o.verbose) tell(o, hosts, ssl);
  if ((rc = set_trace_mask(o)) != LDAP_SUCCESS) return rc;
  if ((ssl || o.start_tls > 0) && (rc = init_ssl(o)) != LDAP_SUCCESS) return rc;
  Session ld(ssl ? ldap_ssl_init(hosts.c_str(), LDAPS_PORT, nullptr) : ldap_init(hosts.c_str(), 0));
  if (!ld) {
    std::fprintf(stderr, "dz-search: cannot make a session for '%s'\n", hosts.c_str());
    return LDAP_PARAM_ERROR;
  }
  if ((rc = set_session_options(ld.get(), o)) != LDAP_SUCCESS) return rc;
  if (o.start_tls > 0 && (rc = start_tls(ld.get(), o)) != LDAP_SUCCESS) return rc;
  Printer print(ld.get(), o);
  if (o.bind) {
    kvo_auth::Secret secret;
    if (!read_password(o, &secret, &problem)) {
      std::fprintf(stderr, "dz-search: %s\n", problem.c_str());
      return LDAP_PARAM_ERROR;
    }
    Outcome bound = bind(ld.get(), o, secret.data());
    if (bound.code == LDAP_SUCCESS) tell_negotiated(ld.get(), o, ssl);
    if (bound.code != LDAP_SUCCESS) {
      report_failure("bind", bound, o);
      print.result(bound);
      return bound.code;
    }
  }
  Outcome done = search(ld.get(), o, &print);
  if (!o.bind) tell_negotiated(ld.get(), o, ssl);
  if (done.code != LDAP_SUCCESS) report_failure("search", done, o);
  print.result(done);
  return done.code;
}

}  // namespace dz_search
