// Turning result messages into codes: ldap_result2error, ldap_parse_result,
// SASL bind and extended results, the password-policy control, the code
// texts and the error printer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "didizuvo/ldap.h"
#include "libldap/ldap_controls.h"
#include "libldap/ldap_error.h"
#include "msg_fixture.h"

using msgtest::Session;

namespace {

TEST(ErrorTexts, EveryCode) {
  // The texts are compared whole, so wording, capitals and closing full stops all count. A change
  // to one of the library's texts has to be made here too.
  const struct {
    int code;
    const char *text;
  } table[] = {
      {0, "Success"},
      {1, "Operations error"},
      {2, "Protocol error"},
      {3, "Timelimit exceeded"},
      {4, "Sizelimit exceeded"},
      {5, "Compare false"},
      {6, "Compare true"},
      {7, "Strong authentication not supported"},
      {8, "Strong authentication required"},
      {9, "Partial results and referral received"},
      {10, "Referral returned"},
      {11, "Administration limit exceeded"},
      {12, "Critical extension not supported"},
      {13, "Confidentiality is required"},
      {14, "SASL Bind in progress"},
      {16, "No such attribute"},
      {17, "Undefined attribute type"},
      {18, "Inappropriate matching"},
      {19, "Constraint violation"},
      {20, "Type or value exists"},
      {21, "Invalid syntax"},
      {32, "No such object"},
      {33, "Alias problem"},
      {34, "Invalid DN syntax"},
      {35, "Object is a leaf"},
      {36, "Alias dereferencing problem"},
      {48, "Inappropriate authentication"},
      {49, "Invalid credentials"},
      {50, "Insufficient access"},
      {51, "DSA is busy"},
      {52, "DSA is unavailable"},
      {53, "DSA is unwilling to perform"},
      {54, "Loop detected"},
      {60, "Sort control missing"},
      {61, "Index range error"},
      {64, "Naming violation"},
      {65, "Object class violation"},
      {66, "Operation not allowed on nonleaf"},
      {67, "Operation not allowed on RDN"},
      {68, "Already exists"},
      {69, "Cannot modify object class"},
      {70, "Results too large"},
      {71, "Affects multiple DSAS"},
      {80, "Unknown error"},
      {81, "Can't contact LDAP server"},
      {82, "Local error"},
      {83, "Encoding error"},
      {84, "Decoding error"},
      {85, "Timed out"},
      {86, "Unknown authentication method"},
      {87, "Bad search filter"},
      {88, "User cancelled operation"},
      {89, "Bad parameter to an ldap routine"},
      {90, "Out of memory"},
      {91, "Connection error"},
      {92, "Not Supported"},
      {93, "Control not found"},
      {94, "No results returned"},
      {95, "More result to return"},
      {96, "URL doesn't begin with ldap://"},
      {97, "URL has no DN (required)"},
      {98, "URL scope string is invalid"},
      {99, "can't allocate memory space"},
      {100, "Client loop"},
      {101, "Referral limit exceeded"},
      {112, "ldap_ssl_client_init successfully called previously in this process."},
      {113, "SSL initialization call failed"},
      {114, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
      {115, "An invalid ssl parameter was previously specified."},
      {116, "Failed to connect to ssl server."},
      {117, "Failed to identify the maximum SSL encryption level for this host."},
      {118, "The SSL library cannot be loaded."},
      {119, "SSL Keyring file not found"},
      {120, "SSL password not specified"},
      {122, "The assertion filter evalues to false or undefined"},
      {128, "No explicit owner found"},
      {129, "Could not obtain lock"},
      {133, "LDAP servers found"},
      {134, "Truncated DNS results"},
      {135, "Invalid DNS data"},
      {136, "Can't resolve system domain or nameserver"},
      {137, "DNS Configuration file error"},
      {160, "Output buffer overflow"},
      {161, "Input buffer truncated"},
      {162, "Unusable input character"},
      {163, "No codeset point to map to"},
      {176, "NT Registry file not found"},
      {177, "Cannot open NT Registry"},
      {178, "Cannot find NT Registry entry"},
      {192, "Plugin configuration file not opened"},
      {193, "Plugin library not loaded"},
      {194, "Plugin function not resolved"},
      {195, "Plugin library not initialized"},
      {196, "Plugin function could not bind"},
      {208, "gss_init_sec_context failed"},
      // Codes outside the table.
      {15, "Unknown error"},
      {-1, "Unknown error"},
      {300, "Unknown error"},
  };
  // Gaps such as 15 and values out of range such as -1 and 300 give the same text as code 80, so a
  // caller cannot recognise an unlisted code by its text.
  for (const auto &e : table) EXPECT_STREQ(ldap_err2string(e.code), e.text) << e.code;
}

TEST(ErrorTexts, PasswordPolicyCodes) {
  // Texts 1 and 2 come back with %ld still in them. A caller that prints them must use them as a
  // format and supply a long, for example the number of grace logins left.
  const struct {
    int code;
    const char *text;
  } table[] = {
      {0, "Success"},
      {1, "Warning, time before expiration is %ld"},
      {2, "Warning, %ld grace logins remain"},
      {3, "Error, Password has expired"},
      {4, "Error, Account is locked"},
      {5, "Error, Password must be changed after reset"},
      {6, "Error, Password may not be modified"},
      {7, "Error, Must supply old password"},
      {8, "Error, Invalid password syntax"},
      {9, "Error, Password too short"},
      {10, "Error, Password too young"},
      {11, "Error, Password in History"},
      {12, "Unknown error"},
      {13, "Error, Not permitted to login"},
      {14, "Error, Account has expired"},
      {15, "Unknown error"},
  };
  for (const auto &e : table) EXPECT_STREQ(ldap_pwdpolicy_err2string(e.code), e.text) << e.code;
}

TEST(Result2Error, ChainEndingInDoneGivesItsCode) {
  Session s;
  LDAP *ld = s.ld();
  // The code sits in the last message, so the call has to go past the entry to find it. The
  // matched DN and the text are filled in to check that they reach the session as well.
  LDAPMessage *res = msgtest::chain({msgtest::entry(s.conn(), 2, "cn=a", "cn", {"a"}),
                                     msgtest::result(s.conn(), 2, LDAP_RES_SEARCH_RESULT, LDAP_NO_SUCH_OBJECT,
                                                     "o=x", "gone")});
  // With 0 as last argument the chain survives and can be used again at the end of the test, where
  // 1 frees it.
  EXPECT_EQ(ldap_result2error(ld, res, 0), LDAP_NO_SUCH_OBJECT);
  char *matched = nullptr, *text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld, &matched, &text), LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(matched, "o=x");
  EXPECT_STREQ(text, "gone");
  // Both strings were handed out as the caller's own memory, so they are freed here while the
  // session keeps its error.
  ldap_memfree(matched);
  ldap_memfree(text);
  EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_NO_SUCH_OBJECT) << "and frees it";
}

