// Locating servers through a real name server (dnsmasq) and through a
// scripted DNS peer for answers no real server sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "../platform/test_files.h"
#include "didizuvo/ldap_codes.h"
#include "dns_fixture.h"
#include "dns_peer.h"
#include "dns_test_util.h"
#include "libdebug/debug.h"
#include "libldap/ldap_url.h"
#include "../dn/dnurl_test_util.h"

using dz::test::DnsPeer;
using dz::test::DnsQuery;
using dz::test::Request;
using Hosts = std::vector<std::string>;

namespace {

// Frees the whole list from one node, so a List may hold only one node of any list; a second owner
// would free it twice.
struct ListFree {
  void operator()(server_info *l) const { ldap_server_free_list(l); }
};
using List = std::unique_ptr<server_info, ListFree>;

// The records all tests of the fixture share. corp.test has two SRV servers, one plain and one
// SSL, plus one under the "eu" name; txt.test and cname.test have no SRV record at all. A record
// added to corp.test changes the counts that several tests expect.
dz::test::DnsOptions zone() {
  dz::test::DnsOptions o;
  o.local_domains = {"corp.test", "txt.test", "cname.test"};
  // The numbers are port, priority and weight, which is not the order of an SRV record on the
  // wire.
  o.srv.push_back({"_ldap._tcp.corp.test", "dc1.corp.test", 1389, 0, 10});
  o.srv.push_back({"_ldap._tcp.corp.test", "dc2.corp.test", 2389, 1, 0});
  o.srv.push_back({"_ldap.eu._tcp.corp.test", "eu1.corp.test", 389, 0, 0});
  // The port 9999 differs from the 1389 of the SRV record on purpose, so that a test can tell
  // which of the two was used.
  o.txt.push_back({"dc1.corp.test",
                   {"service: ldap://dc1.corp.test:9999/dc=corp,dc=test", "ldaptype: Master",
                    "ldapvendor: Test Vendor", "ldapinfo: the first one", "Other: ignored"}});
  o.txt.push_back({"dc2.corp.test", {"service: ldaps://dc2.corp.test/dc=other,dc=test", "ldaptype: replica"}});
  // This text follows the order of SRV data: priority, weight, port, target.
  o.txt.push_back({"_ldap._tcp.txt.test", {"5 0 3389 hostt.txt.test"}});
  o.hosts.push_back({"hostc.cname.test", "127.0.0.1"});
  o.cnames.push_back({"_ldap._tcp.cname.test", "hostc.cname.test"});
  return o;
}

// One name server runs for the whole suite, since its records never change. Tests only read from
// it, so they may run in any order.
class DnsLocate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns_ = new dz::test::DnsServer(zone()); }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  static std::string name_server() { return dns_->address() + ":" + std::to_string(dns_->port()); }
  // A DNS-only request to dnsmasq for domain, no network domain.
  static void dns_only(Request &r, const std::string &domain) {
    r->srq_mode = LDAP_LOCATE_DNS_ONLY;
    r->srq_net_domain = "";
    r->srq_timeout = 2;
    // With servers and domains both in the request, the lookup does not depend on the
    // configuration of the machine.
    r.servers({name_server()}).domains({domain});
  }
  static dz::test::DnsServer *dns_;
};
dz::test::DnsServer *DnsLocate::dns_ = nullptr;

