// The DNS fixture: dnsmasq answers the configured records over UDP and TCP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_fixture.h"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// Starts a DnsServer from a set of options and checks what dns_query gets back from it.
// ldap_records() supplies the SRV, TXT, host and alias data for the first test; the others build
// their own options, one to overflow a UDP answer and one to make the start fail. Each server
// lives only as long as its test's scope.
DnsOptions ldap_records() {
  DnsOptions o;
  // The numbers after the target are port, priority and weight: 389, 0, 100 must come back as port
  // 389, priority 0, weight 100.
  o.srv = {{"_ldap._tcp.example.com", "ldap1.example.com", 389, 0, 100},
           {"_ldap._tcp.example.com", "ldap2.example.com", 1389, 10, 0}};
  o.txt = {{"ldap1.example.com", {"service: ldap://ldap1.example.com:389/dc=example,dc=com", "ldaptype: master"}}};
  o.hosts = {{"ldap1.example.com", "127.0.0.1"}};
  o.cnames = {{"directory.example.com", "ldap1.example.com"}};
  return o;
}

TEST(DnsFixture, AnswersTheConfiguredRecords) {
  DnsServer dns(ldap_records());
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    // The name holds only SRV records, so a query for any type must give the same two answers.
    for (uint16_t type : {kDnsSrv, kDnsAny}) {
      auto r = dns_query(dns.address(), dns.port(), "_ldap._tcp.example.com", type, tcp);
      ASSERT_TRUE(r) << dns.log();
      EXPECT_EQ(r->rcode, 0);
      ASSERT_EQ(r->answers.size(), 2u);
      // The two records may arrive in either order, so each is recognised by its target and both
      // flags must end up true.
      bool seen1 = false, seen2 = false;
      for (const auto& a : r->answers) {
        EXPECT_EQ(a.type, kDnsSrv);
        if (a.target == "ldap1.example.com") {
          seen1 = a.port == 389 && a.priority == 0 && a.weight == 100;
        } else if (a.target == "ldap2.example.com") {
          seen2 = a.port == 1389 && a.priority == 10 && a.weight == 0;
        }
      }
      EXPECT_TRUE(seen1 && seen2);
    }
  }

  auto txt = dns_query(dns.address(), dns.port(), "ldap1.example.com", kDnsTxt);
  ASSERT_TRUE(txt);
  ASSERT_EQ(txt->answers.size(), 1u);
  // Both strings belong to one TXT record and must keep their order.
  EXPECT_EQ(txt->answers[0].strings,
            (std::vector<std::string>{"service: ldap://ldap1.example.com:389/dc=example,dc=com", "ldaptype: master"}));

  auto a = dns_query(dns.address(), dns.port(), "ldap1.example.com", kDnsA);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0].address, "127.0.0.1");

  auto cname = dns_query(dns.address(), dns.port(), "directory.example.com", kDnsCname);
  ASSERT_TRUE(cname);
  // More than one answer is accepted, since a server may add the records of the alias's target;
  // the alias itself must come first.
  ASSERT_GE(cname->answers.size(), 1u);
  EXPECT_EQ(cname->answers[0].target, "ldap1.example.com");

  auto missing = dns_query(dns.address(), dns.port(), "_ldap._tcp.nothere.example.com", kDnsSrv);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rcode, 3);  // NXDOMAIN inside the local domain
  auto foreign = dns_query(dns.address(), dns.port(), "example.org", kDnsA);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->rcode, 5);  // refused: no upstream, nothing leaves the host
}

// Many records overflow a 512-byte UDP answer; TCP carries them all.
TEST(DnsFixture, LargeAnswersTruncateOverUdp) {
  DnsOptions o;
  constexpr int kServers = 40;
  // Even with compressed owner names, each SRV record takes at least 2 + 10 + 6 = 18 bytes before
  // its target, so 40 of them need over 720.
  for (int i = 0; i < kServers; ++i) {
    o.srv.push_back({"_ldap._tcp.big.example.com", "server" + std::to_string(i) + ".example.com", 389, 0, 1});
  }
  DnsServer dns(o);
  // dns_query hands back the truncated answer as it came and does not repeat the question over TCP
  // by itself.
  auto udp = dns_query(dns.address(), dns.port(), "_ldap._tcp.big.example.com", kDnsSrv, false);
  ASSERT_TRUE(udp) << dns.log();
  EXPECT_TRUE(udp->truncated);
  EXPECT_LE(udp->raw.size(), 512u);
  auto tcp = dns_query(dns.address(), dns.port(), "_ldap._tcp.big.example.com", kDnsSrv, true);
  ASSERT_TRUE(tcp) << dns.log();
  EXPECT_FALSE(tcp->truncated);
  EXPECT_EQ(tcp->answers.size(), static_cast<size_t>(kServers));
}

TEST(DnsFixture, BadOptionFailsClearly) {
  DnsOptions o;
  o.extra_args = {"--no-such-option"};
  try {
    DnsServer dns(o);
    // Reached only if the constructor returned; a failed start has to be reported by throwing.
    ADD_FAILURE() << "dnsmasq must not start with an unknown option";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("dnsmasq"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dz::test
