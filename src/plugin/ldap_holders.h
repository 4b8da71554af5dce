// Owners for what the LDAP library hands out, each released with the
// library's matching call.
#ifndef DZ_PLUGIN_LDAP_HOLDERS_H
#define DZ_PLUGIN_LDAP_HOLDERS_H

#include <cstdlib>
#include <memory>

#include "didizuvo/ldap.h"

struct KvoldapMsgFree {
  void operator()(LDAPMessage *msg) const { ldap_msgfree(msg); }
};
using KvoldapResult = std::unique_ptr<LDAPMessage, KvoldapMsgFree>;

struct KvoldapValueFree {
  void operator()(char **values) const { ldap_value_free(values); }
};
using KvoldapValues = std::unique_ptr<char *, KvoldapValueFree>;

struct KvoldapMemFree {
  void operator()(char *text) const { ldap_memfree(text); }
};
using KvoldapLdapText = std::unique_ptr<char, KvoldapMemFree>;

// A malloc'd text of the plug-in's own.
struct KvoldapFree {
  void operator()(char *text) const { std::free(text); }
};
using KvoldapText = std::unique_ptr<char, KvoldapFree>;

#endif
