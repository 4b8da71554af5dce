// A neutral model of the LDAP messages the codec is checked with. It holds
// only standard types, so both our codec and the reference codec (whose
// type names clash with ours) can be written against it.
#ifndef DZ_TESTS_LBER_LDAP_MODEL_H
#define DZ_TESTS_LBER_LDAP_MODEL_H

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ldapmodel {

using Bytes = std::vector<uint8_t>;

struct Control {
  std::string oid;
  bool critical = false;
  bool has_value = false;
  std::string value;
  bool operator==(const Control &) const = default;
};

struct Attribute {
  std::string type;
  std::vector<std::string> values;  // may hold any bytes
  bool operator==(const Attribute &) const = default;
};

struct Assertion {  // equality match inside an AND filter
  std::string type;
  std::string value;
  bool operator==(const Assertion &) const = default;
};

enum class Op : int {
  bind = 0x60,
  bind_response = 0x61,
  search = 0x63,
  entry = 0x64,
  done = 0x65,
  reference = 0x73,
};

struct Message {
  int msgid = 1;
  Op op = Op::done;
  // bind request
  int version = 3;
  std::string dn;  // bind DN, base DN or entry DN
  std::string password;
  // search request
  int scope = 2, deref = 0, size_limit = 0, time_limit = 0;
  bool attrs_only = false;
  std::vector<Assertion> filter;  // an AND of these; at least one
  std::vector<std::string> attrs;
  // entry
  std::vector<Attribute> attributes;
  // reference, and referrals of a result
  std::vector<std::string> urls;
  // result
  int code = 0;
  std::string matched, text;
  bool has_creds = false;
  std::string creds;
  std::vector<Control> controls;
  bool operator==(const Message &) const = default;
};

// Our codec, written the way the library encodes and decodes these.
Bytes our_encode(const Message &m);
std::optional<Message> our_decode(const Bytes &pdu);

// The reference codec (OpenLDAP's liblber).
Bytes ref_encode(const Message &m);
std::optional<Message> ref_decode(const Bytes &pdu);

// A random message; strings and values include long ones (five-octet
// lengths) and, where the protocol allows bytes, every byte value.
inline Message random_message(std::mt19937 &rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto text = [&](int max) {
    int n = pick(0, 3) == 0 ? pick(max < 120 ? max / 2 : 120, max) : pick(0, max < 20 ? max : 20);
    std::string s(n, 'a');
    for (char &c : s) c = static_cast<char>(pick(0x20, 0x7E));
    return s;
  };
  auto bytes = [&](int max) {
    std::string s = text(max);
    for (char &c : s) c = static_cast<char>(pick(0, 255));
    return s;
  };
  auto nonempty = [&](int max) {
    std::string s = text(max);
    return s.empty() ? std::string("x") : s;
  };
  Message m;
  static const Op ops[] = {Op::bind, Op::bind_response, Op::search, Op::entry, Op::done, Op::reference};
  m.op = ops[pick(0, 5)];
  m.msgid = pick(0, 3) == 0 ? pick(128, 0x7FFFFFFF) : pick(1, 127);
  switch (m.op) {
    case Op::bind:
      m.version = pick(2, 3);
      m.dn = text(300);
      m.password = text(200);
      break;
    case Op::search:
      m.dn = text(300);
      m.scope = pick(0, 2);
      m.deref = pick(0, 3);
      m.size_limit = pick(0, 1) ? 0 : pick(1, 100000);
      m.time_limit = pick(0, 1) ? 0 : pick(1, 3600);
      m.attrs_only = pick(0, 1);
      for (int i = pick(1, 4); i > 0; --i) m.filter.push_back({nonempty(40), bytes(300)});
      for (int i = pick(0, 5); i > 0; --i) m.attrs.push_back(nonempty(30));
      break;
    case Op::entry:
      m.dn = text(300);
      for (int i = pick(0, 12); i > 0; --i) {
        Attribute a{nonempty(30), {}};
        for (int j = pick(1, 5); j > 0; --j) a.values.push_back(bytes(400));
        m.attributes.push_back(a);
      }
      break;
    case Op::reference:
      for (int i = pick(1, 4); i > 0; --i) m.urls.push_back("ldap://" + nonempty(200));
      break;
    case Op::bind_response:
    case Op::done:
      m.code = pick(0, 3) == 0 ? pick(0, 80) : 0;
      m.matched = text(200);
      m.text = text(300);
      if (pick(0, 3) == 0) {
        m.code = 10;
        for (int i = pick(1, 3); i > 0; --i) m.urls.push_back("ldap://" + nonempty(100));
      }
      if (m.op == Op::bind_response && pick(0, 1)) {
        m.has_creds = true;
        m.creds = bytes(200);
      }
      break;
  }
  for (int i = pick(0, 3) == 0 ? pick(1, 3) : 0; i > 0; --i) {
    Control c{"1.2.840." + std::to_string(pick(1, 999999)), pick(0, 1) == 1, pick(0, 1) == 1, {}};
    if (c.has_value) c.value = bytes(300);
    m.controls.push_back(c);
  }
  return m;
}

}  // namespace ldapmodel

#endif
