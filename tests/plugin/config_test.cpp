// The configuration reader: locating the file, every message it gives, the
// line and value limits, and the record it fills.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "plugin/config.h"
#include "plugin_test_util.h"

namespace {

using plugin_test::cannot_open;
using plugin_test::kKvoPathNotSet;
using plugin_test::ScopedEnv;
using plugin_test::TempDir;
using plugin_test::write_file;

// The keys every valid file needs with requirement flag 1.
const std::string kMandatory =
    "LDAP_HOST=ldap1\n"
    "USER_OBJECTCLASS=inetOrgPerson\n"
    "AUTHID_ATTRIBUTE=employeeNumber\n"
    "USERID_ATTRIBUTE=uid\n";

// What one call of the reader gave back. The message is copied into a string, so tests have
// nothing to free.
struct ReadResult {
  int rc = 0;
  std::string message;  // empty when none was handed back
  // Tells a null message from an empty one; both leave the string above empty.
  bool has_message = false;
};

// Fixture for tests that read a real file in a temporary directory. A test either writes content
// to path_ and reads it in one step with read_file_content, or sets up the file and environment
// itself and calls read_config. The record stays in config_ for the test to look at, also after a
// failed read.
class ConfigTest : public ::testing::Test {
 protected:
  // KVOPATH is removed so that a value from the developer's shell can't reach a test; the file is
  // found through KVOLDAPSecurityConfig, which points at path_ though no file is there yet.
  void SetUp() override {
    env_.unset("KVOPATH");
    path_ = (dir_ / "DIDIZUVOSecurity.ini").string();
    env_.set("KVOLDAPSecurityConfig", path_);
    // A nonzero fill makes a field the reader forgets to write stand out from a zero or an empty
    // string. expect_untouched in LocateTest relies on this same byte.
    std::memset(&config_, 0x5A, sizeof config_);
  }

  // Replaces the file at path_ and reads it. The record is not filled with 0x5A again, so a second
  // call in one test starts from what the first one left.
  ReadResult read_file_content(const std::string &content, int flags = 1) {
    write_file(path_, content);
    return read_config(flags);
  }

  // The flags go straight to the reader as its requirement flags. With 1 USERID_ATTRIBUTE must be
  // present, with 2 the group keys must be.
  ReadResult read_config(int flags = 1) {
    char stale = 0;
    char *message = &stale;  // the reader must overwrite it
    ReadResult r;
    r.rc = kvoldapReadConfig(&config_, flags, &message);
    // Success has to store a null pointer and failure a message, so finding the address of the
    // local still here means the argument was not written. It must not reach free.
    if (message == &stale) {
      ADD_FAILURE() << "message argument left as it was";
    } else if (message != nullptr) {
      r.has_message = true;
      r.message = message;
      // The message belongs to the caller and comes from malloc, so it is released here once it
      // has been copied.
      std::free(message);
    }
    return r;
  }

  // The expected text with every "@F" replaced by the file name.
  std::string with_file(std::string text) const {
    // The file name differs in each run, because the directory is temporary, so the tables can't
    // hold it and carry the mark until the comparison.
    for (size_t at = text.find("@F"); at != std::string::npos; at = text.find("@F", at))
      text.replace(at, 2, path_);
    return text;
  }