// Follows one lookup through: the SRV records give host, port, priority and weight, then the TXT
// records of each target fill in suffix, type, vendor and info.
TEST_F(DnsLocate, SrvRecordsWithTheirHostAttributes) {
  Request r;
  dns_only(r, "corp.test");
  server_info *raw = nullptr;
  ASSERT_EQ(ldap_server_locate(r.get(), &raw), LDAP_SUCCESS) << dns_->log();
  // Takes ownership before the next ASSERT, which could leave the test early and leak the list.
  List list(raw);
  ASSERT_NE(raw, nullptr);
  // Priority order; the SRV port stays, the URL's port is not taken.
  EXPECT_STREQ(raw->si_host, "dc1.corp.test");
  EXPECT_EQ(raw->si_port, 1389);
  EXPECT_STREQ(raw->si_suffix, "dc=corp,dc=test");
  EXPECT_STREQ(raw->si_service, "_ldap");
  EXPECT_STREQ(raw->si_domain, "corp.test");
  EXPECT_EQ(raw->si_replica, LDAP_LOCATE_MASTER);
  // The scheme of the service URL decides this: ldap gives non-SSL here, the ldaps URL of dc2
  // gives SSL below.
  EXPECT_EQ(raw->si_security, LDAP_LOCATE_NON_SSL);
  EXPECT_EQ(raw->si_weight, 10);
  EXPECT_STREQ(raw->si_vendor, "Test Vendor");
  EXPECT_STREQ(raw->si_info, "the first one");
  server_info *second = raw->si_next;
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->si_host, "dc2.corp.test");
  EXPECT_EQ(second->si_priority, 1);
  EXPECT_EQ(second->si_security, LDAP_LOCATE_SSL);
  EXPECT_EQ(second->si_replica, LDAP_LOCATE_REPLICA);
  EXPECT_EQ(second->si_next, nullptr);
}

TEST_F(DnsLocate, SuffixRuleAndSslFilter) {
  Request r;
  dns_only(r, "corp.test");
  r->srq_dn = "DC=Corp, DC=Test";
  Hosts hosts;
  dz::test::TraceCapture trace({LDAP_DBG_API});
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  // The suffix of dc2 is "dc=other,dc=test", which does not end in the requested DN, so only dc1
  // stays.
  EXPECT_EQ(hosts, (Hosts{"dc1.corp.test:1389"}));
  EXPECT_NE(trace.text().find("ldapdns: non-matching suffix, removing dc2.corp.test from list"), std::string::npos);
  EXPECT_NE(trace.text().find("ldapdns: Querying for _ldap._tcp.corp.test"), std::string::npos);

  // Clearing the DN lifts the suffix rule, so that both servers are candidates again and only the
  // SSL flag chooses between them.
  r->srq_dn = nullptr;
  // The result is a malloc'd "host:port" string that the caller frees, or null when no server
  // fits.
  char *plain = auto_server_locate(r.get(), 0);
  char *ssl = auto_server_locate(r.get(), 1);
  EXPECT_STREQ(plain, "dc1.corp.test:1389");
  EXPECT_STREQ(ssl, "dc2.corp.test:2389");
  std::free(plain);
  std::free(ssl);

  r->srq_dn = "dc=nowhere";
  EXPECT_EQ(auto_server_locate(r.get(), 0), nullptr);
  // After the filter has removed every server the code is the same as for a domain without
  // records.
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_DNS_SERVERS_FOUND);
}

TEST_F(DnsLocate, TxtAndCnameStandInForSrv) {
  Request r;
  dns_only(r, "txt.test");
  Hosts hosts;
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  // The port comes out of the TXT text.
  EXPECT_EQ(hosts, (Hosts{"hostt.txt.test:3389"}));
  Request c;
  dns_only(c, "cname.test");
  EXPECT_EQ(dz::test::locate_hosts(c.get(), hosts), LDAP_SUCCESS);
  // A CNAME names only a host, so the port falls back to 389.
  EXPECT_EQ(hosts, (Hosts{"hostc.cname.test:389"}));
  Request none;
  dns_only(none, "nothing.corp.test");
  EXPECT_EQ(dz::test::locate_hosts(none.get(), hosts), LDAP_DNS_SERVERS_FOUND);
}

// The network domain goes between key and label: "eu" asks for _ldap.eu._tcp.corp.test, which has
// a record of its own. Its server then stands alone, without the two of the plain name.
TEST_F(DnsLocate, NetworkDomainQualifiesTheKeyFirst) {
  Request r;
  dns_only(r, "corp.test");
  r->srq_net_domain = "eu";
  Hosts hosts;
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts, (Hosts{"eu1.corp.test:389"}));
  // A qualified name without records falls back to the key alone.
  r->srq_net_domain = "us";
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts.size(), 2u);
  // A key and label of the caller's own.
  r->srq_net_domain = "";
  // These two spell out the name that is otherwise asked by default, so the same two servers come
  // back. With "_udp" the name has no records.
  r->srq_service_key = "_ldap";
  r->srq_label = "_tcp";
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts.size(), 2u);
  r->srq_label = "_udp";
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_DNS_SERVERS_FOUND);
}