TEST(Result2Error, ChainEndingInEntryAndNoResult) {
  Session s;
  LDAP *ld = s.ld();
  // The chain ends in a reference, which carries no result code, so there is nothing to report but
  // a parameter error.
  LDAPMessage *res = msgtest::chain({msgtest::entry(s.conn(), 2, "cn=a", "cn", {"a"}),
                                     msgtest::reference(s.conn(), 2, {"ldap://x"})});
  EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_PARAM_ERROR);

  // Without a result: the thread's current code, or 89 when that is 0.
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  EXPECT_EQ(ldap_result2error(ld, nullptr, 0), LDAP_PARAM_ERROR);
  // A code other than 0 is passed through unchanged, so a failure recorded earlier is not hidden
  // by the missing message.
  ldap_set_lderrno(ld, LDAP_TIMEOUT, nullptr, nullptr);
  EXPECT_EQ(ldap_result2error(ld, nullptr, 0), LDAP_TIMEOUT);
  EXPECT_EQ(ldap_result2error(nullptr, nullptr, 0), LDAP_PARAM_ERROR);
}

TEST(Result2Error, UndecodableResult) {
  Session s;
  LDAPMessage *bad = ldap_msginit(s.conn());
  bad->msg_type = LDAP_RES_BIND;
  // The header claims 9 octets of contents and none follow. The message type is set by hand to a
  // result type, so the failure comes from decoding and not from the kind of message.
  struct berval junk = {2, const_cast<char *>("\x61\x09")};
  bad->msg_ber = fber_init2(&junk);
  EXPECT_EQ(ldap_result2error(s.ld(), bad, 1), LDAP_DECODING_ERROR);
}

