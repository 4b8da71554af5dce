// Requests encoded by hand with the library's BER encoder and sent through
// the engine's request sequence, and small readers of the responses, so
// that the engine can be driven without the operation layer.
#pragma once

#include <sys/time.h>

#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_int.h"

namespace dz::engine_test {

struct Filter {
  enum class Kind { equality, present } kind;
  std::string attr;
  std::string value;
};
inline Filter eq(std::string attr, std::string value) { return {Filter::Kind::equality, std::move(attr), std::move(value)}; }
inline Filter present(std::string attr) { return {Filter::Kind::present, std::move(attr), {}}; }

// Message ID of the request sent, or -1 with the code in *rc.
int send_simple_bind(LDAP *ld, const std::string &dn, const std::string &password, int *rc = nullptr);
int send_search(LDAP *ld, const std::string &base, int scope, const Filter &filter,
                const std::vector<std::string> &attrs = {}, const struct timeval *timeout = nullptr,
                int *rc = nullptr);

// Result code of an LDAPResult-shaped response, -1 when unreadable.
int result_code(LDAPMessage *msg);
// DN of a search entry, "" when unreadable.
std::string entry_dn(LDAPMessage *msg);
// Messages in a chain handed out with LDAP_MSG_ALL.
int chain_length(LDAPMessage *chain);
// Entries in it.
int chain_entries(LDAPMessage *chain);

// The calling thread's session error.
int lderrno(LDAP *ld);
std::string lderror_text(LDAP *ld);

// A whole search (LDAP_MSG_ALL, no time limit); the chain or null.
LDAPMessage *search_all(LDAP *ld, const std::string &base, int scope, const Filter &filter);

inline struct timeval tv(long sec, long usec = 0) {
  struct timeval t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

}  // namespace dz::engine_test
