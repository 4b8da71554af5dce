// A throwaway DNS server for the server-location tests: dnsmasq on a
// loopback address and a free port, answering only the records it is given
// (--no-resolv --no-hosts, no upstream). UDP and TCP.
//
//   dz::test::DnsOptions o;
//   o.srv.push_back({"_ldap._tcp.example.com", "ldap1.example.com", 389, 0, 100});
//   o.txt.push_back({"ldap1.example.com", {"service: ldap://ldap1.example.com:389/dc=example,dc=com"}});
//   dz::test::DnsServer dns(o);   // dns.address(), dns.port()
//
// Names under `local_domains` that have no record answer NXDOMAIN; any
// other name is refused. Start it from the test's main thread (see
// slapd_fixture.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_tempdir.h"

namespace dz::test {

struct DnsSrv {
  std::string name;    // "_ldap._tcp.example.com"
  std::string target;  // host name
  uint16_t port = 389;
  uint16_t priority = 0;
  uint16_t weight = 0;
};
struct DnsTxt {
  std::string name;
  std::vector<std::string> strings;  // one character-string each
};
struct DnsHost {
  std::string name;
  std::string address;  // IPv4 or IPv6
};
struct DnsCname {
  std::string alias;
  std::string target;
};

struct DnsOptions {
  std::string address = "127.0.0.77";
  std::vector<std::string> local_domains{"example.com"};
  std::vector<DnsSrv> srv;
  std::vector<DnsTxt> txt;
  std::vector<DnsHost> hosts;
  std::vector<DnsCname> cnames;
  std::vector<std::string> extra_args;  // further dnsmasq options
  bool log_queries = true;              // into log()
  std::chrono::milliseconds start_timeout{10000};
};

class DnsServer {
 public:
  explicit DnsServer(DnsOptions options);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  const std::string& address() const { return options_.address; }
  uint16_t port() const { return port_; }
  std::string log() const;
  void stop();

 private:
  std::vector<std::string> command() const;
  DnsOptions options_;
  TempDir dir_;
  uint16_t port_ = 0;
  Child child_;
};

// One resource record of an answer section, with the common types decoded.
struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string rdata;                 // raw
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::string target;                // SRV target, CNAME
  std::vector<std::string> strings;  // TXT
  std::string address;               // A, AAAA (text form)
};

struct DnsReply {
  uint16_t id = 0;
  int rcode = 0;
  bool truncated = false;
  std::vector<DnsRecord> answers;
  std::string raw;
};

inline constexpr uint16_t kDnsA = 1, kDnsCname = 5, kDnsTxt = 16, kDnsAaaa = 28, kDnsSrv = 33,
                          kDnsAny = 255;

// Sends one query (recursion desired, class IN) over UDP or TCP and parses
// the reply; nullopt on timeout or malformed data.
std::optional<DnsReply> dns_query(const std::string& server, uint16_t port, const std::string& name,
                                  uint16_t type, bool tcp = false,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace dz::test
