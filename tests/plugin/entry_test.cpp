// The module as a host sees it: loaded with dlopen, driven through the
// entry point and the function table it fills.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "didizuvo/kvo_auth_plugin.h"
#include "platform/env.h"
#include "platform/username.h"
#include "plugin_test_util.h"

namespace {

using plugin_test::ScopedEnv;
using plugin_test::TempDir;
using plugin_test::write_file;

const std::string kGoodConfig =
    "LDAP_HOST=localhost:1\n"
    "USER_OBJECTCLASS=inetOrgPerson\n"
    "AUTHID_ATTRIBUTE=employeeNumber\n"
    "USERID_ATTRIBUTE=uid\n";

// One call of the log callback. The length is kept as it was passed, so that tests can compare it
// with the real length of the text.
struct LogLine {
  int32_t level;
  std::string text;
  int32_t length;
};
// Global because the callback is given no pointer to a test object. SetUp empties it, and tests
// empty it again when they want to see only what a later call logs.
std::vector<LogLine> g_log;

// The text is copied since the pointer need not outlive the call, and a null is recorded as a
// visible word because a string can't be made from it.
extern "C" int32_t capture_log(int32_t level, const char *message, int32_t length) {
  g_log.push_back({level, message != nullptr ? message : "(null)", length});
  return 12345;  // ignored by the plug-in
}

// Loaded once for the process, as a host would.
void *module() {
  // The static local makes dlopen run once, and the handle is never closed, so state inside the
  // module carries over from test to test. RTLD_LOCAL keeps the module's symbols out of the lookup
  // for other libraries.
  static void *handle = dlopen(DZ_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// Looks the function up by name, as a host must, because the test is not linked against the
// module's entry point. The result is null when the name is not exported.
kvo_auth_init_fn entry_point() {
  return reinterpret_cast<kvo_auth_init_fn>(dlsym(module(), KVO_AUTH_ENTRY_POINT));
}

struct InitResult {
  int32_t rc = 0;
  bool has_message = false;
  std::string message;
  // Starts at -1 so that a length of 0 after a success shows that the module wrote it.
  int32_t length = -1;
};

// Fixture for starting the module and calling it through its table. The configuration is read when
// the entry point runs, so a test writes its file first, starts the module with init or call_init,
// and then uses table_.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because dlsym with a null handle would search the symbols of the whole program
    // instead of failing.
    ASSERT_NE(module(), nullptr) << dlerror();
    ASSERT_NE(entry_point(), nullptr);
    g_log.clear();
    env_.unset("KVOPATH");
    // The module sets this variable itself when SSL is enabled, so one left from outside or from
    // an earlier test would mislead the tests that look at it.
    env_.unset("ZEKIT_CLIENT_VERSION");
    config_path_ = (dir_ / "DIDIZUVOSecurity.ini").string();
    env_.set("KVOLDAPSecurityConfig", config_path_);
    // Bytes that are not zero show which members the entry point really fills, including those it
    // has to set to zero or null.
    std::memset(&table_, 0xA5, sizeof table_);
  }

  InitResult init(const std::string &config, int32_t api_version = 1) {
    write_file(config_path_, config);
    return call_init(api_version);
  }

  // Starts the module with whatever file and environment are in place, and suits tests that start
  // it again or without a file.
  InitResult call_init(int32_t api_version = 1) {
    char stale = 0;
    char *message = &stale;
    InitResult r;
    r.rc = entry_point()(api_version, &table_, capture_log, &message, &r.length);
    // Both outcomes must write the argument, null on success and a message on failure.
    EXPECT_NE(message, &stale);
    if (message != nullptr && message != &stale) {
      r.has_message = true;
      r.message = message;
      // Freed through the table, as a host does, so the slot has to be filled even when the start
      // failed.
      table_.free_error_message(message);
    }
    return r;
  }

  ScopedEnv env_;
  TempDir dir_;
  std::string config_path_;
  kvo_auth_functions table_;
};

// Checks the dynamic symbol table of the built module. Another exported name could clash with a
// symbol in the host, and a missing one would keep the host from loading the plug-in.
TEST(ModuleExports, OnlyTheEntryPointAndTheMarker) {
  std::string command = std::string("nm -D --defined-only ") + DZ_PLUGIN_MODULE;
  FILE *nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char address[64], type[8], name[900];
    // The widths are one less than the arrays, which leaves room for the NUL. Lines without three
    // fields are skipped.
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) == 3) names.insert(name);
  }
  // The exit status is checked before the names, so a missing nm tool or module file is not taken
  // for a wrong set of exports.
  ASSERT_EQ(pclose(nm), 0) << "nm failed";
  EXPECT_EQ(names, (std::set<std::string>{"kvosecClientAuthPluginInit", "vazaThisIsAKvoLibrary"}));
  void *handle = module();
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(dlsym(handle, KVO_AUTH_MARKER), nullptr);
  // Functions used inside the module must stay hidden from a host that looks them up by name.
  EXPECT_EQ(dlsym(handle, "kvoldapReadConfig"), nullptr);
  EXPECT_EQ(dlsym(handle, "kvoldapWhoAmI"), nullptr);
}

