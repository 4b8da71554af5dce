// Session options: limits, how each value is passed, copies handed out, the
// process default handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "didizuvo/ldap.h"
#include "libdebug/debug.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_ssl_io.h"

namespace {

// Exercises ldap_set_option and ldap_get_option over the kinds of value they carry: numbers,
// texts, control lists, a timeout, a function pointer and read-only information. Most tests run on
// a session that OptionsTest opens before the test and unbinds after it, so settings on that
// session don't carry over. Numbers are driven from a table whose rows do share one session.
// Several tests change the caller's data after a set, or preload the output variable, to tell a
// real copy or write from an untouched one. The debug mask and the options of the null handle
// outlive a session, so the tests that change them put them back.
enum class Pass { kAddress, kValue };

// One row of the table. A row with rc 0 must leave value in the option; any other rc must leave
// the option as it was.
struct IntCase {
  int option;
  int version;  // of the session the option is set on
  Pass pass;    // how the value goes in
  int value;
  int rc;
};

// Numeric options of a version 3 session go by address, of a version 2
// session as the value itself; the protocol version always by address;
// referrals, option 52 and the UTF-8 switch always as the value.
const IntCase kIntCases[] = {
    {LDAP_OPT_SIZELIMIT, 3, Pass::kAddress, 5, 0},
    {LDAP_OPT_SIZELIMIT, 3, Pass::kAddress, -1, LDAP_PARAM_ERROR},
    {LDAP_OPT_SIZELIMIT, 2, Pass::kValue, 7, 0},
    {LDAP_OPT_TIMELIMIT, 3, Pass::kAddress, 30, 0},
    {LDAP_OPT_TIMELIMIT, 3, Pass::kAddress, -5, LDAP_PARAM_ERROR},
    {LDAP_OPT_TIMELIMIT, 2, Pass::kValue, 9, 0},
    {LDAP_OPT_REFERRALS, 3, Pass::kValue, 0, 0},
    {LDAP_OPT_REFERRALS, 3, Pass::kValue, 5, LDAP_PARAM_ERROR},
    {LDAP_OPT_REFERRALS, 2, Pass::kValue, 0, 0},
    {LDAP_OPT_DEREF, 3, Pass::kAddress, 3, 0},
    {LDAP_OPT_DEREF, 3, Pass::kAddress, 4, LDAP_PARAM_ERROR},
    {LDAP_OPT_DEREF, 2, Pass::kValue, 2, 0},
    {LDAP_OPT_RESTART, 3, Pass::kAddress, 1, 0},
    {LDAP_OPT_RESTART, 3, Pass::kAddress, 2, LDAP_PARAM_ERROR},
    {LDAP_OPT_RESTART, 2, Pass::kValue, 1, 0},
    {LDAP_OPT_REFHOPLIMIT, 3, Pass::kAddress, 0, 0},
    {LDAP_OPT_REFHOPLIMIT, 3, Pass::kAddress, -1, LDAP_PARAM_ERROR},
    {LDAP_OPT_REFERRAL_HOP_LIMIT, 3, Pass::kAddress, 7, 0},
    {LDAP_OPT_REFERRAL_HOP_LIMIT, 2, Pass::kValue, 4, 0},
    {LDAP_OPT_SSL_TIMEOUT, 3, Pass::kAddress, 86400, 0},
    {LDAP_OPT_SSL_TIMEOUT, 3, Pass::kAddress, 86401, LDAP_PARAM_ERROR},
    {LDAP_OPT_SSL_TIMEOUT, 2, Pass::kValue, 0, 0},
    {LDAP_OPT_PROTOCOL_VERSION, 3, Pass::kAddress, 2, 0},
    {LDAP_OPT_PROTOCOL_VERSION, 3, Pass::kAddress, 4, LDAP_PARAM_ERROR},
    {LDAP_OPT_PROTOCOL_VERSION, 2, Pass::kAddress, 3, 0},
    {LDAP_OPT_OPT52, 3, Pass::kValue, 1, 0},
    {LDAP_OPT_OPT52, 3, Pass::kValue, 2, LDAP_PARAM_ERROR},
    {LDAP_OPT_OPT54, 3, Pass::kAddress, 2, 0},
    {LDAP_OPT_OPT54, 3, Pass::kAddress, 4, LDAP_PARAM_ERROR},
    {LDAP_OPT_OPT54, 2, Pass::kValue, 3, 0},
    {LDAP_OPT_UTF8_IO, 3, Pass::kValue, 0, 0},
    {LDAP_OPT_UTF8_IO, 3, Pass::kValue, 2, LDAP_PARAM_ERROR},
};

// A session starts as version 3, which NullAddressOnVersion3 relies on. If ldap_init fails, the
// fatal assertion in SetUp keeps the test body from running.
class OptionsTest : public ::testing::Test {
 protected:
  LDAP *ld = nullptr;
  void SetUp() override {
    ld = ldap_init("localhost", 389);
    ASSERT_NE(ld, nullptr);
  }
  void TearDown() override { ldap_unbind(ld); }
  // The version goes by address whatever version is current, so this works in both directions. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void set_version(int v) { ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v), LDAP_SUCCESS); }
  int get_int(int option) {
    // A value outside the tested ranges, so it shows up in a comparison if the getter reports
    // success without writing.
    int v = -999;
    EXPECT_EQ(ldap_get_option(ld, option, &v), LDAP_SUCCESS) << option;
    return v;
  }
};

// Rows build on each other through the shared session. The first sets the size limit to 5, the
// second tries -1 and must find 5 still there, and the third switches to version 2 and passes 7 as
// the value itself.
TEST_F(OptionsTest, IntegerLimitsAndPassing) {
  for (const IntCase &c : kIntCases) {
    SCOPED_TRACE(::testing::Message() << "option " << c.option << " v" << c.version << " value " << c.value);
    set_version(c.version);
    int before = get_int(c.option);
    int value = c.value;
    // With kValue the number itself is carried in the pointer argument, widened through intptr_t
    // to pointer size. It is no address, so a row with the wrong pass would make the library read
    // a number as a pointer or a pointer as a number.
    const void *in = c.pass == Pass::kAddress ? static_cast<const void *>(&value)
                                               : reinterpret_cast<const void *>(static_cast<intptr_t>(value));
    EXPECT_EQ(ldap_set_option(ld, c.option, in), c.rc);
    // Checked on success too: after a refused row, the next good row must replace the old error
    // with 0.
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), c.rc) << "the outcome is the session error";
    int now = get_int(c.option);
    EXPECT_EQ(now, c.rc == 0 ? c.value : before);
    if (c.option == LDAP_OPT_PROTOCOL_VERSION) set_version(3);
  }
}