// Each transport has to get past the dead server by itself, since UDP and TCP notice a closed port
// in different ways.
TEST_F(DnsLocate, TransportsAndAnUnreachableFirstServer) {
  for (int transport : {LDAP_LOCATE_AUTO_TRANSPORT, LDAP_LOCATE_UDP_ONLY, LDAP_LOCATE_TCP_ONLY}) {
    SCOPED_TRACE(transport);
    Request r;
    dns_only(r, "corp.test");
    r->srq_transport = transport;
    // Nothing listens on port 1: the next name server is asked.
    r.servers({"127.0.0.1:1", name_server()});
    Hosts hosts;
    EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
    EXPECT_EQ(hosts.size(), 2u);
  }
  Request r;
  dns_only(r, "corp.test");
  r.servers({"127.0.0.1:1"});
  Hosts hosts;
  // When no name server could be reached the result is a connect error, not the code for an empty
  // answer.
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_CONNECT_ERROR);
}

// The requests here name no servers or domains, so both must come from the registry file. Each
// block sets the variable anew and gives it up at its end.
TEST_F(DnsLocate, SystemConfigurationFromTheRegistryFile) {
  dztest::TempDir dir;
  std::string key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n";
  {
    // The search list is tried in order: nothing.test has no records, so the servers can only come
    // from the second entry, corp.test.
    dztest::ScopedEnv reg("DIDIZUVO_REGISTRY",
                          dir.write("a.reg", key + "\"SearchList\"=\"nothing.test,corp.test\"\n\"NameServer\"=\"" +
                                                 name_server() + "\"\n"));
    Request r;
    r->srq_mode = LDAP_LOCATE_DNS_ONLY;
    r->srq_net_domain = "";
    Hosts hosts;
    EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
    EXPECT_EQ(hosts.size(), 2u);
  }
  {
    // A name server without any domain is not enough, as there is no name to ask for.
    dztest::ScopedEnv reg("DIDIZUVO_REGISTRY", dir.write("b.reg", key + "\"NameServer\"=\"127.0.0.1:1\"\n"));
    Request r;
    r->srq_mode = LDAP_LOCATE_DNS_ONLY;
    dz::test::TraceCapture trace({LDAP_DBG_ERROR});
    Hosts hosts;
    EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_DNS_NO_DOMAIN);
    EXPECT_NE(trace.text().find("ldapdns: domain information missing from registry"), std::string::npos);
    EXPECT_NE(trace.text().find("ldapdns: could not resolve system domain name(s) or name server list"),
              std::string::npos);
  }
  server_info *out = nullptr;
  EXPECT_EQ(ldap_server_locate(nullptr, nullptr), LDAP_PARAM_ERROR);
  (void)out;
}