TEST_F(EntryTest, FillsTheTableAndSucceeds) {
  InitResult r = init(kGoodConfig);
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(r.has_message);
  // The length is written on success too, as 0 next to the null message.
  EXPECT_EQ(r.length, 0);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(table_.version, 1);
  EXPECT_EQ(table_.plugin_type, 0);
  EXPECT_EQ(table_.reserved, nullptr);
  EXPECT_NE(table_.whoami, nullptr);
  EXPECT_NE(table_.check_password, nullptr);
  EXPECT_NE(table_.free_token, nullptr);
  EXPECT_NE(table_.free_error_message, nullptr);
  EXPECT_NE(table_.terminate, nullptr);
}

TEST_F(EntryTest, ApiVersionChangesNothing) {
  InitResult first = init(kGoodConfig, 1);
  // A copy of the first table, to compare with the one filled for each other version.
  kvo_auth_functions seen = table_;
  for (int32_t version : {0, 2, -1, 0x7fffffff}) {
    // Cleared before every call, so equal bytes must come from that call and not from the one
    // before.
    std::memset(&table_, 0, sizeof table_);
    InitResult r = call_init(version);
    EXPECT_EQ(r.rc, first.rc);
    EXPECT_EQ(std::memcmp(&table_, &seen, sizeof seen), 0);
  }
  write_file(config_path_, "BAD\n");
  for (int32_t version : {1, 7}) {
    InitResult r = call_init(version);
    // A failure does not depend on the version either: 1 and 7 give the same code for the same bad
    // file.
    EXPECT_EQ(r.rc, -25);
  }
}

// A start that must fail, with its code and message.
struct FailingStart {
  const char *name;
  std::string config;  // empty: no configuration file named at all
  int32_t rc;
  std::string message;  // "@F" stands for the file name
};

// Test names say enough; gtest would otherwise dump the bytes.
void PrintTo(const FailingStart &c, std::ostream *os) { *os << c.name; }

// Covers both codes of the configuration reader, -19 and -25. The last row shows that the module
// asks for USERID_ATTRIBUTE, which the reader demands only with requirement flag 1.
const FailingStart kFailingStarts[] = {
    {"NoConfigurationFound", "", -19, plugin_test::kKvoPathNotSet},
    {"ConfigurationError", kGoodConfig + "DEBUG=\n", -25,
     "kvoldapReadConfig: bad value '' for key 'DEBUG' on line 5 of @F"},
    {"UserIdAttributeRequired", "LDAP_HOST=h\nUSER_OBJECTCLASS=a\nAUTHID_ATTRIBUTE=b\n", -25,
     "kvoldapReadConfig: no value for key 'USERID_ATTRIBUTE' found in @F"},
};

class FailingStartTest : public EntryTest, public ::testing::WithParamInterface<FailingStart> {};