TEST(ParseResult, AllPartsHandedOut) {
  Session s;
  const char *refs[] = {"ldap://a/o=x", nullptr};
  // After the code, matched DN and text come the referrals under 0xA3, inside the result, and then
  // the controls under 0xA0, outside it. The control has an OID and a value but no criticality,
  // which must be read as false.
  LDAPMessage *res = msgtest::response(s.conn(), "{it{esst{v}}t{{so}}}", 5, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL,
                                       "o=x", "see there", 0xA3, refs, 0xA0, "1.9", "v", 1u);
  ASSERT_NE(res, nullptr);
  int code = -1;
  char *matched = nullptr, *text = nullptr, **referrals = nullptr;
  LDAPControl **ctrls = nullptr;
  // The message is freed by this call, so every part checked below has to be a copy that stands on
  // its own.
  ASSERT_EQ(ldap_parse_result(s.ld(), res, &code, &matched, &text, &referrals, &ctrls, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_REFERRAL);
  EXPECT_STREQ(matched, "o=x");
  EXPECT_STREQ(text, "see there");
  ASSERT_EQ(ldap_count_values(referrals), 1);
  EXPECT_STREQ(referrals[0], "ldap://a/o=x");
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.9");
  EXPECT_FALSE(ctrls[0]->ldctl_iscritical);
  // Each part has its own release call: ldap_memfree for strings, ldap_value_free for the referral
  // list and ldap_control_free for the controls.
  ldap_memfree(matched);
  ldap_memfree(text);
  ldap_value_free(referrals);
  ldap_control_free(ctrls);
}

TEST(ParseResult, SkipsEntriesAndLeavesSessionErrorAlone) {
  Session s;
  LDAPMessage *res = msgtest::chain({msgtest::entry(s.conn(), 2, "cn=a", "cn", {"a"}),
                                     msgtest::result(s.conn(), 2, LDAP_RES_SEARCH_RESULT, LDAP_SIZELIMIT_EXCEEDED)});
  // A code that differs from the one in the message is planted first, so the check at the end can
  // tell whether the parse wrote to the session.
  ldap_set_lderrno(s.ld(), LDAP_TIMEOUT, nullptr, nullptr);
  int code = -1;
  // The return value says only whether parsing worked; the server's code comes out through the
  // parameter. Success here therefore goes together with a size limit code of 4.
  EXPECT_EQ(ldap_parse_result(s.ld(), res, &code, nullptr, nullptr, nullptr, nullptr, 0), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_TIMEOUT);
  ldap_msgfree(res);
}

TEST(ParseResult, NothingToParse) {
  Session s;
  int code = -1;
  // A bogus pointer, so that the null below proves the parameter is cleared even though there is
  // no message.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(ldap_parse_result(s.ld(), nullptr, &code, nullptr, &text, nullptr, nullptr, 0), LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(text, nullptr) << "out parameters are cleared";
  // An entry alone has no result to parse and gets the same code as a null message. It is handed
  // over with freeit 1, so the test does not free it.
  LDAPMessage *only_entries = msgtest::entry(s.conn(), 2, "cn=a", "cn", {"a"});
  EXPECT_EQ(ldap_parse_result(s.ld(), only_entries, &code, nullptr, nullptr, nullptr, nullptr, 1),
            LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(ldap_parse_result(nullptr, nullptr, &code, nullptr, nullptr, nullptr, nullptr, 0), LDAP_PARAM_ERROR);
}

TEST(ParseSaslBindResult, CredentialsAndCodes) {
  Session s;
  // The credentials follow the text inside the result, under tag 0x87, as a pointer and a length
  // of 3.
  LDAPMessage *res = msgtest::response(s.conn(), "{it{essto}}", 1, LDAP_RES_BIND, LDAP_SUCCESS, "", "", 0x87,
                                       "srv", 3u);
  struct berval *cred = nullptr;
  // Unlike ldap_parse_result, this call returns the server's own code, so a return other than
  // success need not mean that parsing failed.
  EXPECT_EQ(ldap_parse_sasl_bind_result(s.ld(), res, &cred, 1), LDAP_SUCCESS);
  ASSERT_NE(cred, nullptr);
  EXPECT_EQ(cred->bv_len, 3u);
  EXPECT_EQ(std::memcmp(cred->bv_val, "srv", 3), 0);
  ber_free_berval(cred);

  // No credentials, but controls: those are not taken for credentials.
  res = msgtest::response(s.conn(), "{it{ess}t{{s}}}", 1, LDAP_RES_BIND, LDAP_SASL_BIND_IN_PROGRESS, "", "", 0xA0,
                          "1.2");
  EXPECT_EQ(ldap_parse_sasl_bind_result(s.ld(), res, &cred, 1), LDAP_SASL_BIND_IN_PROGRESS);
  // cred still held the address freed above, so null here means that the call cleared it.
  EXPECT_EQ(cred, nullptr);
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_SASL_BIND_IN_PROGRESS);

  // A search result has the same layout as a bind response but the wrong type, and the type is
  // what gets it refused.
  res = msgtest::result(s.conn(), 1, LDAP_RES_SEARCH_RESULT, 0);
  EXPECT_EQ(ldap_parse_sasl_bind_result(s.ld(), res, &cred, 1), LDAP_PARAM_ERROR) << "and freed";
  EXPECT_EQ(ldap_parse_sasl_bind_result(s.ld(), nullptr, &cred, 0), LDAP_PARAM_ERROR);
}

TEST(ParseExtendedResult, NameValueAndControls) {
  Session s;
  // The response name is under 0x8A and the value under 0x8B, both inside the result; the controls
  // come after it. Optional parts are told apart by their tags, since either may be missing.
  LDAPMessage *res = msgtest::response(s.conn(), "{it{esststo}t{{s}}}", 9, LDAP_RES_EXTENDED, LDAP_SUCCESS, "", "", 0x8A,
                          "1.3.6.1.4.1.4203.1.11.3", 0x8B, "dn:x", 4u, 0xA0, "2.5");
  ASSERT_NE(res, nullptr);
  char *oid = nullptr;
  struct berval *data = nullptr;
  LDAPControl **ctrls = nullptr;
  // Here the free flag stands before the controls parameter, not last as in ldap_parse_result.
  ASSERT_EQ(ldap_parse_extended_result_ext(s.ld(), res, &oid, &data, 1, &ctrls), LDAP_SUCCESS);
  EXPECT_STREQ(oid, "1.3.6.1.4.1.4203.1.11.3");
  ASSERT_NE(data, nullptr);
  // The string is built from pointer and length, because the value is counted data.
  EXPECT_EQ(std::string(data->bv_val, data->bv_len), "dn:x");
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "2.5");
  ldap_memfree(oid);
  ber_free_berval(data);
  ldap_control_free(ctrls);

  // Only a value, no name.
  res = msgtest::response(s.conn(), "{it{essto}}", 9, LDAP_RES_EXTENDED, LDAP_SUCCESS, "", "", 0x8B, "v", 1u);
  EXPECT_EQ(ldap_parse_extended_result(s.ld(), res, &oid, &data, 1), LDAP_SUCCESS);
  // With no 0x8A element the name is null, replacing the address freed above; the value must not
  // be taken for it.
  EXPECT_EQ(oid, nullptr);
  ASSERT_NE(data, nullptr);
  ber_free_berval(data);

  res = msgtest::result(s.conn(), 9, LDAP_RES_EXTENDED, LDAP_PROTOCOL_ERROR);
  // The server's code is both the return value and the session's error. It stays there as the
  // starting point for the next check.
  EXPECT_EQ(ldap_parse_extended_result(s.ld(), res, &oid, &data, 1), LDAP_PROTOCOL_ERROR);
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_PROTOCOL_ERROR);

  // Not an extended response: refused, but the session keeps no error.
  res = msgtest::result(s.conn(), 9, LDAP_RES_BIND, 0);
  EXPECT_EQ(ldap_parse_extended_result(s.ld(), res, &oid, &data, 1), LDAP_PARAM_ERROR);
  // The session held a protocol error from the call before, so reading success shows that the
  // refusal overwrote it.
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_SUCCESS);
  // A timeout code is planted so that the same can be seen for a null message: the return value
  // reports the fault while the session goes back to success.
  ldap_set_lderrno(s.ld(), LDAP_TIMEOUT, nullptr, nullptr);
  EXPECT_EQ(ldap_parse_extended_result(s.ld(), nullptr, &oid, &data, 0), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_SUCCESS);
}