  ScopedEnv env_;
  TempDir dir_;
  std::string path_;
  kvoldapConfig config_;
};

// One file that must be refused, with the requirement flags to read it with and the complete
// message expected.
struct BadFile {
  const char *name;
  std::string content;
  int flags;
  std::string message;  // "@F" stands for the file name
};

// Mostly used to build lines and values of an exact length, where the sums at the call show the
// part taken up by the key.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// Test names say enough; gtest would otherwise dump the bytes.
void PrintTo(const BadFile &c, std::ostream *os) { *os << c.name; }

std::string kLdapsRefused(int line) {
  return "kvoldapReadConfig: LDAP_HOST on line " + std::to_string(line) +
         " of @F holds an ldaps:// URL, which needs SSL: set ENABLE_SSL=true";
}

const BadFile kBadFiles[] = {
    {"UnknownKey", kMandatory + "LDAP_PORT=389\n", 1,
     "kvoldapReadConfig: unknown key value 'LDAP_PORT' on line 5 of @F"},
    {"EmptyKey", kMandatory + "=value\n", 1,
     "kvoldapReadConfig: unknown key value '' on line 5 of @F"},
    {"NoEquals", "LDAP_HOST\n", 1, "kvoldapReadConfig: error parsing line 1 of config file @F"},
    {"NulByte", std::string("LDAP_HOST=a\0b\n", 14), 1,
     "kvoldapReadConfig: error parsing line 1 of config file @F"},
    {"DuplicateText", kMandatory + "ldap_host=ldap2\n", 1,
     "kvoldapReadConfig: duplicate key value for ldap_host on line 5 of @F"},
    {"DuplicateBoolean", "DEBUG=false\nLDAP_HOST=h\nDebug=true\n", 1,
     "kvoldapReadConfig: duplicate key value for Debug on line 3 of @F"},
    {"DuplicateChoice", "SECURITY_PROTOCOL=ALL\nSECURITY_PROTOCOL=ALL\n", 1,
     "kvoldapReadConfig: duplicate key value for SECURITY_PROTOCOL on line 2 of @F"},
    {"DuplicateAfterNonEmptyText", "SEARCH_PW=x\nSEARCH_PW=\n", 1,
     "kvoldapReadConfig: duplicate key value for SEARCH_PW on line 2 of @F"},
    {"BooleanEmpty", kMandatory + "DEBUG=\n", 1,
     "kvoldapReadConfig: bad value '' for key 'DEBUG' on line 5 of @F"},
    {"BooleanWord", kMandatory + "ENABLE_SSL = yes\n", 1,
     "kvoldapReadConfig: bad value 'yes' for key 'ENABLE_SSL' on line 5 of @F"},
    {"ChoiceWord", kMandatory + "SECURITY_PROTOCOL=TLSV13\n", 1,
     "kvoldapReadConfig: bad value 'TLSV13' for key 'SECURITY_PROTOCOL' on line 5 of @F"},
    {"ChoiceOfOtherKey", kMandatory + "GROUP_LOOKUP_METHOD=ALL\n", 1,
     "kvoldapReadConfig: bad value 'ALL' for key 'GROUP_LOOKUP_METHOD' on line 5 of @F"},
    {"SecondsAboveADay", kMandatory + "NETWORK_TIMEOUT=86401\n", 1,
     "kvoldapReadConfig: bad value '86401' for key 'NETWORK_TIMEOUT' on line 5 of @F\n"
     "(whole seconds from 0 to 86400; 0 means no limit)"},
    {"SecondsNegative", kMandatory + "OPERATION_TIMEOUT=-1\n", 1,
     "kvoldapReadConfig: bad value '-1' for key 'OPERATION_TIMEOUT' on line 5 of @F\n"
     "(whole seconds from 0 to 86400; 0 means no limit)"},
    {"SecondsNotANumber", kMandatory + "OPERATION_TIMEOUT=10s\n", 1,
     "kvoldapReadConfig: bad value '10s' for key 'OPERATION_TIMEOUT' on line 5 of @F\n"
     "(whole seconds from 0 to 86400; 0 means no limit)"},
    {"SecondsEmpty", kMandatory + "NETWORK_TIMEOUT=\n", 1,
     "kvoldapReadConfig: bad value '' for key 'NETWORK_TIMEOUT' on line 5 of @F\n"
     "(whole seconds from 0 to 86400; 0 means no limit)"},
    {"SecondsOverflow", kMandatory + "NETWORK_TIMEOUT=99999999999999999999\n", 1,
     "kvoldapReadConfig: bad value '99999999999999999999' for key 'NETWORK_TIMEOUT' on line 5 of @F\n"
     "(whole seconds from 0 to 86400; 0 means no limit)"},
    {"DuplicateSeconds", "NETWORK_TIMEOUT=0\nnetwork_timeout=5\n", 1,
     "kvoldapReadConfig: duplicate key value for network_timeout on line 2 of @F"},
    {"TextTooLong", "USER_OBJECTCLASS=" + repeat('o', 129) + "\n", 1,
     "kvoldapReadConfig: line 1 of @F\nvalue for key 'USER_OBJECTCLASS' is too long (129 "
     "bytes, max 128)\nvalue='" + repeat('o', 129) + "'"},
    {"SearchPasswordTooLong", "SEARCH_PW=" + repeat('s', 257) + "\n", 1,
     "kvoldapReadConfig: line 1 of @F\nvalue for key 'SEARCH_PW' is too long (257 bytes, max "
     "256)\nvalue=''"},
    {"KeyFilePasswordTooLong", "ssl_pw=" + repeat('k', 300) + "\n", 1,
     "kvoldapReadConfig: line 1 of @F\nvalue for key 'ssl_pw' is too long (300 bytes, max "
     "256)\nvalue=''"},
    {"LineTooLong", "LDAP_HOST=h\nSEARCH_DN=" + repeat('d', 1094 - 10) + "\n", 1,
     "kvoldapReadConfig:\nline 2 is too long (max 1095 including trailing NULL and CR/LF)\n"
     "config file: @F"},
    {"LastLineTooLongWithoutLineEnd", "SEARCH_DN=" + repeat('d', 1094 - 10), 1,
     "kvoldapReadConfig:\nline 1 is too long (max 1095 including trailing NULL and CR/LF)\n"
     "config file: @F"},
    {"NoHost", "USER_OBJECTCLASS=a\nAUTHID_ATTRIBUTE=b\nUSERID_ATTRIBUTE=c\n", 1,
     "kvoldapReadConfig: no value for key 'LDAP_HOST' found in @F"},
    {"EmptyHost", "LDAP_HOST=\nUSER_OBJECTCLASS=a\nAUTHID_ATTRIBUTE=b\nUSERID_ATTRIBUTE=c\n", 1,
     "kvoldapReadConfig: no value for key 'LDAP_HOST' found in @F"},
    {"NoObjectClassBeforeNoAuthId", "LDAP_HOST=h\n", 1,
     "kvoldapReadConfig: no value for key 'USER_OBJECTCLASS' found in @F"},
    {"NoAuthIdAttribute", "LDAP_HOST=h\nUSER_OBJECTCLASS=a\n", 0,
     "kvoldapReadConfig: no value for key 'AUTHID_ATTRIBUTE' found in @F"},
    {"NoUserIdWithFlag1", "LDAP_HOST=h\nUSER_OBJECTCLASS=a\nAUTHID_ATTRIBUTE=b\n", 1,
     "kvoldapReadConfig: no value for key 'USERID_ATTRIBUTE' found in @F"},
    {"NoGroupObjectClassWithFlag2", kMandatory, 2,
     "kvoldapReadConfig: no value for key 'GROUP_OBJECTCLASS' found in @F"},
    {"NoGroupLookupAttributeWithFlag2", kMandatory + "GROUP_OBJECTCLASS=g\n", 2,
     "kvoldapReadConfig: no value for key 'GROUP_LOOKUP_ATTRIBUTE' found in @F"},
    {"NoGroupNameAttributeWithFlag2",
     kMandatory + "GROUP_OBJECTCLASS=g\nGROUP_LOOKUP_ATTRIBUTE=m\n", 2,
     "kvoldapReadConfig: no value for key 'GROUPNAME_ATTRIBUTE' found in @F"},
    {"NoGroupMethodWithFlag2",
     kMandatory + "GROUP_OBJECTCLASS=g\nGROUP_LOOKUP_ATTRIBUTE=m\nGROUPNAME_ATTRIBUTE=cn\n", 3,
     "kvoldapReadConfig: a value must be specified for GROUP_LOOKUP_METHOD in @F"},
    // An ldaps URL is never connected without SSL: refused while
    // ENABLE_SSL is not true, with LDAP_HOST's line, wherever ENABLE_SSL is.
    {"LdapsUrl", "; servers\nLDAP_HOST=ldaps://127.0.0.1:6362\n" + kMandatory.substr(kMandatory.find('\n') + 1),
     1, kLdapsRefused(2)},
    {"LdapsUrlCapitals", "LDAP_HOST = LDAPS://ldap1.example.com\n" + kMandatory.substr(kMandatory.find('\n') + 1),
     1, kLdapsRefused(1)},
    {"LdapsUrlInTheMiddleOfTheList",
     "USER_OBJECTCLASS=a\nLDAP_HOST=ldap1 <URL:lDaPs://ldap2:636/> ldap3:389\nAUTHID_ATTRIBUTE=b\n"
     "USERID_ATTRIBUTE=c\n",
     1, kLdapsRefused(2)},
    {"LdapsUrlWithSslFalseBefore", "ENABLE_SSL=false\nLDAP_HOST=ldaps://h\n" + kMandatory.substr(kMandatory.find('\n') + 1),
     1, kLdapsRefused(2)},
    {"LdapsUrlWithSslFalseAfter", "LDAP_HOST=ldaps://h\n" + kMandatory.substr(kMandatory.find('\n') + 1) + "ENABLE_SSL=FALSE\n",
     1, kLdapsRefused(1)},
    // A missing mandatory key is reported first.
    {"LdapsUrlAndNoObjectClass", "LDAP_HOST=ldaps://h\n", 1,
     "kvoldapReadConfig: no value for key 'USER_OBJECTCLASS' found in @F"},
    // A CR LF pair split by the length limit is one line end, not two lines.
    {"SplitCrLfKeepsLineNumbers",
     "SEARCH_DN=cn=x ;" + repeat('c', 1093 - 16) + "\r\nBOGUS=1\r\n", 1,
     "kvoldapReadConfig: unknown key value 'BOGUS' on line 2 of @F"},
};

// Joins the file helpers of ConfigTest with one table row per test, so every row gets a fresh
// directory, environment and record.
class BadFileTest : public ConfigTest, public ::testing::WithParamInterface<BadFile> {};

// The whole text is compared, so a change of wording, line number or line break in the reader has
// to be made in the table as well.
TEST_P(BadFileTest, FailsWithItsMessage) {
  const BadFile &c = GetParam();
  ReadResult r = read_file_content(c.content, c.flags);
  // -25 stands for a file that was opened but could not be accepted. A file that could not be
  // found or opened gives -19, as the LocateTest cases show.
  EXPECT_EQ(r.rc, -25);
  ASSERT_TRUE(r.has_message);
  EXPECT_EQ(r.message, with_file(c.message));
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores, or gtest rejects it.
INSTANTIATE_TEST_SUITE_P(Messages, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto &p) { return std::string(p.param.name); });

// One file that mixes the permitted spellings: keys and fixed words in either case, blanks around
// the equals sign, comments, CR LF and a last line without an end. SEARCH_PW appears twice, which
// passes because the first value is empty; DuplicateAfterNonEmptyText above covers the refused
// order.
TEST_F(ConfigTest, ReadsKeysCommentsAndSpacingWithoutRegardToCase) {
  ReadResult r = read_file_content(
      "; a comment line\n"
      "   \t ; only blanks and a comment\n"
      "\n"
      "  ldap_host  =  ldap1.example.com ldap2.example.com   ; two hosts\n"
      "Enable_Ssl=TRUE\n"
      "SEARCH_PW=\n"
      "search_dn=cn=searcher,dc=example,dc=com\n"
      "SEARCH_PW=\tpa=ss word \t\r\n"
      "security_protocol=tlsv12\n"
      "GROUP_LOOKUP_METHOD=search_by_dn\n"
      "USER_OBJECTCLASS=inetOrgPerson\n"
      "AUTHID_ATTRIBUTE=employeeNumber\n"
      "USERID_ATTRIBUTE=uid\n"
      "NESTED_GROUPS=True\n"
      "FIPS_MODE=FALSE\n"
      "follow_referrals=false");  // the last line has no line end
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_FALSE(r.has_message);
  // The blank between the two hosts stays, while the blanks around the value and the comment after
  // the semicolon are gone.
  EXPECT_STREQ(config_.ldap_host, "ldap1.example.com ldap2.example.com");
  EXPECT_EQ(config_.enable_ssl, 1);
  EXPECT_STREQ(config_.search_dn, "cn=searcher,dc=example,dc=com");
  // The line is split at its first equals sign, so the second one belongs to the value. The tab in
  // front and the blank, tab and CR behind are removed, but the blank inside the password is kept.
  EXPECT_STREQ(config_.search_pw, "pa=ss word");
  // Not a key of its own: it is 1 here, where SEARCH_DN and SEARCH_PW are given, and 0 in
  // AppliesDefaultsToKeysNotGiven, where neither is.
  EXPECT_EQ(config_.search_identity, 1);
  // Fixed words are stored as numbers: TLSV12 gives 2 here and ALL gives 1 in ChoicesAndFlags,
  // while a key that is missing leaves -1.
  EXPECT_EQ(config_.security_protocol, 2);
  // The number depends on the key: SEARCH_BY_DN is 2 and USER_ATTRIBUTE is 1, and a word of
  // another key, such as ALL, is refused.
  EXPECT_EQ(config_.group_lookup_method, 2);
  EXPECT_EQ(config_.nested_groups, 1);
  EXPECT_EQ(config_.fips_mode, 0);
  EXPECT_EQ(config_.follow_referrals, 0);
  // DEBUG is not in this file, so this 0 is the default and not a value that was read.
  EXPECT_EQ(config_.debug, 0);
}

TEST_F(ConfigTest, LdapsUrlIsAcceptedWithSsl) {
  // The mandatory lines without the first one, LDAP_HOST. Each file brings its own host line, and
  // a second one would fail as a duplicate.
  const std::string rest = kMandatory.substr(kMandatory.find('\n') + 1);
  // The first two files place ENABLE_SSL after and before the host line, so the check can't be
  // made while LDAP_HOST is being read. The third leaves SSL off and must pass, because "ldaps" is
  // not followed by "://" anywhere in it.
  for (const std::string &file : {"LDAP_HOST=ldaps://h:636\n" + rest + "ENABLE_SSL=true\n",
                                  "Enable_SSL=TRUE\nLDAP_HOST=h1 LDAPS://h2\n" + rest,
                                  // "ldaps" as a host name is no URL.
                                  "LDAP_HOST=ldaps ldap://ldaps:389\n" + rest}) {
    ReadResult r = read_file_content(file);
    EXPECT_EQ(r.rc, 0) << file << r.message;
  }
}

// The record holds 0x5A bytes before the read, so every value found here was written by the
// reader. A changed default has to be changed here too.
TEST_F(ConfigTest, AppliesDefaultsToKeysNotGiven) {
  ReadResult r = read_file_content(kMandatory);
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(config_.search_identity, 0);
  EXPECT_EQ(config_.enable_ssl, 0);
  EXPECT_EQ(config_.debug, 0);
  EXPECT_EQ(config_.nested_groups, 0);
  // FIPS_MODE and FOLLOW_REFERRALS are on unless the file turns them off; the other true/false
  // keys are off unless it turns them on.
  EXPECT_EQ(config_.fips_mode, 1);
  EXPECT_EQ(config_.follow_referrals, 1);
  // Choices and timeouts keep -1 for "not given". For the timeouts this has to differ from 0,
  // which a file may state and which means no limit.
  EXPECT_EQ(config_.group_lookup_method, -1);
  EXPECT_EQ(config_.security_protocol, -1);
  EXPECT_EQ(config_.network_timeout, -1);
  EXPECT_EQ(config_.operation_timeout, -1);
  // Text fields not given are empty, whatever the record held before.
  EXPECT_STREQ(config_.search_pw, "");
  EXPECT_STREQ(config_.user_basedn, "");
  EXPECT_STREQ(config_.ssl_extn_sigalg, "");
}

TEST_F(ConfigTest, ChoicesAndFlags) {
  ReadResult r = read_file_content(kMandatory +
                                   "SECURITY_PROTOCOL=all\nGROUP_LOOKUP_METHOD=User_Attribute\n"
                                   "DEBUG=true\n");
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(config_.security_protocol, 1);
  EXPECT_EQ(config_.group_lookup_method, 1);
  EXPECT_EQ(config_.debug, 1);
  // Both ends of the accepted range, 0 and 86400. SecondsAboveADay and SecondsNegative in
  // kBadFiles take the values just outside it, 86401 and -1.
  r = read_file_content(kMandatory + "network_timeout = 0\nOPERATION_TIMEOUT=86400 ; a day\n");
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(config_.network_timeout, 0);
  EXPECT_EQ(config_.operation_timeout, 86400);
  // Without flag 1 USERID_ATTRIBUTE may be missing.
  r = read_file_content("LDAP_HOST=h\nUSER_OBJECTCLASS=a\nAUTHID_ATTRIBUTE=b\n", 0);
  // The same three lines are refused with flag 1, in NoUserIdWithFlag1.
  EXPECT_EQ(r.rc, 0) << r.message;
}

TEST_F(ConfigTest, LineOf1093CharactersIsAccepted) {
  // 1083 characters of value and 10 of key make 1093, the longest line that is accepted; with LF
  // and NUL it comes to exactly 1095.
  std::string dn = repeat('d', 1093 - 10);  // "SEARCH_DN=" and the value
  // With CR LF the line needs 1096 bytes and still has to pass, so the limit holds for the text
  // and not for the kind of line end.
  for (const std::string &line_end : {std::string("\n"), std::string("\r\n"), std::string()}) {
    ReadResult r = read_file_content(kMandatory + "SEARCH_DN=" + dn + line_end);
    // The value itself is over SEARCH_DN's limit, which shows the line got through.
    EXPECT_EQ(r.message, with_file("kvoldapReadConfig: line 5 of @F\nvalue for key 'SEARCH_DN' "
                                   "is too long (1083 bytes, max 1024)\nvalue='" +
                                   dn + "'"));
  }
  // The value limit applies after trailing blanks are removed: 1028 characters follow the equals
  // sign, 1024 remain, and that is just allowed.
  ReadResult r = read_file_content(kMandatory + "SEARCH_DN=" + repeat('d', 1024) + "    \n");
  EXPECT_EQ(r.rc, 0) << r.message;
}

// Every text key, at its limit and one byte over.
struct Limit {
  const char *key;
  // In bytes, without the closing NUL.
  size_t limit;
};

// Test names say enough; gtest would otherwise dump the bytes.
void PrintTo(const Limit &c, std::ostream *os) { *os << c.key; }

// These numbers repeat the reader's own limits on purpose, so that a change there shows up as a
// failure here. A new text key needs a row of its own to be covered.
const Limit kLimits[] = {
    {"LDAP_HOST", 500},           {"SSL_KEYFILE", 1024},         {"SSL_PW", 256},
    {"SEARCH_DN", 1024},          {"SEARCH_PW", 256},            {"USER_BASEDN", 1024},
    {"USERID_ATTRIBUTE", 128},    {"AUTHID_ATTRIBUTE", 128},     {"USER_OBJECTCLASS", 128},
    {"GROUP_BASEDN", 1024},       {"GROUP_OBJECTCLASS", 128},    {"GROUP_LOOKUP_ATTRIBUTE", 128},
    {"GROUPNAME_ATTRIBUTE", 128}, {"SSL_EXTN_SIGALG", 512},
};

// Gives each text key its own test with a fresh file and record.
class LimitTest : public ConfigTest, public ::testing::WithParamInterface<Limit> {};

// Reads the key twice, at its limit and one byte over, and looks at the stored field after the
// first read and at the message after the second. For USER_OBJECTCLASS that means 128 bytes
// stored, then "is too long (129 bytes, max 128)".
TEST_P(LimitTest, AcceptsTheLimitAndRefusesOneMore) {
  const Limit &c = GetParam();
  std::string at_limit = std::string(c.key) + "=" + repeat('v', c.limit) + "\n";
  // The key under test comes first, so its value is stored before anything later can fail. For
  // LDAP_HOST, for example, the read then stops at the line in kMandatory that gives the key
  // again.
  ReadResult r = read_file_content(at_limit + kMandatory, 0);
  // A mandatory key given twice is a duplicate; that too shows the value was stored.
  if (r.rc != 0) {
    EXPECT_NE(r.message.find("duplicate key value for"), std::string::npos) << r.message;
  }
  const KvoldapKey *key = nullptr;
  // Finds the reader's description of the key by name; it leads to the field in the record and
  // says whether the value is secret.
  for (const KvoldapKey &k : kvoldapConfigKeys())
    if (std::string(k.name) == c.key) key = &k;
  ASSERT_NE(key, nullptr);
  // The full length shows that nothing was cut off and that the field has room for the closing
  // NUL. It holds after a duplicate error too, since a failed read keeps what was stored.
  EXPECT_EQ(std::strlen(kvoldapKeyText(config_, *key)), c.limit);

  // Again on the first line, so the length error is met before any duplicate.
  std::string over = std::string(c.key) + "=" + repeat('v', c.limit + 1) + "\n";
  r = read_file_content(over + kMandatory, 0);
  EXPECT_EQ(r.rc, -25);
  std::string expected = "is too long (" + std::to_string(c.limit + 1) + " bytes, max " +
                         std::to_string(c.limit) + ")";
  EXPECT_NE(r.message.find(expected), std::string::npos) << r.message;
  bool secret = key->secret;
  // The message must quote the refused value for an ordinary key and must leave it out for a
  // secret one. Comparing the two truth values tests both directions at once.
  EXPECT_EQ(r.message.find(repeat('v', c.limit + 1)) == std::string::npos, secret);
}

INSTANTIATE_TEST_SUITE_P(Keys, LimitTest, ::testing::ValuesIn(kLimits),
                         [](const auto &p) { return std::string(p.param.key); });

// Takes secrets through several kinds of failure: a duplicate, a bad value on a later line, a
// value over the limit and missing mandatory keys.
TEST_F(ConfigTest, SecretsNeverAppearInMessages) {
  const std::string secret = "Sup3rSecret";
  const std::string lines[] = {
      "SEARCH_PW=" + secret + "\nSEARCH_PW=" + secret + "\n",
      "SSL_PW=" + secret + "\nssl_pw=" + secret + "\n",
      "SEARCH_PW=" + secret + "\nDEBUG=maybe\n",
      "SEARCH_PW=" + secret + repeat('x', 300) + "\n",
      "SEARCH_PW=" + secret + "\n",  // mandatory keys missing
  };
  for (const std::string &content : lines) {
    ReadResult r = read_file_content(content);
    // Makes sure the file really was refused; after a success there would be no message and the
    // search below would prove nothing.
    EXPECT_EQ(r.rc, -25);
    EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  }
}

TEST_F(ConfigTest, FailureKeepsWhatWasReadBeforeTheFailingLine) {
  ReadResult r = read_file_content("LDAP_HOST=h1\nSEARCH_DN=cn=x\nBAD LINE\nDEBUG=true\n");
  EXPECT_EQ(r.rc, -25);
  EXPECT_STREQ(config_.ldap_host, "h1");
  EXPECT_STREQ(config_.search_dn, "cn=x");
  // No defaults were applied: the flags still say "not seen".
  EXPECT_EQ(config_.debug, -1);
  EXPECT_EQ(config_.enable_ssl, -1);
  // Still 0 although SEARCH_DN was stored, so this flag is worked out only once the whole file has
  // been accepted.
  EXPECT_EQ(config_.search_identity, 0);
}

// The first file sets DEBUG and SEARCH_DN, the second gives neither. A reader that did not clear
// the record would keep the old values or report the keys as duplicates.
TEST_F(ConfigTest, ReadingAgainStartsFromAnEmptyRecord) {
  ASSERT_EQ(read_file_content(kMandatory + "DEBUG=true\nSEARCH_DN=cn=x\n").rc, 0);
  ReadResult r = read_file_content(kMandatory);
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(config_.debug, 0);
  EXPECT_STREQ(config_.search_dn, "");
  EXPECT_EQ(config_.search_identity, 0);
}

// Locating the file. The record stays as it was until the file is open.
class LocateTest : public ConfigTest {
 protected:
  // Compares every byte with the fill from SetUp, so a single field cleared too early is noticed.
  // It suits tests whose reads all fail before the file is open.
  void expect_untouched() {
    kvoldapConfig sentinel;
    std::memset(&sentinel, 0x5A, sizeof sentinel);
    EXPECT_EQ(std::memcmp(&config_, &sentinel, sizeof sentinel), 0);
  }
};

TEST_F(LocateTest, NeitherVariableSet) {
  env_.unset("KVOLDAPSecurityConfig");
  ReadResult r = read_config();
  // -19 covers a configuration that can't be located or opened; a variable whose value is too long
  // gives -25 instead.
  EXPECT_EQ(r.rc, -19);
  EXPECT_EQ(r.message, kKvoPathNotSet);
  // An empty variable counts the same as one that is not set.
  env_.set("KVOPATH", "");
  env_.set("KVOLDAPSecurityConfig", "");
  r = read_config();
  EXPECT_EQ(r.rc, -19);
  EXPECT_EQ(r.message, kKvoPathNotSet);
  expect_untouched();
}

TEST_F(LocateTest, HomeDirectoryGivesTheDefaultName) {
  // Being empty, this variable gives way to KVOPATH, under which the file is looked for as
  // cfg/DIDIZUVOSecurity.ini.
  env_.set("KVOLDAPSecurityConfig", "");
  env_.set("KVOPATH", dir_.path().string());
  std::filesystem::create_directory(dir_ / "cfg");
  write_file(dir_ / "cfg" / "DIDIZUVOSecurity.ini", kMandatory);
  ReadResult r = read_config();
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_STREQ(config_.ldap_host, "ldap1");

  // The function is given no size, so the caller must provide room for the longest path and its
  // NUL.
  char path[kKvoldapMaxPath + 1];
  char *message = nullptr;
  ASSERT_EQ(kvoldapGetDefaultConfigPath(path, &message), 0);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(std::string(path), dir_.path().string() + "/cfg/DIDIZUVOSecurity.ini");
}

TEST_F(LocateTest, HomeDirectoryLengthLimits) {
  env_.unset("KVOLDAPSecurityConfig");
  // 25 characters. With the 12 of "/nonexistent", the padding below is 1023 - 25 - 12 = 986, which
  // makes a home of 998 and a joined name of 1023.
  const std::string tail = "/cfg/DIDIZUVOSecurity.ini";
  // The joined name may have 1023 characters.
  std::string home = "/nonexistent" + repeat('h', 1023 - tail.size() - 12);
  env_.set("KVOPATH", home);
  ReadResult r = read_config();
  EXPECT_EQ(r.rc, -19);
  // One name component of about 1000 bytes: the system refuses the name.
  EXPECT_EQ(r.message, cannot_open(home + tail, std::strerror(ENAMETOOLONG)));
  // One character more than the home above gives a joined name of 1024, the first that is too
  // long. The larger sizes check that a much longer value is refused in the same way.
  for (size_t length : {home.size() + 1, size_t(2047), size_t(2048), size_t(5000)}) {
    env_.set("KVOPATH", "/" + repeat('h', length - 1));
    r = read_config();
    EXPECT_EQ(r.rc, -25) << length;
    EXPECT_EQ(r.message, "kvoldapGetDefaultConfigPath: value for KVOPATH is too long");
  }
  expect_untouched();
}

TEST_F(LocateTest, NamedFileLengthLimit) {
  // The prefix has 13 characters, so the name is exactly 1023 long. The missing directory comes
  // first in the path, so the system reports ENOENT before it gets to the overlong last part.
  std::string name = "/nonexistent/" + repeat('n', 1023 - 13);
  env_.set("KVOLDAPSecurityConfig", name);
  ReadResult r = read_config();
  EXPECT_EQ(r.rc, -19);
  EXPECT_EQ(r.message, cannot_open(name, std::strerror(ENOENT)));
  // One more character makes 1024, and the name is refused for its length without an attempt to
  // open it.
  env_.set("KVOLDAPSecurityConfig", name + "n");
  r = read_config();
  EXPECT_EQ(r.rc, -25);
  EXPECT_EQ(r.message,
            "kvoldapReadConfig: value for environment variable KVOLDAPSecurityConfig is too long");
  expect_untouched();
}

// Each failure to open says why on a second line; the first stays as it is.
TEST_F(LocateTest, FileThatCannotBeOpenedSaysWhy) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A regular file that one case below uses as if it were a directory, which gives ENOTDIR.
  write_file(dir_ / "plain", "");
  const std::string loop = (dir_ / "loop").string();
  // A link that points to itself can't be resolved, so opening it gives ELOOP.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  // The reason is the system's text for the error, or the reader's own words where the name exists
  // but is not a regular file.
  struct Case {
    std::string name;
    std::string reason;
  };
  // A FIFO without a writer would block the host forever if it were opened.
  const Case cases[] = {
      {(dir_ / "missing.ini").string(), std::strerror(ENOENT)},
      {dir_.path().string(), std::strerror(EISDIR)},
      {(dir_ / "plain" / "DIDIZUVOSecurity.ini").string(), std::strerror(ENOTDIR)},
      {loop, std::strerror(ELOOP)},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const Case &c : cases) {
    env_.set("KVOLDAPSecurityConfig", c.name);
    ReadResult r = read_config();
    EXPECT_EQ(r.rc, -19) << c.name;
    EXPECT_EQ(r.message, cannot_open(c.name, c.reason));
  }
  expect_untouched();
}