TEST_F(DnsLocate, HostListOfAUrlWithoutHost) {
  dztest::TempDir dir;
  dztest::ScopedEnv reg(
      "DIDIZUVO_REGISTRY",
      dir.write("a.reg", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
                         "\"Domain\"=\"corp.test\"\n\"NameServer\"=\"" + name_server() + "\"\n"));
  std::string hosts;
  // Without SSL only dc1 is listed; dc2 serves ldaps and is left out.
  ASSERT_EQ(dz::ldap::locate_url_servers(nullptr, false, hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts, "dc1.corp.test:1389");
  // An ldaps URL keeps the scheme on each server, so that the walk never
  // connects one without SSL.
  ASSERT_EQ(dz::ldap::locate_url_servers(nullptr, true, hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts, "ldaps://dc2.corp.test:2389");
  // The DN leaves only dc1 and the SSL flag only dc2, so nothing remains. hosts still held the
  // previous answer and must come back empty.
  EXPECT_EQ(dz::ldap::locate_url_servers("dc=corp,dc=test", true, hosts), LDAP_DNS_SERVERS_FOUND);
  EXPECT_EQ(hosts, "");
}

TEST_F(DnsLocate, CacheEntriesComeBeforeDns) {
  dztest::TempDir dir;
  // This mode looks for the key "_ldap" in the file, the form used for DNS names, while a
  // cache-only locate looks for "ldap".
  std::string file = dir.write("c.conf", "0\n_ldap corp.test cached.corp.test 0 0 7389\n");
  Request r;
  dns_only(r, "corp.test");
  r->srq_mode = LDAP_LOCATE_CACHE_THEN_DNS;
  r->srq_cache_file = file.c_str();
  Hosts hosts;
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  // A hit in the cache ends the search; the two servers from DNS are not added to it.
  EXPECT_EQ(hosts, (Hosts{"cached.corp.test:7389"}));
  // A broken cache file does not stop DNS in mode 0.
  std::string broken = dir.write("b.conf", "0\nbroken line with \"quote\n");
  r->srq_cache_file = broken.c_str();
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts.size(), 2u);
}

// ---- the scripted peer ----

constexpr uint16_t kNxDomain = 3, kTruncated = 0x0200;

// Type 33 is SRV. Priority and weight stay 0, so tests tell answers apart by target and port; the
// last argument is the count of answer records.
std::string srv_answer(const DnsQuery &q, const std::string &target, uint16_t port, uint16_t flags = 0) {
  return dz::test::dns_answer(q, flags, dz::test::dns_rr(q.name, 33, dz::test::dns_srv_rdata(0, 0, port, target)), 1);
}

std::string nxdomain(const DnsQuery &q) { return dz::test::dns_answer(q, kNxDomain, "", 0); }

// Sets key and label outright, so the name asked is _ldap._tcp.peer.test. The short timeout
// matters for peers that stay silent, where every attempt waits it out.
void peer_request(Request &r, const DnsPeer &peer, int transport = LDAP_LOCATE_AUTO_TRANSPORT) {
  r->srq_mode = LDAP_LOCATE_DNS_ONLY;
  r->srq_net_domain = "";
  r->srq_service_key = "_ldap";
  r->srq_label = "_tcp";
  r->srq_timeout = 1;
  r->srq_transport = transport;
  r.servers({peer.name_server()}).domains({"peer.test"});
}

TEST(DnsPeerAnswers, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  DnsPeer peer([](const DnsQuery &q) {
    // Type 16 is TXT, the later question for the attributes of a found host. Denying it keeps
    // these tests to the SRV part.
    if (q.type == 16) return std::vector<std::string>{nxdomain(q)};
    // The UDP and TCP answers name different hosts, so the result shows which one was used.
    if (!q.tcp) return std::vector<std::string>{srv_answer(q, "udp.peer.test", 1, kTruncated)};
    return std::vector<std::string>{srv_answer(q, "tcp.peer.test", 2)};
  });
  Request r;
  peer_request(r, peer);
  Hosts hosts;
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts, (Hosts{"tcp.peer.test:2"}));
  auto q = peer.queries();
  ASSERT_GE(q.size(), 2u);
  EXPECT_FALSE(q[0].tcp);
  EXPECT_TRUE(q[1].tcp);
  EXPECT_EQ(q[0].name, q[1].name);
  // 255 asks for any type, so that one answer can bring SRV, TXT or CNAME records.
  EXPECT_EQ(q[0].type, 255);
  // Each query takes the next identifier.
  for (size_t i = 1; i < q.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(q[i - 1].id + 1), q[i].id);

  // UDP only: the truncated answer is used and reported.
  Request udp;
  peer_request(udp, peer, LDAP_LOCATE_UDP_ONLY);
  // The caller gets an error code and a filled list together, so the list is worth reading even
  // when the code is not success.
  EXPECT_EQ(dz::test::locate_hosts(udp.get(), hosts), LDAP_DNS_TRUNCATED);
  EXPECT_EQ(hosts, (Hosts{"udp.peer.test:1"}));
}