// The host must get the same text in two ways, through the message argument and through the log
// callback, each with a length that leaves out the closing NUL.
TEST_P(FailingStartTest, ReturnsAndLogsTheMessage) {
  const FailingStart &c = GetParam();
  // SetUp has already removed KVOPATH, so after this neither variable names a file.
  if (c.config.empty()) env_.unset("KVOLDAPSecurityConfig");
  InitResult r = c.config.empty() ? call_init() : init(c.config);
  std::string expected = c.message;
  if (size_t at = expected.find("@F"); at != std::string::npos)
    expected.replace(at, 2, config_path_);
  EXPECT_EQ(r.rc, c.rc);
  ASSERT_TRUE(r.has_message);
  EXPECT_EQ(r.message, expected);
  EXPECT_EQ(r.length, static_cast<int32_t>(expected.size()));
  ASSERT_EQ(g_log.size(), 1u);
  // Level 2 is the one used for errors; the messages logged because of DEBUG have level 3.
  EXPECT_EQ(g_log[0].level, 2);
  EXPECT_EQ(g_log[0].text, expected);
  EXPECT_EQ(g_log[0].length, static_cast<int32_t>(expected.size()));
  // The table is filled all the same.
  EXPECT_EQ(table_.version, 1);
  EXPECT_NE(table_.free_error_message, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codes, FailingStartTest, ::testing::ValuesIn(kFailingStarts),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(EntryTest, WorksWithoutLogCallbackOrMessageArguments) {
  write_file(config_path_, "BAD\n");
  // The log callback, the message and its length are all left out, so the return code is the only
  // thing that tells the host of the failure.
  EXPECT_EQ(entry_point()(1, &table_, nullptr, nullptr, nullptr), -25);
  int32_t length = -1;
  char *message = nullptr;
  EXPECT_EQ(entry_point()(1, &table_, nullptr, &message, &length), -25);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(length, static_cast<int32_t>(std::strlen(message)));
  table_.free_error_message(message);
  // Without a message argument the failure is still logged.
  EXPECT_EQ(entry_point()(1, &table_, capture_log, nullptr, nullptr), -25);
  // Just one entry, since the two calls before had no callback to log through.
  EXPECT_EQ(g_log.size(), 1u);
}

// The configuration is good, so the -1 comes from the missing table alone.
TEST_F(EntryTest, NoFunctionTable) {
  write_file(config_path_, kGoodConfig);
  char *message = nullptr;
  int32_t length = 0;
  EXPECT_EQ(entry_point()(1, nullptr, capture_log, &message, &length), -1);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(message), "kvosecClientAuthPluginInit: the host passed no function table");
  std::free(message);  // no table, so no slot 4 to free it through
  EXPECT_EQ(g_log.size(), 1u);
}

TEST_F(EntryTest, ToolkitVersionVariableOnlyWithSsl) {
  init(kGoodConfig);
  EXPECT_FALSE(dz::platform::env_get("ZEKIT_CLIENT_VERSION").has_value());
  init(kGoodConfig + "ENABLE_SSL=false\n");
  EXPECT_FALSE(dz::platform::env_get("ZEKIT_CLIENT_VERSION").has_value());
  // A configuration error stops before the variable.
  init(kGoodConfig + "ENABLE_SSL=true\nDEBUG=x\n");
  // The file is read to its end before SSL is set up, so ENABLE_SSL=true on an earlier line has no
  // effect when a later line is bad.
  EXPECT_FALSE(dz::platform::env_get("ZEKIT_CLIENT_VERSION").has_value());

  init(kGoodConfig + "ENABLE_SSL=true\n");
  // The result of the start is left aside here, because the variable is expected whether or not
  // the SSL library can be loaded.
  EXPECT_EQ(dz::platform::env_get("ZEKIT_CLIENT_VERSION"), std::optional<std::string>("8"));
}

TEST_F(EntryTest, ToolkitVersionVariableSetByTheUserIsKept) {
  // An empty value counts as set by the user and must survive as well, so the module has to test
  // for presence and not for content.
  for (const char *value : {"7", ""}) {
    env_.set("ZEKIT_CLIENT_VERSION", value);
    init(kGoodConfig + "enable_ssl=TRUE\n");
    EXPECT_EQ(dz::platform::env_get("ZEKIT_CLIENT_VERSION"), std::optional<std::string>(value));
  }
}

// A host may clean up without knowing what it holds, so null is accepted for the token and for the
// message arguments. Where those arguments are given, they must be reset to null and 0 even though
// nothing went wrong.
TEST_F(EntryTest, FreeAndTerminateAcceptNull) {
  init(kGoodConfig);
  char stale = 0;
  char *message = &stale;
  int32_t length = 99;
  EXPECT_EQ(table_.free_token(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(table_.free_token(nullptr, &message, &length), 0);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(table_.free_error_message(nullptr), 0);
  message = &stale;
  length = 99;
  EXPECT_EQ(table_.terminate(&message, &length), 0);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(table_.terminate(nullptr, nullptr), 0);
  // A token is a malloc'd record; freeing it releases just that.
  void *token = std::calloc(1, sizeof(kvoldapToken));
  // The record is all zero, so it holds no pointers that freeing could follow.
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(table_.free_token(token, &message, &length), 0);
  EXPECT_TRUE(g_log.empty());
}

// What a whoami call returned. The buffers are part of the result, so a test can look at the bytes
// after the call.
struct WhoAmIResult {
  int32_t rc;
  std::string message;
  char authid[256];
  int32_t authid_len;
  char userid[256];
  int32_t userid_len;
  char domain[16];
  int32_t domain_len;
  int32_t domain_type;
};

WhoAmIResult call_whoami(const kvo_auth_functions &table) {
  WhoAmIResult r;
  // The buffers are filled with no NUL among the bytes, so an empty string found later proves that
  // the callback wrote its terminator.
  std::memset(&r.authid, 'x', sizeof r.authid);
  std::memset(&r.userid, 'x', sizeof r.userid);
  std::memset(&r.domain, 'x', sizeof r.domain);
  // A value none of the tests expects, which shows up any length or type left unset.
  r.authid_len = r.userid_len = r.domain_len = r.domain_type = 77;
  char *message = nullptr;
  int32_t length = -1;
  r.rc = table.whoami(r.authid, &r.authid_len, r.userid, &r.userid_len, 0, r.domain,
                      &r.domain_len, &r.domain_type, nullptr, 0, nullptr, &message, &length);
  if (message != nullptr) {
    r.message = message;
    EXPECT_EQ(length, static_cast<int32_t>(r.message.size()));
    // Released through the table here; the caller works with the copy in the result.
    table.free_error_message(message);
  }
  return r;
}

TEST_F(EntryTest, SslWithoutTheToolkitIsRefusedNeverDowngraded) {
  // No registry file, so no LibPath: the toolkit is nowhere to be found.
  env_.set("DIDIZUVO_REGISTRY", (dir_ / "no-registry.reg").string());
  const std::string expected =
      "kvoldapInitSSL: ldap_ssl_client_init failed, rc=118 (The SSL library cannot be "
      "loaded.), sslrc=118";
  // A key file and password are given, so the one thing missing is the library, and the failure
  // can't be put down to an incomplete configuration.
  InitResult r = init(kGoodConfig + "ENABLE_SSL=true\nSSL_KEYFILE=/k.p12\nSSL_PW=Key-Pw-3\n");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, expected);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].level, 2);
  // The callbacks open no session in the clear instead.
  g_log.clear();
  // A host might ignore the failed start and call on. Both callbacks must repeat the SSL error
  // instead of connecting without encryption.
  WhoAmIResult w = call_whoami(table_);
  EXPECT_EQ(w.rc, -1);
  EXPECT_EQ(w.message, expected);
  char *message = nullptr;
  int32_t length = 0;
  EXPECT_EQ(table_.check_password("alice", 5, 0, nullptr, 0, "pw", 2, nullptr, 0, nullptr, 0, 0,
                                  nullptr, &message, &length),
            -1);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(message), expected);
  table_.free_error_message(message);
  // The key file's password was part of the configuration, so the lines logged by the callbacks
  // are searched for it.
  for (const LogLine &line : g_log) EXPECT_EQ(line.text.find("Key-Pw-3"), std::string::npos);
}