TEST_F(OptionsTest, NullAddressOnVersion3) {
  // On a version 3 session these options expect an address, so null means a missing argument
  // rather than zero.
  const int by_address[] = {LDAP_OPT_SIZELIMIT,    LDAP_OPT_TIMELIMIT,   LDAP_OPT_DEREF,
                            LDAP_OPT_RESTART,      LDAP_OPT_REFHOPLIMIT, LDAP_OPT_DEBUG,
                            LDAP_OPT_SSL_TIMEOUT,  LDAP_OPT_PROTOCOL_VERSION, LDAP_OPT_REFERRAL_HOP_LIMIT,
                            LDAP_OPT_OPT54};
  for (int option : by_address) EXPECT_EQ(ldap_set_option(ld, option, nullptr), LDAP_PARAM_ERROR) << option;
  // On version 2 a null value is the number 0.
  set_version(2);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, nullptr), LDAP_SUCCESS);
}

TEST_F(OptionsTest, ReadOnlyAndUnknownOptionsCannotBeSet) {
  const int refused[] = {LDAP_OPT_SSL, LDAP_OPT_NOT_SSL, LDAP_OPT_API_INFO, LDAP_OPT_API_FEATURE_INFO,
                         LDAP_OPT_HOST_NAME, LDAP_OPT_ERROR_NUMBER, LDAP_OPT_ERROR_STRING, LDAP_OPT_EXT_ERROR,
                         LDAP_OPT_OPT55, LDAP_OPT_SSL_CERT_ELEMENT_673, LDAP_OPT_SSL_ENV_CIPHER,
                         LDAP_OPT_SSL_IN_USE, 12, 225, 300, -1};
  // A valid address holding a small number, so a refusal comes from the option and not from a null
  // argument.
  int one = 1;
  for (int option : refused) EXPECT_EQ(ldap_set_option(ld, option, &one), LDAP_PARAM_ERROR) << option;
  int v;
  // The same option can be set, as TextOptionsAreCopies does, but reading it is refused.
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_PROTOCOL, &v), LDAP_PARAM_ERROR) << "write only";
  EXPECT_EQ(ldap_get_option(ld, 12, &v), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_option(ld, 300, &v), LDAP_PARAM_ERROR);
  // The option itself is readable; the refusal is for the null destination.
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(OptionsTest, DebugMaskIsProcessWide) {
  // Kept so the mask can be restored at the end; otherwise later tests in this process would run
  // with the mask 0 set below.
  uint32_t saved = ldap_debug_get_mask();
  int mask = 0x10000;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_DEBUG, &mask), LDAP_PARAM_ERROR);
  mask = 0;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_DEBUG, &mask), LDAP_SUCCESS);
  EXPECT_EQ(get_int(LDAP_OPT_DEBUG), 0);
  ldap_debug_set_mask(saved);
}

