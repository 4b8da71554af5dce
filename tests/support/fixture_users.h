// The users of tests/fixtures/ldif, for tests that bind or look them up.
// These passwords are test data and exist only in the throwaway servers.
#pragma once

#include <string>

namespace dz::test::users {

struct User {
  const char* uid;
  const char* dn;
  const char* password;
  const char* authid;  // kvoAuthID, or nullptr
};

// base.ldif
inline constexpr User alice{"alice", "uid=alice,ou=people,dc=example,dc=com", "alice-pw-1", "ALICE"};
inline constexpr User bob{"bob", "uid=bob,ou=people,dc=example,dc=com", "bob-pw-2", "BOB"};
inline constexpr User carol{"carol", "uid=carol,ou=people,dc=example,dc=com", "carol-pw-3", "CAROL"};
// Holds jpegPhoto (all 256 byte values) and userCertificate;binary.
inline constexpr User dana{"dana", "uid=dana,ou=people,dc=example,dc=com", "dana-pw-4", "DANA"};
// The search identity: no size or time limit.
inline constexpr User search{nullptr, "cn=search,ou=services,dc=example,dc=com", "search-pw-7", nullptr};

// edge-users.ldif; every password is kEdgePassword unless noted.
inline constexpr const char* kEdgePassword = "edge-pw-0";
inline constexpr User twin_one{"twin", "cn=Twin One,ou=people,dc=example,dc=com", kEdgePassword, "TWIN1"};
inline constexpr User twin_two{"twin", "cn=Twin Two,ou=people,dc=example,dc=com", kEdgePassword, "TWIN2"};
inline constexpr User no_authid{"noauthid", "cn=No AuthID,ou=people,dc=example,dc=com", kEdgePassword, nullptr};
// Two values: TWO_A and TWO_B.
inline constexpr User two_authids{"twoauthids", "cn=Two AuthIDs,ou=people,dc=example,dc=com", kEdgePassword, nullptr};
// kvoAuthID is 'A' repeated 255 / 256 times.
inline constexpr User authid_255{"authid255", "cn=AuthID 255,ou=people,dc=example,dc=com", kEdgePassword, nullptr};
inline constexpr User authid_256{"authid256", "cn=AuthID 256,ou=people,dc=example,dc=com", kEdgePassword, nullptr};
inline std::string long_authid(size_t n) { return std::string(n, 'A'); }
inline constexpr User star{"star*", "cn=Star Wildcard,ou=people,dc=example,dc=com", kEdgePassword, "STAR"};
inline constexpr User starfish{"starfish", "cn=Starfish,ou=people,dc=example,dc=com", kEdgePassword, "STARFISH"};
inline constexpr User open_paren{"open(paren", "cn=Open Paren,ou=people,dc=example,dc=com", kEdgePassword, "OPEN_PAREN"};
inline constexpr User close_paren{"close)paren", "cn=Close Paren,ou=people,dc=example,dc=com", kEdgePassword, "CLOSE_PAREN"};
inline constexpr User both_parens{"p(1)", "cn=Both Parens,ou=people,dc=example,dc=com", kEdgePassword, "BOTH_PARENS"};
inline constexpr User backslash{"back\\slash", "cn=Back Slash,ou=people,dc=example,dc=com", kEdgePassword, "BACKSLASH"};
inline constexpr User equals{"a=b", "cn=Equals Sign,ou=people,dc=example,dc=com", kEdgePassword, "EQUALS"};
// Password is 'P' repeated 255 times.
inline constexpr User long_password{"longpw", "cn=Long Password,ou=people,dc=example,dc=com", nullptr, "LONGPW"};
inline std::string long_password_text() { return std::string(255, 'P'); }
// No userPassword at all: every simple bind fails.
inline constexpr User no_password{"nopassword", "cn=No Password,ou=people,dc=example,dc=com", nullptr, "NOPW"};
// cn is "Jürgen Müller" in UTF-8.
inline constexpr User juergen{"juergen", "cn=J\xc3\xbcrgen M\xc3\xbcller,ou=people,dc=example,dc=com", kEdgePassword, "JUERGEN"};
// A DN of 1063 bytes: five nested units named 'L' x 200 + digit.
inline constexpr User long_dn{"longdn", nullptr, kEdgePassword, "LONGDN"};
inline std::string long_dn_text() {
  std::string dn = "ou=people,dc=example,dc=com";
  for (int level = 1; level <= 5; ++level) {
    dn = "ou=" + std::string(200, 'L') + std::to_string(level) + "," + dn;
  }
  return "uid=longdn," + dn;
}

}  // namespace dz::test::users
