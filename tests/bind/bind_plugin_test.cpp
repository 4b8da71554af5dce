// SASL binds handed to a plug-in named in didizuvo.conf. The test plug-in
// binds through the library, so a bind that succeeds went all the way to
// slapd and back through the plug-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "libldap/ldap_bind.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_plugin.h"
#include "platform/env.h"
#include "slapd_fixture.h"
#include "test_tempdir.h"

extern "C" {
// Sends SASL binds through a plug-in named in a generated didizuvo.conf and checks what the
// plug-in was called with. The fixture writes the file to a temporary directory, points
// DIDIZUVO_CONF at it, and drops the library's plug-in configuration before and after each test.
// seen() looks up the record inside the loaded plug-in, and the tests compare it with the
// arguments and results of their binds. This layout has to match the one the plug-in was built
// with, as the pointer is simply cast.
struct DzSaslSeen {
  void *ld, *plugin_arg, *dn, *mechanism, *cred, *sctrls, *cctrls, *host, *work1, *work2;
  int has_dn, has_gss_setting, has_gss_state;
  intptr_t gss_setting;
  int sync_calls, async_calls, init_calls, close_calls;
  char dn_text[256], host_text[256];
};
}

namespace {

using namespace dz::test;

const std::string kPlugin = DZ_SASL_TEST_PLUGIN;

// Views the bytes; the text must outlive the berval.
struct berval bv(const char* s) { return {static_cast<ber_len_t>(std::strlen(s)), const_cast<char*>(s)}; }

class SaslPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dropped first, so that the test works with the file written here and not with configuration
    // kept from earlier.
    ldap_plugin_config_free();
    // The first three mechanisms share one library; DZSYNC differs by its init function. DZBROKEN
    // names a library that does not exist, for the load failure.
    write_file(dir_.path() / "didizuvo.conf",
               "# type name library init\n"
               "sasl DZTEST " + kPlugin + " ldap_plugin_init\n"
               "sasl DZSYNC " + kPlugin + " dz_sync_only_init\n"
               "sasl GSSAPI " + kPlugin + " ldap_plugin_init\n"
               "sasl DZBROKEN /nonexistent/libnothing.so ldap_plugin_init\n",
               0644);
    // The variable holds the directory, not the path of the file.
    ASSERT_EQ(dz::platform::env_set("DIDIZUVO_CONF", dir_.path().c_str()), 0);
  }
  void TearDown() override {
    dz::platform::env_unset("DIDIZUVO_CONF");
    ldap_plugin_config_free();
  }

  // The plug-in as the library loaded it.
  template <typename T>
  T* symbol(const char* name) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The test therefore
    // reads the copy the library uses, and never loads one itself.
    void* h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << "the plug-in is not loaded";
    if (h == nullptr) return nullptr;
    void* s = dlsym(h, name);
    // Gives back only the reference taken above. The symbol stays usable as long as the library
    // keeps the plug-in loaded.
    dlclose(h);
    return reinterpret_cast<T*>(s);
  }
  DzSaslSeen* seen() {
    auto fn = symbol<DzSaslSeen*()>("dz_sasl_seen");
    // Null if the plug-in is not loaded, so check the result before using it.
    return fn != nullptr ? fn() : nullptr;
  }

  TempDir dir_;
};

struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, LdapCloser>;

TEST_F(SaslPlugin, SynchronousBindGoesThroughThePlugin) {
  auto& ds = SlapdServer::shared();
  Session ld(ldap_init(ds.host_port().c_str(), 0));
  struct berval pw = bv(users::alice.password);
  LDAPControl c{const_cast<char*>("1.2.3.4"), {0, nullptr}, 0};
  LDAPControl* ctrls[] = {&c, nullptr};
  // The configuration says DZTEST, so mechanism names match without regard to case. The session
  // keeps the caller's spelling, as the check of ld_sasl_mech shows.
  ASSERT_EQ(ldap_sasl_bind_s(ld.get(), users::alice.dn, "dztest", &pw, ctrls, nullptr, nullptr), LDAP_SUCCESS);
  DzSaslSeen* s = seen();
  ASSERT_NE(s, nullptr);
  // An exact count, so the test relies on the plug-in's counters being at zero when it starts.
  EXPECT_EQ(s->sync_calls, 1);
  EXPECT_EQ(s->ld, ld.get());
  EXPECT_TRUE(s->has_dn);
  EXPECT_STREQ(s->dn_text, users::alice.dn);
  // Compares addresses: the plug-in is given the caller's own berval and control list, not copies.
  EXPECT_EQ(s->cred, &pw);
  EXPECT_EQ(s->sctrls, ctrls);
  EXPECT_EQ(s->host_text, ds.host_port());
  EXPECT_EQ(reinterpret_cast<intptr_t>(s->work1), 1);  // the session's UTF-8 switch
  EXPECT_EQ(reinterpret_cast<intptr_t>(s->work2), 0);  // synchronous
  EXPECT_FALSE(s->has_gss_setting);
  EXPECT_NE(s->plugin_arg, nullptr);
  EXPECT_EQ(ld->ld_bind_method, LDAP_BIND_METHOD_SASL);
  EXPECT_STREQ(ld->ld_sasl_mech, "dztest");

  // A wrong password: the server's answer through the plug-in.
  struct berval wrong = bv("wrong");
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), users::alice.dn, "DZTEST", &wrong, nullptr, nullptr, nullptr),
            LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(s->sync_calls, 2);
  // The first bind's block was closed when the second replaced it; the
  // second's is closed with the session.
  EXPECT_EQ(s->close_calls, 1);
  // Ends the session early to see its last close. s points into the plug-in and not into the
  // session, so it can still be read afterwards.
  ld.reset();
  EXPECT_EQ(s->close_calls, 2);
}