TEST_F(OptionsTest, TextOptionsAreCopies) {
  char *out = nullptr;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER_EX, &out), LDAP_PARAM_ERROR) << "never set";
  char text[] = "TLS_AES_128_GCM_SHA256";
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER_EX, text), LDAP_SUCCESS);
  // Alters the caller's buffer after the set. The option must still return the original text,
  // which proves that the library kept its own copy.
  text[0] = 'X';
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER_EX, &out), LDAP_SUCCESS);
  EXPECT_STREQ(out, "TLS_AES_128_GCM_SHA256");
  ldap_memfree(out);
  // Null clears this option, and the next read fails just as it did before the first set.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER_EX, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER_EX, &out), LDAP_PARAM_ERROR);

  // Null means something else here: keep the current list. The order of the calls matters, since
  // the same null call fails while there is no list and succeeds once "352F0A" is stored.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, nullptr), LDAP_NO_MEMORY) << "no list to keep";
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, "352F0A"), LDAP_SUCCESS);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, nullptr), LDAP_SUCCESS) << "keeps the list";
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER, &out), LDAP_SUCCESS);
  EXPECT_STREQ(out, "352F0A");
  ldap_memfree(out);

  // Only the return codes can be checked, because this option can't be read back.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, "TLS12"), LDAP_SUCCESS);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, nullptr), LDAP_SUCCESS);

  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &out), LDAP_SUCCESS);
  EXPECT_STREQ(out, "localhost");
  ldap_memfree(out);
}