// A resultCode is an ENUMERATED of 0 and up: below 0 it is undecodable for
// every parser, never passed on as a code.
TEST(ResultCodes, NegativeCodeIsADecodingError) {
  Session s;
  // The two ends of the negative range: the smallest int and the value next to 0.
  for (int code : {INT_MIN, -1}) {
    LDAPMessage *res = msgtest::result(s.conn(), 3, LDAP_RES_SEARCH_RESULT, code);
    EXPECT_EQ(ldap_result2error(s.ld(), res, 1), LDAP_DECODING_ERROR) << code;
    EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_DECODING_ERROR) << code;

    // 7 is neither the expected 0 nor the encoded code, so a parameter left untouched or filled
    // with the negative number would show.
    int out = 7;
    // Each parser is called with freeit 1, so every call needs a message of its own.
    res = msgtest::result(s.conn(), 3, LDAP_RES_SEARCH_RESULT, code);
    EXPECT_EQ(ldap_parse_result(s.ld(), res, &out, nullptr, nullptr, nullptr, nullptr, 1), LDAP_DECODING_ERROR)
        << code;
    EXPECT_EQ(out, 0) << code;

    res = msgtest::result(s.conn(), 3, LDAP_RES_BIND, code);
    // The credentials parameter may be null when the caller wants only the code, and the same goes
    // for the name and value below.
    EXPECT_EQ(ldap_parse_sasl_bind_result(s.ld(), res, nullptr, 1), LDAP_DECODING_ERROR) << code;

    res = msgtest::result(s.conn(), 3, LDAP_RES_EXTENDED, code);
    EXPECT_EQ(ldap_parse_extended_result(s.ld(), res, nullptr, nullptr, 1), LDAP_DECODING_ERROR) << code;
  }
}