TEST(DnsPeerAnswers, WrongIdentifiersAreSkipped) {
  DnsPeer peer([](const DnsQuery &q) {
    if (q.type == 16) return std::vector<std::string>{nxdomain(q)};
    // Well formed but for its identifier, which is 7 off; the cast lets it wrap at 16 bits. Only
    // the identifier can make the client refuse it.
    std::string wrong = dz::test::dns_answer(q, 0, dz::test::dns_rr(q.name, 33, dz::test::dns_srv_rdata(0, 0, 9, "bad.peer.test")), 1,
                                             static_cast<uint16_t>(q.id + 7));
    // Two wrong packets in a row show that the client keeps reading until the right one arrives.
    return std::vector<std::string>{wrong, wrong, srv_answer(q, "good.peer.test", 3)};
  });
  for (int transport : {LDAP_LOCATE_UDP_ONLY, LDAP_LOCATE_TCP_ONLY}) {
    Request r;
    peer_request(r, peer, transport);
    dz::test::TraceCapture trace({LDAP_DBG_API});
    Hosts hosts;
    EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
    EXPECT_EQ(hosts, (Hosts{"good.peer.test:3"}));
    EXPECT_NE(trace.text().find("ldapdns: Oops, wrong packet"), std::string::npos);
  }
}

TEST(DnsPeerAnswers, HostileAnswersGiveInvalidData) {
  struct Case {
    const char *what;
    std::function<std::string(const DnsQuery &)> answer;
  };
  // A DNS header has 12 bytes, so 11 is one too few.
  auto header_only = [](const DnsQuery &q) { return dz::test::dns_answer(q, 0, "", 0).substr(0, 11); };
  // Every case breaks a length, a count or a pointer that the parser must check before it follows
  // it. The TXT case, for one, announces 32 bytes (0x20) and sends three.
  const Case cases[] = {
      {"shorter than a header", header_only},
      {"SRV target pointing at itself",
       [](const DnsQuery &q) {
         // Six bytes of priority, weight and port, then two bytes held for a compression pointer.
         // Its offset is known only once the whole message is built.
         std::string rr = dz::test::dns_rr(q.name, 33, std::string("\0\0\0\0\0\x09", 6) + "\xc0\x00");
         std::string m = dz::test::dns_answer(q, 0, rr, 1);
         size_t at = m.size() - 2;  // the pointer names its own offset
         // A pointer is two set top bits and a 14-bit offset. At offset 58 the bytes become c0 3a,
         // which lead back to themselves, so a reader without a limit would never end.
         m[at] = static_cast<char>(0xc0 | (at >> 8));
         m[at + 1] = static_cast<char>(at & 0xff);
         return m;
       }},
      {"record length past the end",
       [](const DnsQuery &q) {
         std::string m = dz::test::dns_answer(q, 0, dz::test::dns_rr(q.name, 33, dz::test::dns_srv_rdata(0, 0, 9, "x.peer.test")), 1);
         // Cuts the message but not the length in the record, which now claims four bytes more
         // than there are.
         m.resize(m.size() - 4);
         return m;
       }},
      {"more records counted than sent",
       [](const DnsQuery &q) { return dz::test::dns_answer(q, 0, "", 3); }},
      {"SRV data too short",
       [](const DnsQuery &q) { return dz::test::dns_answer(q, 0, dz::test::dns_rr(q.name, 33, std::string("\0\0\0", 3)), 1); }},
      {"TXT string past its record",
       [](const DnsQuery &q) { return dz::test::dns_answer(q, 0, dz::test::dns_rr(q.name, 16, "\x20" "abc"), 1); }},
      {"name pointer past the end",
       [](const DnsQuery &q) {
         // A CNAME (type 5) whose pointer leads to offset 0x3ff, 1023, well past the end of this
         // short message.
         return dz::test::dns_answer(q, 0, dz::test::dns_rr(q.name, 5, "\xc3\xff"), 1);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The handler holds c by reference; the peer goes away at the end of each round, before c
    // does.
    DnsPeer peer([&c](const DnsQuery &q) { return std::vector<std::string>{c.answer(q)}; });
    Request r;
    peer_request(r, peer, LDAP_LOCATE_UDP_ONLY);
    Hosts hosts;
    EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_DNS_INVALID_DATA);
    EXPECT_TRUE(hosts.empty());
  }
}

TEST(DnsPeerAnswers, AnAnswerThatNeverComesTimesOut) {
  // An empty list of replies means the peer takes the query and stays silent.
  DnsPeer peer([](const DnsQuery &) { return std::vector<std::string>{}; });
  Request r;
  peer_request(r, peer);
  dz::test::TraceCapture trace({LDAP_DBG_ERROR});
  Hosts hosts;
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_CONNECT_ERROR);
  EXPECT_NE(trace.text().find("ldapdns: connection has timed out"), std::string::npos);
  auto q = peer.queries();
  ASSERT_EQ(q.size(), 2u);  // UDP, then the same over TCP; then it gives up
  EXPECT_TRUE(q[1].tcp);
}

