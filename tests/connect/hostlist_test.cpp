// Entries of a host list: their forms, and bad entries skipped cleanly.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libldap/ldap_connect.h"

namespace {

// Each entry as "host|port", "SKIP" for an unusable one.
std::vector<std::string> walk(const std::string &list, int default_port = 389) {
  std::vector<std::string> out;
  const char *cursor = list.c_str();
  LDAPHostEntry e;
  // The bound turns a cursor that stops moving into a failed comparison with 100 entries instead
  // of a test that hangs.
  for (int guard = 0; guard < 100; guard++) {
    // Returns 0 at the end of the list and a negative value for an unusable entry. The cursor has
    // to move past a bad entry too, since the loop goes on from there.
    int rc = ldap_next_host_entry(&cursor, default_port, &e);
    if (rc == 0) break;
    out.push_back(rc < 0 ? "SKIP" : std::string(e.he_host) + "|" + std::to_string(e.he_port));
  }
  return out;
}

struct ListCase {
  const char *what;
  std::string list;
  std::vector<std::string> entries;
};

class HostList : public ::testing::TestWithParam<ListCase> {};

TEST_P(HostList, Entries) { EXPECT_EQ(walk(GetParam().list), GetParam().entries); }

// Ports must lie between 1 and 65535, so h:0 and h:65536 are skipped, while h:389x stops at the x
// and gives 389. An address with several colons and no brackets is taken whole: fe80::1:2 is a
// host with the default port, not port 2.
INSTANTIATE_TEST_SUITE_P(
    Forms, HostList,
    ::testing::Values(
        ListCase{"four_entries", "ldap1 ldap2:1389 [2001:db8::1]:1636 ldap3:2389",
                 {"ldap1|389", "ldap2|1389", "2001:db8::1|1636", "ldap3|2389"}},
        ListCase{"many_spaces", "   a    b:7  ", {"a|389", "b|7"}},
        ListCase{"empty", "", {}},
        ListCase{"blank", "    ", {}},
        ListCase{"bracketed_without_port", "[::1]", {"::1|389"}},
        ListCase{"bare_ipv6", "fe80::1:2", {"fe80::1:2|389"}},
        ListCase{"ipv4_literal", "127.0.0.1:636", {"127.0.0.1|636"}},
        ListCase{"port_read_as_atoi", "h:389x", {"h|389"}},
        ListCase{"bad_ports", "h:0 h:65536 h: h:-1 h:99999999999999999999 ok:1",
                 {"SKIP", "SKIP", "SKIP", "SKIP", "SKIP", "ok|1"}},
        ListCase{"no_host", ":389 []:389 [] x", {"SKIP", "SKIP", "SKIP", "x|389"}},
        ListCase{"broken_brackets", "[::1 [::1]x [::1]:2", {"SKIP", "SKIP", "::1|2"}}),
    [](const auto &p) { return std::string(p.param.what); });

// URL entries as "scheme|host|port": the scheme decides how the entry may
// be connected.
std::vector<std::string> walk_schemes(const std::string &list, int default_port = 389) {
  // Indexed by he_scheme, so the order has to follow the values of that field: 0 for an entry
  // without a scheme, then ldap, then ldaps.
  static const char *const kNames[] = {"none", "ldap", "ldaps"};
  std::vector<std::string> out;
  const char *cursor = list.c_str();
  LDAPHostEntry e;
  for (int guard = 0; guard < 100; guard++) {
    int rc = ldap_next_host_entry(&cursor, default_port, &e);
    if (rc == 0) break;
    out.push_back(rc < 0 ? "SKIP"
                         : std::string(kNames[e.he_scheme]) + "|" + e.he_host + "|" + std::to_string(e.he_port));
  }
  return out;
}

TEST(HostListUrls, EntriesKeepTheirScheme) {
  struct Case {
    std::string list;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"ldaps://127.0.0.1:6362", {"ldaps|127.0.0.1|6362"}},
      {"LDAPS://srv", {"ldaps|srv|636"}},
      {"ldap://srv ldaps://srv", {"ldap|srv|389", "ldaps|srv|636"}},
      {"a ldaps://[::1]:1636/dc=x??sub b:7", {"none|a|1389", "ldaps|::1|1636", "none|b|7"}},
      {"<URL:ldaps://srv:2636/> ldap://srv:0/", {"ldaps|srv|2636", "ldap|srv|1389"}},
      // No host (servers through DNS), a bad port, another scheme: unusable.
      {"ldaps:/// ldaps://srv:63x6 http://srv ldap://ok", {"SKIP", "SKIP", "SKIP", "ldap|ok|389"}},
      // Percent-decoding may name bytes no host has: a blank, a raw 0xED.
      {"ldap://ho%20st/ ldaps://%ed ldap://%73rv",
       {"SKIP", "SKIP", "ldap|srv|389"}},
  };
  for (const Case &c : cases) EXPECT_EQ(walk_schemes(c.list, 1389), c.entries) << c.list;
}

TEST(HostListLength, EntriesOf512CharactersOrMoreAreSkipped) {
  // The longest host that is accepted; one more character makes the entry unusable.
  std::string fits(511, 'a');
  std::string too_long(512, 'b');
  std::string far_too_long(5000, 'c');
  // A skipped entry must be consumed whole, port included. If only part of the 5000 characters
  // were passed over, the rest would turn up as further entries before next:2.
  EXPECT_EQ(walk(fits + " " + too_long + " " + far_too_long + ":9 next:2"),
            (std::vector<std::string>{fits + "|389", "SKIP", "SKIP", "next|2"}));
}

TEST(HostListLength, DefaultPortIsTheConnectionsPort) {
  EXPECT_EQ(walk("a b:3", 1389), (std::vector<std::string>{"a|1389", "b|3"}));
}

}  // namespace