// Password-policy response control values, in the published encoding and
// in the form with the warning under 0x80 and a constructed error.
TEST(PwdPolicy, BothEncodings) {
  // One control value to encode and what the parser should make of it. Tags not needed by the
  // format stay 0. The last four fields are the return code and the three outputs: error, warning
  // kind and the warning's number.
  struct Case {
    const char *name;
    const char *fmt;
    int tags[3];
    int value;
    int rc, err, warn, res;
  };
  // Warning tag 0x80 gives kind 1 and 0x81 gives kind 2, with the number in res. Errors come out 3
  // higher than encoded, matching the policy texts: 2 becomes 5, 1 becomes 4 and 0 becomes 3,
  // which keeps an encoded 0 apart from no error.
  const Case cases[] = {
      {"published: grace logins", "{t{ti}}", {0xA0, 0x81}, 3, 0, 0, 2, 3},
      {"published: expiring", "{t{ti}}", {0xA0, 0x80}, 600, 0, 0, 1, 600},
      {"published: error", "{te}", {0x81}, 2, 0, 5, 0, 0},
      {"published: warning then error", "{t{ti}ti}", {0xA0, 0x81, 0x81}, 1, 0, 4, 2, 1},
      {"vendor: grace logins", "{t{t{i}}}", {0x80, 0x81}, 3, 0, 0, 2, 3},
      {"vendor: expiring", "{t{t{i}}}", {0x80, 0x80}, 9, 0, 0, 1, 9},
      {"vendor: constructed error", "{t{e}}", {0x81}, 0, 0, 3, 0, 0},
      {"bad: warning without value", "{t{}}", {0x80}, 0, LDAP_DECODING_ERROR, 0, 0, 0},
  };
  for (const Case &c : cases) {
    BerElement *ber = fber_alloc();
    int rc_enc;
    // The arguments must match the format exactly because they are passed as varargs, so each
    // shape has its own call and a new shape needs a new branch. The fixed 1 here is the error
    // number, which the parser reports as 4.
    if (std::strcmp(c.fmt, "{t{ti}ti}") == 0)
      rc_enc = fber_printf(ber, c.fmt, c.tags[0], c.tags[1], c.value, c.tags[2], 1);
    else if (std::strcmp(c.fmt, "{t{t{i}}}") == 0 || std::strcmp(c.fmt, "{t{ti}}") == 0)
      rc_enc = fber_printf(ber, c.fmt, c.tags[0], c.tags[1], c.value);
    else if (std::strcmp(c.fmt, "{t{}}") == 0)
      rc_enc = fber_printf(ber, c.fmt, c.tags[0]);
    else
      rc_enc = fber_printf(ber, c.fmt, c.tags[0], c.value);
    ASSERT_EQ(rc_enc, 0) << c.name;
    struct berval *value = nullptr;
    ASSERT_EQ(fber_flatten(ber, &value), 0);
    fber_free(ber);

    // An unrelated control stands first, so the parser has to search the list by OID instead of
    // taking the first entry.
    LDAPControl other = {const_cast<char *>("1.2.3"), {1, const_cast<char *>("x")}, 0};
    // Copying *value copies only length and pointer. The bytes still belong to value, which is
    // therefore freed after the parse.
    LDAPControl policy = {const_cast<char *>(LDAP_CONTROL_PWDPOLICY), *value, 0};
    LDAPControl *ctrls[] = {&other, &policy, nullptr};
    // Starting at -1 shows that the outputs are written in each case, including the one that fails
    // to decode, where they are expected to be 0.
    int err = -1, warn = -1, res = -1;
    EXPECT_EQ(ldap_parse_pwdpolicy_response(ctrls, &err, &warn, &res), c.rc) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(warn, c.warn) << c.name;
    EXPECT_EQ(res, c.res) << c.name;
    ber_free_berval(value);
  }
}