TEST_F(EntryTest, WhoAmIReportsTheUserWhenTheDirectoryFails) {
  // Nothing listens on port 1, and without SEARCH_DN the search meets that.
  init(kGoodConfig);
  WhoAmIResult r = call_whoami(table_);
  std::string name;
  ASSERT_EQ(dz::platform::current_user_name(name), 0);
  EXPECT_STREQ(r.userid, name.c_str());
  // The user ID length counts the closing NUL, so a five-letter name gives 6, while the empty
  // authid and domain report 0.
  EXPECT_EQ(r.userid_len, static_cast<int32_t>(name.size() + 1));
  EXPECT_STREQ(r.authid, "");
  EXPECT_EQ(r.authid_len, 0);
  EXPECT_STREQ(r.domain, "");
  EXPECT_EQ(r.domain_len, 0);
  EXPECT_EQ(r.domain_type, 0);
  // The call fails, yet the user ID is filled in: the name of the operating system user is known
  // without the directory.
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message,
            "LDAP WhoAmI: can't determine LDAP user associated with\nOS user '" + name +
                "': LDAP error while searching for AuthID.\nUserid attribute='uid'  AuthID "
                "attribute='employeeNumber'\nuser objectClass='inetOrgPerson'  user base DN=''");
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.back().level, 2);
  EXPECT_EQ(g_log.back().text, r.message);
}