TEST_F(SaslPlugin, AsynchronousBindsAreSentDirectly) {
  auto& ds = SlapdServer::shared();
  Session ld(ldap_init(ds.host_port().c_str(), 0));
  int msgid = -1;
  // DZTEST is configured, yet the asynchronous call does not use the plug-in; the refusal by slapd
  // below shows that the request went out as it was.
  ASSERT_EQ(ldap_sasl_bind(ld.get(), nullptr, "DZTEST", nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_STRONG_AUTH_NOT_SUPPORTED);  // slapd knows no DZTEST

  // The plug-in's own asynchronous function, called the library's way.
  struct berval pw = bv(users::bob.password);
  ASSERT_EQ(ldap_sasl_bind_call_plugin(ld.get(), users::bob.dn, "DZTEST", &pw, nullptr, nullptr, 1, 1, &msgid),
            LDAP_SUCCESS);
  ASSERT_GT(msgid, 0);
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_result2error(ld.get(), res, 1), LDAP_SUCCESS);
  // work2 is 1 here and 0 in the synchronous test, so the plug-in can tell the two kinds of call
  // apart.
  EXPECT_EQ(reinterpret_cast<intptr_t>(seen()->work2), 1);
  // A plug-in without one.
  EXPECT_EQ(ldap_sasl_bind_call_plugin(ld.get(), users::bob.dn, "DZSYNC", &pw, nullptr, nullptr, 1, 1, &msgid),
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
}

TEST_F(SaslPlugin, GssapiCallsInitFirstAndReportsTheExtendedError) {
  auto& ds = SlapdServer::shared();
  Session ld(ldap_init(ds.host_port().c_str(), 0));
  ASSERT_EQ(ldap_sasl_bind_s(ld.get(), users::alice.dn, "GSSAPI", nullptr, nullptr, nullptr, nullptr),
            LDAP_INAPPROPRIATE_AUTH);
  DzSaslSeen* s = seen();
  ASSERT_NE(s, nullptr);
  // A DN was passed to the bind, but for GSSAPI the plug-in is called without one.
  EXPECT_FALSE(s->has_dn);
  EXPECT_TRUE(s->has_gss_setting);
  EXPECT_EQ(s->gss_setting, LDAP_VERSION3);
  EXPECT_TRUE(s->has_gss_state);
  EXPECT_GE(s->init_calls, 2);  // registration, then before the bind
  int ext = 0;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_EXT_ERROR, &ext), LDAP_SUCCESS);
  // The extended error is kept apart from the result code: the bind itself returned
  // LDAP_INAPPROPRIATE_AUTH.
  EXPECT_EQ(ext, 4242);
}

TEST_F(SaslPlugin, MechanismsWithoutAPluginAreSentToTheServer) {
  auto& ds = SlapdServer::shared();
  Session ld(ldap_init(ds.host_port().c_str(), 0));
  // A mechanism missing from the file is no local error; the answer is the server's.
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "NOT-CONFIGURED", nullptr, nullptr, nullptr, nullptr),
            LDAP_STRONG_AUTH_NOT_SUPPORTED);
  // A configured plug-in that cannot be loaded is a failure of its own.
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "DZBROKEN", nullptr, nullptr, nullptr, nullptr),
            LDAP_PLUGIN_NOT_LOADED);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_PLUGIN_NOT_LOADED);
}

TEST_F(SaslPlugin, NoConfigurationFileMeansTheBindIsSent) {
  // Undoes what SetUp arranged. The variable has to go before the configuration is dropped, so
  // that the next lookup no longer finds the file.
  dz::platform::env_unset("DIDIZUVO_CONF");
  ldap_plugin_config_free();
  auto& ds = SlapdServer::shared();
  Session ld(ldap_init(ds.host_port().c_str(), 0));
  EXPECT_EQ(ldap_sasl_bind_call_plugin(ld.get(), nullptr, "DZTEST", nullptr, nullptr, nullptr, 1, 0, nullptr),
            LDAP_CONF_FILE_NOT_OPENED);
  // The direct plug-in call above reports the missing file, while the public function takes it to
  // mean that no plug-in applies and sends the bind.
  EXPECT_EQ(ldap_sasl_bind_s(ld.get(), nullptr, "DZTEST", nullptr, nullptr, nullptr, nullptr),
            LDAP_STRONG_AUTH_NOT_SUPPORTED);
}

}  // namespace
