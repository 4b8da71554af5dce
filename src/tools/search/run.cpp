#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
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
};

const char *password_problem(kvo_auth::InputStatus s) {
  switch (s) {
    case kvo_auth::InputStatus::no_input: return "the password file is empty";
    case kvo_auth::InputStatus::no_terminal: return "no terminal to ask for the password on; use -y FILE";
    case kvo_auth::InputStatus::too_long: return "the password is longer than 1024 bytes";
    default: return "cannot read the password";
  }
}

bool read_password(const Options &o, kvo_auth::Secret *secret, std::string *problem) {
  kvo_auth::InputStatus s;
  if (o.password == PasswordSource::prompt) {
    s = kvo_auth::prompt_secret("Enter LDAP Password: ", secret);
  } else {
    int fd = open(o.password_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *problem = "cannot open the password file " + o.password_file;
      return false;
    }
    s = kvo_auth::read_secret_line(fd, secret);
    close(fd);
  }
  if (s != kvo_auth::InputStatus::ok) *problem = password_problem(s);
  return s == kvo_auth::InputStatus::ok;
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

class Printer {
 public:
  Printer(LDAP *ld, const Options &o) : ld_(ld), ldif_(stdout, o.wrap) {}

  void entry(LDAPMessage *e) {
    char *dn = ldap_get_dn(ld_, e);
    ldif_.attribute("dn", dn != nullptr ? dn : "");
    ldap_memfree(dn);
    bool whole = for_each_attribute(e, [&](const char *type, struct berval **values) {
      if (values == nullptr || values[0] == nullptr) {
        ldif_.attribute(type, "");  // types only
        return;
      }
      for (int i = 0; values[i] != nullptr; ++i)
        ldif_.attribute(type, std::string_view(values[i]->bv_val, values[i]->bv_len));
    });
    if (!whole) ldif_.comment("the rest of this entry could not be decoded");
    ldif_.end_record();
    ++entries_;
  }

  void reference(LDAPMessage *r) {
    // LDIF has no record for a reference: it goes into comments, so that
    // the output stays readable by LDIF tools.
    char **urls = nullptr;
    ldif_.comment("search reference");
    if (ldap_parse_reference(ld_, r, &urls, nullptr, 0) == LDAP_SUCCESS)
      for (int i = 0; urls != nullptr && urls[i] != nullptr; ++i) ldif_.comment(std::string("ref: ") + urls[i]);
    ldap_value_free(urls);
    ldif_.end_record();
    ++references_;
  }

  void result(const Outcome &o) {
    std::fflush(stdout);
    ldif_.comment("result: " + std::to_string(o.code) + " " + ldap_err2string(o.code));
    if (!o.matched.empty()) ldif_.comment("matched DN: " + o.matched);
    if (!o.text.empty()) ldif_.comment("text: " + o.text);
    ldif_.comment("numEntries: " + std::to_string(entries_));
    if (references_ > 0) ldif_.comment("numReferences: " + std::to_string(references_));
    std::fflush(stdout);
  }

 private:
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
  int rc = ldap_parse_result(ld, done, &code, &matched, &text, nullptr, nullptr, 1);
  out.code = rc == LDAP_SUCCESS ? code : rc;
  if (matched != nullptr) out.matched = matched;
  if (text != nullptr) out.text = text;
  ldap_memfree(matched);
  ldap_memfree(text);
  return out;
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
  // The server keeps to the time limit; give it a little more before
  // deciding that it stopped answering.
  struct timeval wait = {o.time_limit + 10, 0};
  for (;;) {
    LDAPMessage *msg = nullptr;
    int type = ldap_result(ld, msgid, LDAP_MSG_ANY, o.time_limit > 0 ? &wait : nullptr, &msg);
    if (type <= 0) return session_error(ld);
    if (type == LDAP_RES_SEARCH_RESULT) return parse_done(ld, msg);
    if (type == LDAP_RES_SEARCH_ENTRY) print->entry(msg);
    if (type == LDAP_RES_SEARCH_REFERENCE) print->reference(msg);
    ldap_msgfree(msg);
  }
}

}  // namespace

int run(const Options &o) {
  std::string hosts, problem;
  int rc = host_list(o.hosts, &hosts, &problem);
  if (rc != LDAP_SUCCESS) {
    std::fprintf(stderr, "dz-search: %s\n", problem.c_str());
    return rc;
  }
  Session ld(ldap_init(hosts.c_str(), 0));
  if (!ld) {
    std::fprintf(stderr, "dz-search: cannot make a session for '%s'\n", hosts.c_str());
    return LDAP_PARAM_ERROR;
  }
  if (ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &o.size_limit) != LDAP_SUCCESS ||
      ldap_set_option(ld.get(), LDAP_OPT_TIMELIMIT, &o.time_limit) != LDAP_SUCCESS ||
      ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, o.chase ? LDAP_OPT_ON : LDAP_OPT_OFF) != LDAP_SUCCESS) {
    report("setting the limits", session_error(ld.get()));
    return LDAP_PARAM_ERROR;
  }
  Printer print(ld.get(), o);
  if (o.bind) {
    kvo_auth::Secret secret;
    if (!read_password(o, &secret, &problem)) {
      std::fprintf(stderr, "dz-search: %s\n", problem.c_str());
      return LDAP_PARAM_ERROR;
    }
    if (ldap_simple_bind_s(ld.get(), o.bind_dn.c_str(), secret.data()) != LDAP_SUCCESS) {
      Outcome failed = session_error(ld.get());
      report("bind", failed);
      print.result(failed);
      return failed.code;
    }
  }
  Outcome done = search(ld.get(), o, &print);
  if (done.code != LDAP_SUCCESS) report("search", done);
  print.result(done);
  return done.code;
}

}  // namespace dz_search