TEST_F(OptionsTest, ControlLists) {
  LDAPControl c = {const_cast<char *>("1.2.3"), {0, nullptr}, 0};
  LDAPControl *list[] = {&c, nullptr};
  for (int option : {LDAP_OPT_SERVER_CONTROLS, LDAP_OPT_CLIENT_CONTROLS}) {
    // A non-null start value shows that an empty list is reported by writing null, with
    // LDAP_SUCCESS.
    LDAPControl **out = reinterpret_cast<LDAPControl **>(1);
    ASSERT_EQ(ldap_get_option(ld, option, &out), LDAP_SUCCESS);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(ldap_set_option(ld, option, list), LDAP_SUCCESS);
    ASSERT_EQ(ldap_get_option(ld, option, &out), LDAP_SUCCESS);
    ASSERT_NE(out, nullptr);
    // The returned control must be a different object from the caller's, with an equal OID. That
    // copy is what ldap_control_free releases; c stays on the stack.
    EXPECT_NE(out[0], &c);
    EXPECT_STREQ(out[0]->ldctl_oid, "1.2.3");
    ldap_control_free(out);
  }
  // A critical client control is refused and the old list stays.
  LDAPControl crit = {const_cast<char *>("9.9"), {0, nullptr}, 1};
  LDAPControl *critical[] = {&crit, nullptr};
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, critical), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  LDAPControl **out = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CLIENT_CONTROLS, &out), LDAP_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out[0]->ldctl_oid, "1.2.3");
  ldap_control_free(out);
  // Server controls may be critical; none clears.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, critical), LDAP_SUCCESS);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, nullptr), LDAP_SUCCESS);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &out), LDAP_SUCCESS);
  EXPECT_EQ(out, nullptr);
}

TEST_F(OptionsTest, ConnectTimeout) {
  struct timeval *out = reinterpret_cast<struct timeval *>(1);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &out), LDAP_SUCCESS);
  EXPECT_EQ(out, nullptr);
  struct timeval tv = {2, 500};
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv), LDAP_SUCCESS);
  // Changes the caller's struct after the set; the read below must still give 2 seconds.
  tv.tv_sec = 99;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &out), LDAP_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->tv_sec, 2);
  EXPECT_EQ(out->tv_usec, 500);
  ldap_memfree(out);
  // Null removes the timeout. Reading it then succeeds and yields null, unlike the cipher text,
  // where reading an unset value is an error.
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, nullptr), LDAP_SUCCESS);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &out), LDAP_SUCCESS);
  EXPECT_EQ(out, nullptr);
}

// Serves only as an address to store and compare; the test never calls it.
int rebind(LDAP *, char **, char **, int *, int) { return 0; }

TEST_F(OptionsTest, RebindProcedure) {
  // The function pointer is itself the option value, so it is passed directly, while the getter
  // writes through the address of proc.
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REBIND_FN, reinterpret_cast<const void *>(&rebind)), LDAP_SUCCESS);
  LDAP_REBIND_PROC *proc = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_REBIND_FN, &proc), LDAP_SUCCESS);
  EXPECT_EQ(proc, &rebind);
}

TEST_F(OptionsTest, ApiInformation) {
  LDAPAPIInfo info{};
  // The struct starts with version 0, so the first call is refused but fills in the version the
  // library supports, 1. The second call passes the same struct back and succeeds, so the two
  // calls must stay in this order.
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_API_INFO, &info), LDAP_PARAM_ERROR);
  EXPECT_EQ(info.ldapai_info_version, 1);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_API_INFO, &info), LDAP_SUCCESS);
  EXPECT_EQ(info.ldapai_api_version, 2004);
  EXPECT_EQ(info.ldapai_protocol_version, 3);
  EXPECT_STREQ(info.ldapai_vendor_name, "Velk Corp.");
  EXPECT_EQ(info.ldapai_vendor_version, 510);
  // Fatal on a mismatch, because the next line reads the first element.
  ASSERT_EQ(ldap_count_values(info.ldapai_extensions), 1);
  EXPECT_STREQ(info.ldapai_extensions[0], "VIRTUAL_LIST_VIEW");
  ldap_value_free(info.ldapai_extensions);

  // The fields are the struct version, the name to look up and the result. The result starts at -1
  // so that both 1000 and 0 below must have been written by the call.
  LDAPAPIFeatureInfo feature = {1, const_cast<char *>("VIRTUAL_LIST_VIEW"), -1};
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &feature), LDAP_SUCCESS);
  EXPECT_EQ(feature.ldapaif_version, 1000);
  feature.ldapaif_name = const_cast<char *>("virtual_list_view");
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &feature), LDAP_SUCCESS);
  EXPECT_EQ(feature.ldapaif_version, 0) << "exact match only";
  // An unsupported struct version is refused and overwritten with 1, the same exchange as for the
  // API information.
  feature.ldapaif_info_version = 2;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &feature), LDAP_PARAM_ERROR);
  EXPECT_EQ(feature.ldapaif_info_version, 1);
}