TEST_F(EntryTest, CallbacksRefuseAHalfReadConfiguration) {
  // The bad line is the fifth, so ENABLE_SSL on the sixth is not read. Working with such a record
  // would mean going on without the SSL the file asks for.
  init(kGoodConfig + "BAD LINE\nENABLE_SSL=true\n");
  g_log.clear();
  WhoAmIResult w = call_whoami(table_);
  // The code of the failed start again, with a message that names the callback the host called.
  EXPECT_EQ(w.rc, -25);
  EXPECT_EQ(w.message, "LDAP WhoAmI: the plug-in's configuration was not read successfully");
  char *message = nullptr;
  int32_t length = 0;
  EXPECT_EQ(table_.check_password("alice", 5, 0, nullptr, 0, "pw", 2, nullptr, 0, nullptr, 0,
                                  0, nullptr, &message, &length),
            -25);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(message),
            "LDAP CheckPassword: the plug-in's configuration was not read successfully");
  table_.free_error_message(message);
}

// One set of arguments for check_password. The lengths are separate from the strings because
// several cases make them disagree.
struct PasswordCase {
  const char *name;
  std::string userid;
  int32_t userid_len;  // kLen: the length of userid
  std::string password;
  int32_t password_len;  // kLen: the length of password
  const char *new_password;
  int32_t new_password_len;
  int32_t rc;
  // Some refusals give just the code and no text, which is different from an empty message.
  std::optional<std::string> message;  // nullopt: none handed back
};

// Must differ from the negative lengths that are passed as test data, -5 and -1.
constexpr int32_t kLen = -100;
const std::string kSecret = "s3cr3t!";
// Passed the argument checks and went on to look the user up, which fails
// with nothing listening on the configured port.
const std::string kLookedUp = "@looked-up";
// Only the start of the text is fixed, because the LDAP code that follows depends on how the
// connection failed.
constexpr const char *kLookupFailure = "kvoldapGetUserDN:\nLDAP search failed with ldap rc=";

// Test names say enough; gtest would otherwise dump the bytes.
void PrintTo(const PasswordCase &c, std::ostream *os) { *os << c.name; }

// The order of the checks shows in the rows: a new password is refused with -12 even when user ID
// and password are empty, and a new password of length 0 is ignored. 255 bytes is the most for
// either value. One NUL at the end of the user ID may be counted in its length, so "alice" with
// length 6 is looked up, while a NUL in the middle is refused. A rejected password gives -10, and
// problems with the user, including a failed search, give -2.
const PasswordCase kPasswordCases[] = {
    {"NewPasswordRefusedFirst", "", 0, "", 0, "n", 1, -12, "Change password not supported"},
    {"NewPasswordRefusedForValidUser", "alice", kLen, kSecret, kLen, "new", 3, -12,
     "Change password not supported"},
    {"EmptyNewPasswordIgnored", "alice", kLen, kSecret, kLen, "", 0, -2, kLookedUp},
    {"NoUserId", "", 0, kSecret, kLen, nullptr, 0, -2, std::nullopt},
    {"NegativeUserIdLength", "alice", -5, kSecret, kLen, nullptr, 0, -2, std::nullopt},
    {"UserIdOf255Bytes", std::string(255, 'u'), kLen, kSecret, kLen, nullptr, 0, -2,
     kLookedUp},
    {"UserIdOf256Bytes", std::string(256, 'u'), kLen, kSecret, kLen, nullptr, 0, -2,
     "LDAP CheckPassword:\nuserid too long: 256 bytes\n[truncated]:" + std::string(255, 'u') +
         "\n"},
    {"UserIdWithInnerNul", std::string("ali\0ce", 6), 6, kSecret, kLen, nullptr, 0, -2,
     "LDAP CheckPassword:\nuserid holds a NUL byte: 'ali'"},
    {"UserIdLengthCountingItsNul", std::string("alice\0", 6), 6, kSecret, kLen, nullptr, 0, -2,
     kLookedUp},
    {"PasswordOf255Bytes", "alice", kLen, kSecret + std::string(255 - kSecret.size(), 'p'), kLen,
     nullptr, 0, -2, kLookedUp},
    {"PasswordOf256Bytes", "alice", kLen, kSecret + std::string(256 - kSecret.size(), 'p'), kLen,
     nullptr, 0, -10, "LDAP CheckPassword:\nbad password length (256) for user 'alice'"},
    {"NegativePasswordLength", "alice", kLen, kSecret, -1, nullptr, 0, -10,
     "LDAP CheckPassword:\nbad password length (-1) for user 'alice'"},
    {"PasswordWithInnerNul", "alice", kLen, kSecret + std::string("\0xyz", 4), kLen, nullptr, 0,
     -10, std::nullopt},
    {"EmptyPassword", "alice", kLen, "", 0, nullptr, 0, -2, kLookedUp},
};

