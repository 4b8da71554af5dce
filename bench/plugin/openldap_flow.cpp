// The plug-in's flow with OpenLDAP's libldap: a session bound as the search
// identity finds the user's entry by a subtree search for
// (&(objectClass=inetOrgPerson)(uid=VALUE)) asking for kvoAuthID, and a
// second session binds as that entry. Kept in a file of its own: OpenLDAP's
// ldap.h and ours declare the same names.
#include <ldap.h>

#include <cstring>
#include <string>

#include "flows.h"

namespace pluginbench {

namespace {

struct Session {
  LDAP *ld = nullptr;
  ~Session() {
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

int open_session(const std::string &uri, Session &s) {
  int rc = ldap_initialize(&s.ld, uri.c_str());
  if (rc != LDAP_SUCCESS) return rc;
  int version = LDAP_VERSION3;
  ldap_set_option(s.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ldap_set_option(s.ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
}

int simple_bind(LDAP *ld, const char *dn, const char *password) {
  berval cred{std::strlen(password), const_cast<char *>(password)};
  return ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// The same escaping the plug-in applies to the value.
std::string assertion_value(const char *value) {
  std::string out;
  for (const char *p = value; *p != '\0'; ++p) {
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
  LDAPMessage *res = nullptr;
  int rc = ldap_search_ext_s(ld, "ou=people,dc=example,dc=com", LDAP_SCOPE_SUBTREE,
                             filter.c_str(), attrs, 0, nullptr, nullptr, nullptr, 0, &res);
  if (rc == LDAP_SUCCESS && ldap_count_entries(ld, res) != 1) rc = LDAP_NO_SUCH_OBJECT;
  if (rc == LDAP_SUCCESS) {
    char *text = ldap_get_dn(ld, ldap_first_entry(ld, res));
    if (text == nullptr) rc = LDAP_OTHER;
    else dn = text;
    ldap_memfree(text);
  }
  ldap_msgfree(res);
  return rc;
}

}  // namespace

std::string openldap_tls_setup(const std::string &ca_file) {
  // Process-wide settings and one shared TLS context, made once: the
  // cheapest way libldap offers, with the server certificate verified.
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
  if (rc == LDAP_SUCCESS) rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  int is_server = 0;
  if (rc == LDAP_SUCCESS) rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &is_server);
  return rc == LDAP_SUCCESS ? "" : std::string("libldap TLS set-up: ") + ldap_err2string(rc);
}

std::string openldap_protocol(const std::string &uri) {
  Session s;
  int rc = open_session(uri, s);
  if (rc == LDAP_SUCCESS) rc = simple_bind(s.ld, "", "");
  char *version = nullptr;
  if (rc == LDAP_SUCCESS) rc = ldap_get_option(s.ld, LDAP_OPT_X_TLS_VERSION, &version);
  std::string out = rc == LDAP_SUCCESS && version != nullptr ? version : ldap_err2string(rc);
  ldap_memfree(version);
  return out;
}

int openldap_check(const std::string &uri, const User &user) {
  Session search;
  int rc = open_session(uri, search);
  if (rc == LDAP_SUCCESS)
    rc = simple_bind(search.ld, "cn=search,ou=services,dc=example,dc=com", "search-pw-7");
  std::string dn;
  if (rc == LDAP_SUCCESS) rc = find_dn(search.ld, user.uid, dn);
  if (rc != LDAP_SUCCESS) return rc;
  Session bind;
  rc = open_session(uri, bind);
  if (rc == LDAP_SUCCESS) rc = simple_bind(bind.ld, dn.c_str(), user.password);
  return rc;
}

}  // namespace pluginbench