TEST_F(OptionsTest, ErrorState) {
  ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, "o=x", "not here");
  // Reads the record that ldap_set_lderrno stored. This successful get must not reset it, since
  // the text is fetched by a further option call.
  EXPECT_EQ(get_int(LDAP_OPT_ERROR_NUMBER), LDAP_NO_SUCH_OBJECT);
  char *text = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text), LDAP_SUCCESS);
  EXPECT_STREQ(text, "not here");
  ldap_memfree(text);
  // The extended code has its own setter, and both the option and the direct getter must return
  // it.
  ASSERT_EQ(ldap_set_ext_error(ld, 406), LDAP_SUCCESS);
  EXPECT_EQ(get_int(LDAP_OPT_EXT_ERROR), 406);
  EXPECT_EQ(ldap_get_ext_error(ld), 406);
}

TEST_F(OptionsTest, SslFlagsWithoutAndWithASecureSocket) {
  // A marker value: without a secure socket the calls return LDAP_SUCCESS but write nothing, so a
  // caller has to initialise the variable.
  int v = 42;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL, &v), LDAP_SUCCESS);
  EXPECT_EQ(v, 42) << "no secure socket: the caller's value stays";
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_IN_USE, &v), LDAP_SUCCESS);
  EXPECT_EQ(v, 42);

  LDAPSslHolder holder{nullptr};
  // Attaching the holder makes the default connection's socket count as secure without connecting
  // anywhere. From then on ld_ssl_enabled decides the answers: 1 gives SSL 1 and NOT_SSL 0, and 0
  // gives the reverse.
  ASSERT_EQ(ldap_ssl_sockbuf_attach(&ld->ld_defconn->lconn_sb, &holder), 0);
  ld->ld_ssl_enabled = 1;
  EXPECT_EQ(get_int(LDAP_OPT_SSL), 1);
  EXPECT_EQ(get_int(LDAP_OPT_NOT_SSL), 0);
  EXPECT_EQ(get_int(LDAP_OPT_SSL_IN_USE), 1);
  ld->ld_ssl_enabled = 0;
  EXPECT_EQ(get_int(LDAP_OPT_SSL), 0);
  EXPECT_EQ(get_int(LDAP_OPT_NOT_SSL), 1);
  // The holder is a local variable and TearDown unbinds after it is gone. Clearing the handle and
  // resetting the I/O functions first keeps ldap_unbind from working on it.
  ld->ld_defconn->lconn_sb.sb_ssl_handle = nullptr;
  ASSERT_EQ(fber_sockbuf_set_io(&ld->ld_defconn->lconn_sb, nullptr), 0);
}

// A null handle stands for the process default. It takes the size limit by address, like a version
// 3 session. The UTF-8 and referral checks expect its initial values, so a test that changed those
// on the null handle would break this one.
TEST(DefaultHandle, OptionsWithoutASessionDoNotReachNewSessions) {
  int limit = 77;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &limit), LDAP_SUCCESS);
  int v = 0;
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &v), LDAP_SUCCESS);
  EXPECT_EQ(v, 77);
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_UTF8_IO, &v), LDAP_SUCCESS);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_REFERRALS, &v), LDAP_SUCCESS);
  EXPECT_EQ(v, 1);
  // Preloaded so the check proves that null was written: the default handle has no host, and
  // asking for it still succeeds.
  char *host = reinterpret_cast<char *>(1);
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_HOST_NAME, &host), LDAP_SUCCESS);
  EXPECT_EQ(host, nullptr);

  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &v), LDAP_SUCCESS);
  // The new session has its own limit of 0, not the 77 stored on the default handle.
  EXPECT_EQ(v, 0);
  ldap_unbind(ld);
  // Puts the limit back to 0, because the default handle lives on after this test.
  limit = 0;
  ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &limit);
}

}  // namespace