TEST(DnsPeerAnswers, MinimalAnyAnswerLeadsToAnSrvQuery) {
  DnsPeer peer([](const DnsQuery &q) {
    if (q.type == 255) {
      // RFC 8482: one HINFO record instead of the records asked for.
      std::string hinfo = dz::test::dns_rr(q.name, 13, std::string("\x07RFC8482\x00", 9));
      return std::vector<std::string>{dz::test::dns_answer(q, 0, hinfo, 1)};
    }
    if (q.type == 33) return std::vector<std::string>{srv_answer(q, "srv.peer.test", 4)};
    return std::vector<std::string>{nxdomain(q)};
  });
  Request r;
  peer_request(r, peer);
  Hosts hosts;
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts, (Hosts{"srv.peer.test:4"}));
  auto q = peer.queries();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[0].type, 255);
  // An answer that holds none of the wanted types must not be taken for "no servers"; the client
  // asks again for SRV alone.
  EXPECT_EQ(q[1].type, 33);
}

TEST(DnsPeerAnswers, TargetsThatAreNoHostNamesAreDropped) {
  DnsPeer peer([](const DnsQuery &q) {
    if (q.type == 16) return std::vector<std::string>{nxdomain(q)};
    // Labels holding a blank and a slash: no host name, and no host list
    // entry may come of them.
    std::string bad = dz::test::dns_rr(q.name, 33, dz::test::dns_srv_rdata(0, 0, 1, "a b.peer.test")) +
                      dz::test::dns_rr(q.name, 33, dz::test::dns_srv_rdata(0, 0, 2, "ldaps://x.peer.test")) +
                      dz::test::dns_rr(q.name, 33, dz::test::dns_srv_rdata(0, 0, 3, "ok.peer.test"));
    return std::vector<std::string>{dz::test::dns_answer(q, 0, bad, 3)};
  });
  Request r;
  peer_request(r, peer);
  Hosts hosts;
  EXPECT_EQ(dz::test::locate_hosts(r.get(), hosts), LDAP_SUCCESS);
  // One bad target costs only its own record. The good one comes last, which shows that the others
  // do not end the reading.
  EXPECT_EQ(hosts, (Hosts{"ok.peer.test:3"}));
}

TEST(DnsPeerAnswers, BadUrlLineEndsTheHostsAttributes) {
  DnsPeer peer([](const DnsQuery &q) {
    if (q.type == 16) {
      // The strings are read in order: the vendor before the bad URL is kept, the info after it is
      // never reached.
      std::string txt = dz::test::dns_txt_rdata({"ldapvendor: V1", "service: http://x/", "ldapinfo: not read"});
      return std::vector<std::string>{dz::test::dns_answer(q, 0, dz::test::dns_rr(q.name, 16, txt), 1)};
    }
    return std::vector<std::string>{srv_answer(q, "h.peer.test", 0)};
  });
  Request r;
  peer_request(r, peer);
  dz::test::TraceCapture trace({LDAP_DBG_API});
  server_info *raw = nullptr;
  // Broken attributes do not cost the server itself; it stays in the list with what was read so
  // far.
  ASSERT_EQ(ldap_server_locate(r.get(), &raw), LDAP_SUCCESS);
  List list(raw);
  EXPECT_EQ(raw->si_port, 389);  // none in the SRV record
  EXPECT_STREQ(raw->si_vendor, "V1");
  EXPECT_EQ(raw->si_info, nullptr);
  EXPECT_NE(trace.text().find("ldapdns: Invalid URL line: http://x/"), std::string::npos);
}

}  // namespace