class PasswordArgumentTest : public EntryTest,
                             public ::testing::WithParamInterface<PasswordCase> {};

// DEBUG is turned on so that each message handed back can also be checked in the log, where the
// password must not appear either.
TEST_P(PasswordArgumentTest, Checks) {
  const PasswordCase &c = GetParam();
  init(kGoodConfig + "DEBUG=true\n");
  g_log.clear();
  int32_t userid_len = c.userid_len == kLen ? static_cast<int32_t>(c.userid.size()) : c.userid_len;
  int32_t password_len =
      c.password_len == kLen ? static_cast<int32_t>(c.password.size()) : c.password_len;
  char *message = nullptr;
  int32_t length = -1;
  void *token = nullptr;
  int32_t rc = table_.check_password(
      c.userid.empty() ? nullptr : c.userid.data(), userid_len, 0, nullptr, 0, c.password.data(),
      password_len, c.new_password, c.new_password_len, nullptr, 0, 4, &token, &message, &length);
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(token, nullptr);
  if (!c.message) {
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(length, 0);
    // A refusal without text leaves no trace in the log, even with DEBUG on.
    EXPECT_TRUE(g_log.empty());
    return;
  }
  ASSERT_NE(message, nullptr);
  std::string got = message;
  table_.free_error_message(message);
  if (*c.message == kLookedUp)
    EXPECT_EQ(got.rfind(kLookupFailure, 0), 0u) << got;
  else
    EXPECT_EQ(got, *c.message);
  EXPECT_EQ(length, static_cast<int32_t>(got.size()));
  EXPECT_EQ(got.find(kSecret), std::string::npos);
  // With DEBUG the message is also logged, at level 3, after the line
  // for the search when there was one.
  ASSERT_EQ(g_log.size(), *c.message == kLookedUp ? 2u : 1u);
  EXPECT_EQ(g_log.back().level, 3);
  EXPECT_EQ(g_log.back().text, got);
  for (const LogLine &line : g_log) EXPECT_EQ(line.text.find(kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordArgumentTest, ::testing::ValuesIn(kPasswordCases),
                         [](const auto &p) { return std::string(p.param.name); });

// The same kind of refusal as in the table, but without DEBUG=true: the host still gets its
// message and the log stays empty. The buffer holds far fewer than the 300 bytes claimed, so the
// length has to be rejected before the password is read.
TEST_F(EntryTest, PasswordCheckLogsNothingWithoutDebug) {
  init(kGoodConfig);
  g_log.clear();
  char *message = nullptr;
  int32_t length = 0;
  EXPECT_EQ(table_.check_password("alice", 5, 0, nullptr, 0, "pw", 300, nullptr, 0, nullptr, 0,
                                  0, nullptr, &message, &length),
            -10);
  EXPECT_NE(message, nullptr);
  EXPECT_TRUE(g_log.empty());
  table_.free_error_message(message);
}

}  // namespace