TEST(PwdPolicy, Arguments) {
  int err, warn, res;
  LDAPControl *none[] = {nullptr};
  EXPECT_EQ(ldap_parse_pwdpolicy_response(nullptr, &err, &warn, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_pwdpolicy_response(none, nullptr, &warn, &res), LDAP_PARAM_ERROR);
  // A list without the policy control is a success with nothing to report. Outputs left untouched
  // would add up to 21, not 0.
  err = warn = res = 7;
  EXPECT_EQ(ldap_parse_pwdpolicy_response(none, &err, &warn, &res), LDAP_SUCCESS);
  EXPECT_EQ(err + warn + res, 0);
}

// ldap_perror writes to standard error.
std::string perror_output(LDAP *ld, const char *prefix) {
  ::testing::internal::CaptureStderr();
  // The capture has to start before this call and is ended by fetching the text, so only what
  // ldap_perror prints in between is returned.
  ldap_perror(ld, prefix);
  return ::testing::internal::GetCapturedStderr();
}

TEST(Perror, CodeMatchedDnAndText) {
  Session s;
  ldap_set_lderrno(s.ld(), LDAP_NO_SUCH_OBJECT, "o=x", nullptr);
  // The prefix is repeated on each line, and the matched DN gets a line only when there is one.
  EXPECT_EQ(perror_output(s.ld(), "search"), "search: No such object\nsearch: matched: o=x\n");
  // The matched DN is an empty string this time and must produce no line, just as the null text
  // did above.
  ldap_set_lderrno(s.ld(), LDAP_INVALID_CREDENTIALS, "", "bad pw");
  EXPECT_EQ(perror_output(s.ld(), "bind"), "bind: Invalid credentials\nbind: additional info: bad pw\n");
  // Without a session there is no code to describe, so nothing is printed, not even the prefix.
  EXPECT_EQ(perror_output(nullptr, "x"), "");
}

}  // namespace
