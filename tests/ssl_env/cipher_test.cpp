// The protocol-name tests, the TLS 1.1 derivation and the weak-cipher
// filter as pure functions, and the process-wide settings under setters
// racing with readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_ssl_env.h"
#include "libldap/ldap_ssl_state.h"

namespace dz::ssl {
namespace {

// expected is 0 when the name does not occur, 1 when some occurrence ends where the name ends, and
// 2 when it occurs only as the start of a longer word.
struct IsValueCase {
  const char *list;
  const char *name;
  int expected;
};

TEST(SslProtocolNames, PresentAbsentOrOnlyInsideLongerWords) {
  const IsValueCase cases[] = {
      {"SSLV3,TLS10,TLS11,TLS12", "TLS11", 1},
      {"TLS12", "TLS12", 1},
      {"TLS10 TLS12", "TLS10", 1},
      {"TLS10X", "TLS10", 2},
      {"TLS10X,TLS10", "TLS10", 1},  // a later occurrence counts
      {"TLS10X TLS10Y", "TLS10", 2},
      {"XTLS10", "TLS10", 1},  // the character before is not looked at
      {"tls10", "TLS10", 0},   // case-sensitive
      {"TLS13", "TLS12", 0},
      {"", "TLS12", 0},
      {nullptr, "TLS12", 0},
      {"TLS12", nullptr, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ldap_ssl_isValue(c.list, c.name), c.expected) << (c.list ? c.list : "null") << " / "
                                                            << (c.name ? c.name : "null");
}

// The return value counts the names the given toolkit version knows, while written counts the
// names listed, known or not: "TLS12,TLS13" for version 8 returns 1 and writes 2. A null list
// gives 0 for both.
TEST(SslProtocolNames, ValidListCountsKnownNamesPerToolkitVersion) {
  int written = -1;
  EXPECT_EQ(valid_protocol_count("SSLV3,TLS10,TLS11,TLS12", 8, &written), 4);
  EXPECT_EQ(written, 4);
  EXPECT_EQ(valid_protocol_count("TLS11,TLS12", 7, &written), 0);  // version 7 knows neither
  EXPECT_EQ(valid_protocol_count("TLS13", 8, &written), 0);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(valid_protocol_count("TLS12,TLS13", 8, &written), 1);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(valid_protocol_count(nullptr, 8, &written), 0);
  EXPECT_EQ(written, 0);
}

// The text is read two characters at a time and codes that do not carry over are dropped: 35 2F 0A
// 09 06 loses only 06. Code 09 survives here although the weak-cipher filter removes it, so the
// derived list still has to go through that filter.
TEST(SslCipherLists, Tls11ListDerivedFromTwoCharacterCodes) {
  EXPECT_EQ(derive_tls11_list("352F0A0906"), "352F0A09");
  EXPECT_EQ(derive_tls11_list("30313233363536"), "35");
  EXPECT_EQ(derive_tls11_list("3032"), "");
  EXPECT_EQ(derive_tls11_list("352"), "35");  // a lone last character is no code
  // At most ten codes survive.
  EXPECT_EQ(derive_tls11_list("3535353535353535353535353535"), "35353535353535353535");
}

struct FilterCase {
  const char *in;
  const char *out;
};

// Matching works on whole pairs, so "20354296" is read as 20 35 42 96 and keeps the middle two. A
// list of odd length cannot be split into pairs and is handed back as it is, weak or not.
TEST(SslWeakCipherFilter, TwoCharacterListsLoseWeakCodes) {
  const FilterCase cases[] = {
      {"352F0A0906", "352F0A"},
      {"352F0A09", "352F0A"},
      {"10", ""},        // "10" occurs inside the weak text
      {"20354296", "3542"},
      {"0A2F", "0A2F"},
      {"35F", "35F"},    // odd length passes unchanged
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(filter_two_char_list(c.in), c.out) << c.in;
}

// A dropped item takes its separator with it, and a kept one is joined by a single separator of
// the kind that stood there. So ",," becomes "," and ";;" becomes ";", and no separator is left at
// either end.
TEST(SslWeakCipherFilter, NamedListsLoseWeakSuitesAndEmptyItems) {
  const FilterCase cases[] = {
      {"TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_RC4_128_SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {"TLS_RSA_WITH_RC4_128_SHA,TLS_RSA_WITH_AES_256_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA"},
      {"TLS_AES_128_GCM_SHA256,,TLS_AES_256_GCM_SHA384;;TLS_CHACHA20_POLY1305_SHA256",
       "TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384;TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_128_GCM_SHA256\tTLS_AES_256_GCM_SHA384\nTLS_RSA_WITH_NULL_SHA ", "TLS_AES_128_GCM_SHA256\tTLS_AES_256_GCM_SHA384"},
      {"A", ""},    // a single letter occurs in the weak list as well
      {"TLS_RSA_WITH_NULL_MD5", ""},
      {"RC4", ""},  // any part of the weak list is weak
      {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(filter_named_list(c.in), c.out) << c.in;
}

// The identifier decides which filter runs: the first group gets the two-character one, 240 to 243
// the named one, and the rest get no value at all. The value_or text keeps "not filtered" apart
// from "filtered to nothing".
TEST(SslWeakCipherFilter, OnlyCipherListIdentifiersAndOnlyUnlessAllowed) {
  // A variable inherited from the caller's environment would switch the filter off for the checks
  // below.
  unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
  for (int id : {206, 218, 227, 228, 229, 236, 237, 238})
    EXPECT_EQ(filtered_cipher_value(id, "3509", 0).value_or("unfiltered"), "35") << id;
  for (int id : {240, 241, 242, 243})
    EXPECT_EQ(filtered_cipher_value(id, "TLS_AES_128_GCM_SHA256,TLS_RSA_WITH_NULL_SHA", 0).value_or("unfiltered"),
              "TLS_AES_128_GCM_SHA256") << id;
  for (int id : {201, 202, 203, 204, 219, 239, 244, 245})
    EXPECT_FALSE(filtered_cipher_value(id, "3509", 0).has_value()) << id;
  EXPECT_FALSE(filtered_cipher_value(243, nullptr, 0).has_value());
  // A counted value is filtered within its count only.
  EXPECT_EQ(filtered_cipher_value(206, "3509XX", 4).value_or("unfiltered"), "35");
  for (const char *allow : {"TRUE", "true", "True"}) {
    setenv("LDAP_OPT_ALLOW_WEAK_CIPHER", allow, 1);
    EXPECT_FALSE(filtered_cipher_value(206, "3509", 0).has_value()) << allow;
  }
  // Only the word true, in the spellings above, lifts the filter; YES leaves it on.
  setenv("LDAP_OPT_ALLOW_WEAK_CIPHER", "YES", 1);
  EXPECT_TRUE(filtered_cipher_value(206, "3509", 0).has_value());
  unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
}

// The rows build on each other, since a refused text must leave the mode set by the row before.
// "256" and the overlong number are accepted but store 0, and leading zeros do not matter.
TEST(SslModeSetters, SuiteBTextsAndSignatureAlgorithms) {
  struct Case {
    const char *text;
    int rc;
    int mode;
  } cases[] = {
      {"128", 0, 128}, {"192", 0, 192}, {"256", 0, 0},  {"192", 0, 192},
      {"12a", LDAP_PARAM_ERROR, 192},  // refused: the mode stays
      {"-128", LDAP_PARAM_ERROR, 192}, {"", 0, 0},       {"00128", 0, 128},
      {"99999999999999999999", 0, 0},  {nullptr, LDAP_PARAM_ERROR, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ldap_ssl_set_suiteb_mode(c.text), c.rc) << (c.text ? c.text : "null");
    EXPECT_EQ(settings().suiteb_mode, c.mode) << (c.text ? c.text : "null");
  }
  EXPECT_EQ(ldap_ssl_set_extn_sigalg(nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_ssl_set_extn_sigalg(""), LDAP_PARAM_ERROR);
  // This holds only while nothing earlier in the process has set an algorithm, so the test must
  // run before the racing one below, which leaves one set.
  EXPECT_FALSE(settings().have_sigalg);
  EXPECT_EQ(ldap_ssl_set_extn_sigalg("RSA-PSS+SHA256"), 0);
  EXPECT_EQ(ldap_ssl_set_extn_sigalg("RSA-PSS+SHA256"), 0);  // the same again is harmless
  EXPECT_EQ(settings().sigalg, "RSA-PSS+SHA256");
  // Any nonzero mode is stored as 1, as 5 shows.
  EXPECT_EQ(ldap_ssl_set_fips_mode_np(5), 0);
  EXPECT_EQ(settings().fips, 1);
  EXPECT_EQ(ldap_ssl_set_fips_mode_np(0), 0);
  EXPECT_EQ(settings().fips, 0);
}

// The plug-in sets the modes before every SSL session while other threads
// read the lists: a reader must never see freed text.
TEST(SslModeSetters, SettersRacingWithReadersAreSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      size_t seen = 0;
      while (!stop.load()) seen += settings().sigalg.size();
      EXPECT_GE(seen, 0u);
    });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      // Alternating a long and a short text makes the stored string change its length on each
      // turn, while the writers also disagree about the Suite B mode.
      for (int i = 0; i < 2000; ++i) {
        ldap_ssl_set_extn_sigalg(i % 2 ? "RSA-PSS+SHA256:ECDSA+SHA256:ECDSA+SHA384" : "ECDSA+SHA256");
        ldap_ssl_set_fips_mode_np(i % 2);
        ldap_ssl_set_suiteb_mode(t % 2 ? "128" : "0");
      }
    });
  for (auto &w : writers) w.join();
  // The readers are stopped only after the last writer is done, so they overlap with all of the
  // writes.
  stop = true;
  for (auto &r : readers) r.join();
  std::string last = settings().sigalg;
  // The value must be one of the two texts in full, not a mixture of them.
  EXPECT_TRUE(last == "ECDSA+SHA256" || last == "RSA-PSS+SHA256:ECDSA+SHA256:ECDSA+SHA384") << last;
}

}  // namespace
}  // namespace dz::ssl
