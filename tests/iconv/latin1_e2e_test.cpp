// A program that talks Latin-1 to a directory that stores UTF-8: its bind
// password, its filter and the values it reads are converted, bytes are
// not. The code page is chosen once per process, before the first session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "didizuvo/ldap.h"
#include "nuv_test_util.h"
#include "slapd_fixture.h"

namespace {

using namespace dz::test;

constexpr const char *kDn = "uid=francois,ou=people,dc=example,dc=com";
const std::string kPasswordLatin1 = "P\xE4ssw\xF6rd";
const std::string kPasswordUtf8 = "P\xC3\xA4ssw\xC3\xB6rd";
const std::string kCnLatin1 = "Fran\xE7ois M\xFCller";
// Not text in any code page: NUL, bytes that are no UTF-8, a lone E9.
const std::string kPhoto("\xFF\xD8\x00\xE9\xC3\x28\x80\xFF", 8);

class Latin1Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nuvtest::use_build_tables();
    setenv("LDAP_CODEPAGE", "ISO8859-1", 1);
    SlapdServer &ds = SlapdServer::shared();
    static bool added = false;
    if (added) return;
    added = true;
    std::string ldif = std::string("dn: ") + kDn + "\nobjectClass: inetOrgPerson\nuid: francois\n" +
                       "sn:: " + b64("M\xC3\xBCller") + "\ncn:: " + b64("Fran\xC3\xA7ois M\xC3\xBCller") +
                       "\nuserPassword:: " + b64(kPasswordUtf8) + "\njpegPhoto:: " + b64(kPhoto) + "\n";
    ds.add_ldif(ldif);
  }

  static std::string b64(const std::string &in) {
    static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      unsigned n = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
      out += k[(n >> 18) & 63];
      out += k[(n >> 12) & 63];
      out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? k[n & 63] : '=';
    }
    return out;
  }

  // A session of the given version that converts (option 224 off).
  static LDAP *open(int version) {
    LDAP *ld = ldap_init(SlapdServer::shared().host().c_str(), SlapdServer::shared().port());
    EXPECT_NE(ld, nullptr);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_SUCCESS);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), LDAP_SUCCESS);
    return ld;
  }
};

TEST_F(Latin1Session, BindsWithTheLatin1Password) {
  struct Case {
    int version;
    std::string password;
    int rc;
  } cases[] = {
      {3, kPasswordLatin1, LDAP_SUCCESS},
      {3, "P\xE4sswort", LDAP_INVALID_CREDENTIALS},
      // Converted once only: UTF-8 given to a Latin-1 session is taken as
      // Latin-1 text and no longer matches.
      {3, kPasswordUtf8, LDAP_INVALID_CREDENTIALS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.rc));
    LDAP *ld = open(c.version);
    EXPECT_EQ(ldap_simple_bind_s(ld, kDn, c.password.c_str()), c.rc);
    ldap_unbind(ld);
  }
}

TEST_F(Latin1Session, FindsTheLatin1NameAndReadsItBackInLatin1) {
  LDAP *ld = open(3);
  char *attrs[] = {const_cast<char *>("cn"), const_cast<char *>("jpegPhoto"), nullptr};
  LDAPMessage *res = nullptr;
  std::string filter = "(cn=" + kCnLatin1 + ")";
  ASSERT_EQ(ldap_search_s(ld, "ou=people,dc=example,dc=com", LDAP_SCOPE_SUBTREE, filter.c_str(), attrs,
                          0, &res),
            LDAP_SUCCESS);
  ASSERT_EQ(ldap_count_entries(ld, res), 1);
  LDAPMessage *e = ldap_first_entry(ld, res);
  char **cn = ldap_get_values(ld, e, "cn");
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(std::string(cn[0]), kCnLatin1);
  ldap_value_free(cn);
  // The photo is bytes: it comes back exactly as stored.
  struct berval **photo = ldap_get_values_len(ld, e, "jpegPhoto");
  ASSERT_NE(photo, nullptr);
  ASSERT_NE(photo[0], nullptr);
  EXPECT_EQ(std::string(photo[0]->bv_val, photo[0]->bv_len), kPhoto);
  ldap_value_free_len(photo);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(Latin1Session, Utf8SessionsStayUnconverted) {
  LDAP *ld = ldap_init(SlapdServer::shared().host().c_str(), SlapdServer::shared().port());
  ASSERT_NE(ld, nullptr);  // option 224 on by default: strings are UTF-8 already
  EXPECT_EQ(ldap_simple_bind_s(ld, kDn, kPasswordUtf8.c_str()), LDAP_SUCCESS);
  ldap_unbind(ld);
}

}  // namespace
