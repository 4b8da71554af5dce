// The plug-in's flow over LDAPS with our library: a secure session bound as
// the search identity finds the user's entry by a subtree search for
// (&(objectClass=inetOrgPerson)(uid=VALUE)) asking for kvoAuthID, and a
// second secure session binds as that entry.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "didizuvo/ldap.h"
#include "ldaps_flow.h"

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a handle that was never made is not
// unbound.
struct Unbind {
  void operator()(LDAP *ld) const { ldap_unbind_s(ld); }
};
using Session = std::unique_ptr<LDAP, Unbind>;

struct MsgFree {
  void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};

int open_session(const char *host, int port, Session &out) {
  // out owns the handle from here on, so it is released even if a later step fails.
  out.reset(ldap_ssl_init(host, port, nullptr));
  if (!out) return LDAP_LOCAL_ERROR;
  int version = LDAP_VERSION3;
  ldap_set_option(out.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  return ldap_set_option(out.get(), LDAP_OPT_REFERRALS, LDAP_OPT_ON);
}

// The same escaping the plug-in applies to the value.
std::string assertion_value(const char *value) {
  std::string out;
  for (const char *p = value; *p != '\0'; ++p) {
    // These characters have a meaning in a filter, so they are written as a backslash and two hex
    // digits: "a*b" becomes "a\2ab". The buffer of 4 holds those three characters and the
    // terminator.
    if (*p == '*' || *p == '(' || *p == ')' || *p == '\\') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(*p));
      out += hex;
    } else {
      out += *p;
    }
  }
  return out;
}

int find_dn(LDAP *ld, const char *uid, std::string &dn) {
  std::string filter = "(&(objectClass=inetOrgPerson)(uid=" + assertion_value(uid) + "))";
  char authid[] = "kvoAuthID";
  char *attrs[] = {authid, nullptr};
  LDAPMessage *raw = nullptr;
  int rc = ldap_search_s(ld, "ou=people,dc=example,dc=com", LDAP_SCOPE_SUBTREE, filter.c_str(),
                         attrs, 0, &raw);
  // Ownership is taken before rc is looked at, so a result that came with an error is freed too.
  std::unique_ptr<LDAPMessage, MsgFree> res(raw);
  if (rc != LDAP_SUCCESS) return rc;
  // No match and several matches are treated alike, so an ambiguous uid never reaches the password
  // bind.
  if (ldap_count_entries(ld, res.get()) != 1) return LDAP_NO_SUCH_OBJECT;
  char *text = ldap_get_dn(ld, ldap_first_entry(ld, res.get()));
  if (text == nullptr) return LDAP_OTHER;
  dn = text;
  ldap_memfree(text);
  return LDAP_SUCCESS;
}

int init(const char *keydb, const char *keydb_password, int *reason) {
  int rc = ldap_ssl_client_init(keydb, keydb_password, 0, reason);
  // A toolkit that is already initialised counts as success, so a repeated call does no harm.
  return rc == LDAP_SSL_ALREADY_INITIALIZED ? LDAP_SUCCESS : rc;
}

// The first step that fails ends the check and its code is returned unchanged. An unknown user
// thus gives LDAP_NO_SUCH_OBJECT without a second session, while a wrong password gives the code
// of the second bind.
int check(const char *host, int port, const char *uid, const char *password) {
  Session search;
  int rc = open_session(host, port, search);
  if (rc == LDAP_SUCCESS)
    rc = ldap_simple_bind_s(search.get(), "cn=search,ou=services,dc=example,dc=com", "search-pw-7");
  std::string dn;
  if (rc == LDAP_SUCCESS) rc = find_dn(search.get(), uid, dn);
  if (rc != LDAP_SUCCESS) return rc;
  // The search session stays open while this one is made; both are unbound on return, this one
  // first, so closing them is part of each check's cost.
  Session bind;
  rc = open_session(host, port, bind);
  if (rc == LDAP_SUCCESS) rc = ldap_simple_bind_s(bind.get(), dn.c_str(), password);
  return rc;
}

int protocol(const char *host, int port, char *out, size_t size) {
  Session s;
  int rc = open_session(host, port, s);
  if (rc == LDAP_SUCCESS) rc = ldap_simple_bind_s(s.get(), "", "");
  char *text = nullptr;
  if (rc == LDAP_SUCCESS) rc = ldap_get_option(s.get(), LDAP_OPT_SSL_NEGOTIATED_PROTOCOL, &text);
  // out is written only on success and is cut to size; the text itself belongs to the caller of
  // ldap_get_option and is freed below.
  if (rc == LDAP_SUCCESS && text != nullptr) std::snprintf(out, size, "%s", text);
  ldap_memfree(text);
  return rc;
}

// The order must follow the fields of pluginbench_ldaps_api.
constexpr pluginbench_ldaps_api kFlow{init, check, protocol};

}  // namespace

// Default visibility keeps this name exported even when the module is built with hidden symbols.
// The table is static, so the pointer holds as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const pluginbench_ldaps_api *pluginbench_ldaps_flow() {
  return &kFlow;
}
