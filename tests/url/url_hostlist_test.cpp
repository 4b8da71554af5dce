// The URL branch of ldap_init: which host lists are URLs, and the host and
// port a URL host list turns into.
#include <gtest/gtest.h>

#include <string>

#include "../dn/dnurl_test_util.h"
#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_url.h"
#include "../platform/test_files.h"

using dz::ldap::hostlist_from_url;
using dz::ldap::hostlist_holds_url;
using dz::ldap::UrlHostList;

namespace {

// A URL without a host asks DNS: here a name server on loopback where
// nothing listens, and no cache file, so that nothing is found at once.
class NoDnsServers {
 public:
  NoDnsServers()
      : registry_("DIDIZUVO_REGISTRY",
                  dir_.write("r.reg",
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
                             "\"Domain\"=\"nothing.invalid\"\n"
                             "\"NameServer\"=\"127.0.0.1:1\"\n")) {}

 private:
  dztest::TempDir dir_;
  dztest::ScopedEnv registry_;
};

}  // namespace

TEST(HostlistHoldsUrl, LooksForASchemeInTheFirst256Characters) {
  struct Case {
    std::string hostlist;
    bool url;
  };
  const Case cases[] = {
      {"ldap://srv", true},
      {"LDAPS://SRV:636", true},
      {"<URL:Ldap://srv/>", true},
      {"host1 ldap://srv", true},
      {"srv", false},
      {"srv1:389 srv2:1389 [::1]:636", false},
      {"ldap:/srv", false},
      {"ldapx://srv", false},
      {std::string(249, 'x') + "ldap://", true},
      {std::string(250, 'x') + "ldap://", false},
      {std::string(300, 'x') + "ldaps://srv", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(hostlist_holds_url(c.hostlist.c_str()), c.url) << c.hostlist;
  EXPECT_FALSE(hostlist_holds_url(nullptr));
}

TEST(HostlistFromUrl, GivesTheHostAndPortOfTheUrl) {
  struct Case {
    const char *hostlist;
    const char *hosts;
    int port;
    bool ssl;
  };
  const Case cases[] = {
      {"ldap://127.0.0.1:3890/o=test", "127.0.0.1", 3890, false},
      {"ldap://srv", "srv", 389, false},
      {"ldaps://srv", "srv", 636, true},
      {"LDAPS://srv:1636/", "srv", 1636, true},
      {"ldap://[::1]:10389/", "::1", 10389, false},
      {"<URL:ldap://srv:2389/>", "srv", 2389, false},
      // Port 0 is not a port: ldap_init keeps its own.
      {"ldap://srv:0/", "srv", 0, false},
  };
  for (const Case &c : cases) {
    UrlHostList out;
    ASSERT_EQ(hostlist_from_url(c.hostlist, out), LDAP_SUCCESS) << c.hostlist;
    EXPECT_EQ(out.hosts, c.hosts) << c.hostlist;
    EXPECT_EQ(out.port, c.port) << c.hostlist;
    EXPECT_EQ(out.ssl, c.ssl) << c.hostlist;
  }
}

TEST(HostlistFromUrl, RefusesWhatItCannotUse) {
  struct Case {
    const char *hostlist;
    int code;
  };
  const Case cases[] = {
      // The whole list is one URL: a second entry cannot ride along.
      {"ldap://a ldap://b", LDAP_INVALID_SYNTAX},
      {"ldap://a%20b/", LDAP_INVALID_SYNTAX},
      {"host1 ldap://srv", LDAP_URL_ERR_NOTLDAP},
      {"ldap://srv:38x/", LDAP_INVALID_SYNTAX},
      {"ldap://srv/o??bogus", LDAP_URL_ERR_BADSCOPE},
      // No host: DNS server location, which finds nothing here.
      {"ldap:///o=org", LDAP_DNS_SERVERS_FOUND},
      {"ldaps://", LDAP_DNS_SERVERS_FOUND},
  };
  NoDnsServers no_dns;
  for (const Case &c : cases) {
    UrlHostList out;
    out.hosts = "stale";
    EXPECT_EQ(hostlist_from_url(c.hostlist, out), c.code) << c.hostlist;
    EXPECT_EQ(out.hosts, "") << c.hostlist;
  }
}

TEST(HostlistFromUrl, TracesWhatItFound) {
  struct Case {
    const char *hostlist;
    std::vector<const char *> lines;
  };
  const Case cases[] = {
      {"ldap://srv:1389/", {"ldap_init: Found host (srv) in URL\n"}},
      {"ldap:///o=org", {"ldap_init: Found DN (o=org) in URL\n",
                         "ldap_init: no LDAP server found through DNS\n"}},
      {"ldap://a ldap://b", {"ldap_init: bad host (a ldap) in URL\n"}},
  };
  NoDnsServers no_dns;
  for (const Case &c : cases) {
    dz::test::TraceCapture trace({LDAP_DBG_API});
    UrlHostList out;
    hostlist_from_url(c.hostlist, out);
    std::string t = trace.text();
    for (const char *line : c.lines) EXPECT_NE(t.find(line), std::string::npos) << line << " in\n" << t;
  }
}
