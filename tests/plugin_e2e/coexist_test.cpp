// A host process that already has OpenLDAP's libldap loaded with
// RTLD_GLOBAL: the module must keep to its own LDAP library, and both must
// work side by side.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "fixture_users.h"
#include "platform/username.h"
#include "plugin_host.h"
#include "slapd_fixture.h"

namespace {

using dz::test::SlapdServer;
namespace users = dz::test::users;

// OpenLDAP's own calls, by name: this binary is linked with no LDAP library.
struct OpenLdap {
  void *handle = nullptr;
  int (*initialize)(void **, const char *) = nullptr;
  int (*simple_bind_s)(void *, const char *, const char *) = nullptr;
  int (*unbind_ext_s)(void *, void *, void *) = nullptr;
  int (*set_option)(void *, int, const void *) = nullptr;

  bool load() {
    handle = dlopen(OPENLDAP_LIBLDAP, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) return false;
    initialize = reinterpret_cast<decltype(initialize)>(dlsym(handle, "ldap_initialize"));
    simple_bind_s = reinterpret_cast<decltype(simple_bind_s)>(dlsym(handle, "ldap_simple_bind_s"));
    unbind_ext_s = reinterpret_cast<decltype(unbind_ext_s)>(dlsym(handle, "ldap_unbind_ext_s"));
    set_option = reinterpret_cast<decltype(set_option)>(dlsym(handle, "ldap_set_option"));
    return initialize && simple_bind_s && unbind_ext_s && set_option;
  }

  int bind(const std::string &uri, const char *dn, const char *password) {
    void *ld = nullptr;
    if (initialize(&ld, uri.c_str()) != 0) return -1;
    const int version = 3;  // LDAP_OPT_PROTOCOL_VERSION: libldap starts at 2
    set_option(ld, 0x0011, &version);
    int rc = simple_bind_s(ld, dn, password);
    unbind_ext_s(ld, nullptr, nullptr);
    return rc;
  }
};

TEST(PluginCoexistence, WorksBesideOpenLdapLoadedGlobally) {
  OpenLdap openldap;
  ASSERT_TRUE(openldap.load()) << dlerror();
  // Both libraries export ldap_simple_bind_s and friends; global symbols of
  // the one loaded first must not take over the module's calls.
  ASSERT_NE(dlsym(RTLD_DEFAULT, "ldap_simple_bind_s"), nullptr);
  SlapdServer &ds = SlapdServer::shared();
  EXPECT_EQ(openldap.bind(ds.uri(), users::bob.dn, users::bob.password), 0);

  plugin_e2e::PluginHost &host = plugin_e2e::PluginHost::instance();
  ASSERT_EQ(host.init(plugin_e2e::config_for(ds.host_port())).rc, 0);
  plugin_e2e::Check good = host.check({"alice", "alice-pw-1", 4});
  EXPECT_EQ(good.rc, 0) << good.message.value_or("");
  ASSERT_TRUE(good.token.has_value());
  EXPECT_EQ(good.token->authid, "ALICE");
  EXPECT_EQ(host.check({"alice", "wrong"}).rc, -10);
  EXPECT_EQ(host.check({"star*", users::kEdgePassword}).rc, 0);
  std::string me;
  ASSERT_EQ(dz::platform::current_user_name(me), 0);
  ds.add_ldif("dn: cn=coexist-me,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
              "objectClass: kvoUser\nsn: Me\n" +
              dz::test::ldif_attr("uid", me) + "kvoAuthID: COEXIST_ME\n");
  plugin_e2e::WhoAmI who = host.whoami();
  EXPECT_EQ(who.rc, 0) << who.message.value_or("");
  EXPECT_EQ(who.authid, "COEXIST_ME");

  // And OpenLDAP still answers on its own.
  EXPECT_EQ(openldap.bind(ds.uri(), users::bob.dn, "wrong"), 49);
}

}  // namespace