TEST_F(LocateTest, UnreadableFileSaysPermissionDenied) {
  // Root passes permission checks, so the open would succeed and the test would fail without any
  // fault in the reader.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(path_, kMandatory, 0);
  ReadResult r = read_config();
  EXPECT_EQ(r.rc, -19);
  EXPECT_EQ(r.message, cannot_open(path_, std::strerror(EACCES)));
}

TEST_F(LocateTest, ReadErrorGivesItsMessage) {
  // A regular file whose first read fails (EIO: address 0 is not mapped).
  env_.set("KVOLDAPSecurityConfig", "/proc/self/mem");
  ReadResult r = read_config();
  EXPECT_EQ(r.rc, -25);
  EXPECT_EQ(r.message, "kvoldapReadConfig: error reading line 0 of config file /proc/self/mem");
}

TEST_F(ConfigTest, LongMessagesAreCutTo2047Characters) {
  // A deep directory gives a file name near the limit of 1023 characters.
  std::filesystem::path deep = dir_.path();
  while (deep.string().size() < 1023 - 300) deep /= repeat('p', 200);
  std::filesystem::create_directories(deep);
  // Fills the name up to 1023, with one character set aside for the slash: a directory of 800
  // characters gets a file name of 222.
  std::string name = (deep / repeat('f', 1023 - deep.string().size() - 1)).string();
  ASSERT_EQ(name.size(), 1023u);
  env_.set("KVOLDAPSecurityConfig", name);
  // The name with its 1023 characters and the quoted value with 1083 make 2106 even without the
  // words around them, so the message is bound to pass 2047.
  write_file(name, "SEARCH_DN=" + repeat('d', 1083) + "\n");
  ReadResult r = read_config();
  EXPECT_EQ(r.rc, -25);
  EXPECT_EQ(r.message.size(), 2047u);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning:
  // the cut is made at the end, and the file name stays whole.
  EXPECT_EQ(r.message.rfind("kvoldapReadConfig: line 1 of " + name, 0), 0u);
}

// Covers a failure, where there is a message but nowhere to put it, and a success, where null
// would otherwise be stored.
TEST_F(ConfigTest, NullMessageArgumentIsAllowed) {
  write_file(path_, "BAD\n");
  EXPECT_EQ(kvoldapReadConfig(&config_, 1, nullptr), -25);
  write_file(path_, kMandatory);
  EXPECT_EQ(kvoldapReadConfig(&config_, 1, nullptr), 0);
}

}  // namespace
