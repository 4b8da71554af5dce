// Hand-made LDAP messages shared by the round-trip and cross-check tests.
#ifndef DZ_TESTS_LBER_MODEL_FIXTURES_H
#define DZ_TESTS_LBER_MODEL_FIXTURES_H

#include <ostream>
#include <string>
#include <vector>

#include "ldap_model.h"

namespace ldapmodel {

// Builds a fixed list of named LDAP messages, from simple binds to results with referrals and
// controls. Two builders supply an entry and a search request, and fixture_messages copies and
// alters these and its own earlier messages, so a change to a base message reaches the ones
// derived from it. The name identifies a message in test output.
struct NamedMessage {
  const char *name;
  Message m;
};

inline void PrintTo(const NamedMessage &n, std::ostream *os) { *os << n.name; }

inline Message entry_10x3() {
  Message m;
  m.msgid = 7;
  m.op = Op::entry;
  m.dn = "cn=Ann Example,ou=People,dc=example,dc=com";
  // Gives attribute0 to attribute9 with three values each; the last value is "value 9.2".
  for (int a = 0; a < 10; ++a) {
    Attribute attr{"attribute" + std::to_string(a), {}};
    for (int v = 0; v < 3; ++v) attr.values.push_back("value " + std::to_string(a) + "." + std::to_string(v));
    m.attributes.push_back(attr);
  }
  return m;
}

inline Message search_request() {
  Message m;
  m.msgid = 2;
  m.op = Op::search;
  m.dn = "ou=People,dc=example,dc=com";
  m.scope = 2;
  m.size_limit = 2;
  m.time_limit = 30;
  m.filter = {{"objectClass", "person"}, {"uid", "ann"}};
  m.attrs = {"cn", "mail", "kvoAuthID"};
  return m;
}

// Each push_back copies the message as it stands, so edits made afterwards affect only later
// entries: simple_bind has no controls, although bind gains one next.
inline std::vector<NamedMessage> fixture_messages() {
  std::vector<NamedMessage> out;
  Message bind;
  bind.op = Op::bind;
  bind.dn = "cn=search,dc=example,dc=com";
  bind.password = "secret";
  out.push_back({"simple_bind", bind});
  bind.controls = {{"1.3.6.1.4.1.42.2.27.8.5.1", false, false, {}}};
  // Above 127, so the id no longer fits the one-octet integer form.
  bind.msgid = 300;
  out.push_back({"bind_with_control", bind});
  Message anon;
  anon.op = Op::bind;
  anon.version = 2;
  out.push_back({"anonymous_v2_bind", anon});
  out.push_back({"search_request", search_request()});
  Message all = search_request();
  all.attrs.clear();
  all.attrs_only = true;
  all.deref = 3;
  out.push_back({"search_all_attributes", all});
  out.push_back({"entry_10x3", entry_10x3()});
  Message big = entry_10x3();
  big.attributes[0].values.push_back(std::string(200, 'L'));
  // The length of 11 is given because a constructor without it would stop at the leading NUL.
  big.attributes[1].values.push_back(std::string("\0\x01\xFF\x80 binary", 11));
  // 70000 is more than 65535, so its length needs more than two octets.
  big.attributes[2].values.push_back(std::string(70000, 'M'));
  big.controls = {{"2.16.840.1.113730.3.4.2", true, true, std::string("\x30\x03\x02\x01\x05", 5)}};
  out.push_back({"entry_long_and_binary_values", big});
  Message empty;
  empty.op = Op::entry;
  empty.dn = "dc=example,dc=com";
  out.push_back({"entry_without_attributes", empty});
  Message ref;
  ref.op = Op::reference;
  ref.msgid = 9;
  ref.urls = {"ldap://a.example.com/dc=example,dc=com??sub", "ldaps://b.example.com:636/"};
  out.push_back({"reference", ref});
  Message done;
  done.op = Op::done;
  done.msgid = 9;
  out.push_back({"search_done", done});
  // Copies done, and so keeps its operation and msgid 9.
  Message referral = done;
  referral.code = 10;
  referral.matched = "dc=example,dc=com";
  referral.text = "go elsewhere";
  referral.urls = {"ldap://c.example.com/"};
  out.push_back({"done_with_referral", referral});
  Message sasl;
  sasl.op = Op::bind_response;
  sasl.code = 14;
  sasl.has_creds = true;
  sasl.creds = std::string("\x00\x01\x02", 3);
  // The largest 32-bit signed value.
  sasl.msgid = 0x7FFFFFFF;
  out.push_back({"sasl_bind_in_progress", sasl});
  Message failure = done;
  failure.code = 49;
  failure.text = std::string(300, 'e');
  // The first control has a value that is empty, the second has none; has_value must keep them
  // apart.
  failure.controls = {{"1.2.3", false, true, ""}, {"1.2.4", true, false, {}}};
  out.push_back({"failure_with_long_text_and_controls", failure});
  return out;
}

}  // namespace ldapmodel

#endif
