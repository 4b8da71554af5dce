/*
 * Checks how DNS settings are gathered from two sources, a registry-style text file named by
 * DIDIZUVO_REGISTRY and a file in resolv.conf format. The tests write both into a temporary
 * directory, point the variable at one and pass the path of the other. dns_tcpip_parameters turns
 * to the resolver file when the registry key is absent, while dns_server_list takes its addresses
 * from the resolver file.
 */
#include "platform/dnsconfig.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "test_files.h"

using namespace dz::platform;
using dztest::ScopedEnv;
using dztest::TempDir;

namespace {
// Of the nameserver lines, the IPv6 one, the unparsable one and the one behind ';' are dropped.
// Leading blanks, a tab, a trailing '#' comment and a final carriage return do no harm, so three
// addresses remain.
const char *kResolv =
    "# generated\n"
    "search corp.example.test lab.example.test\n"
    "nameserver 192.0.2.53\n"
    "nameserver 2001:db8::53\n"
    "nameserver not-an-address\n"
    "  nameserver\t198.51.100.7   # second\n"
    "; nameserver 203.0.113.1\n"
    "domain example.test\n"
    "options ndots:2\n"
    "nameserver 203.0.113.9\r\n";
}  // namespace

TEST(DnsConfig, ResolverFileStandsInForTheRegistryKey) {
  TempDir dir;
  std::string resolv = dir.write("resolv.conf", kResolv);
  // none.reg is never created, so there is no registry key to find.
  ScopedEnv env("DIDIZUVO_REGISTRY", (dir.path() / "none.reg").string());

  TcpipParameters p;
  ASSERT_EQ(dns_tcpip_parameters(resolv.c_str(), p), 0);
  EXPECT_EQ(p.search_list, "corp.example.test,lab.example.test");
  EXPECT_EQ(p.domain, "example.test");
  EXPECT_EQ(p.name_server, "");

  std::vector<std::string> servers;
  ASSERT_EQ(dns_server_list(resolv.c_str(), servers), 0);
  EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.53", "198.51.100.7", "203.0.113.9"}));
}

TEST(DnsConfig, LastSearchAndDomainLinesCount) {
  TcpipParameters p;
  // The last line that has a value wins: the bare "search" at the end does not clear
  // "b.test,c.test".
  dns_parse_resolv_conf("search a.test\nsearch b.test c.test\ndomain d.test\ndomain e.test\nsearch\n", &p,
                        nullptr);
  EXPECT_EQ(p.search_list, "b.test,c.test");
  EXPECT_EQ(p.domain, "e.test");
}

TEST(DnsConfig, RegistryKeyWinsWhenPresent) {
  TempDir dir;
  std::string resolv = dir.write("resolv.conf", kResolv);
  std::string reg = dir.write("r.reg",
                              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]\n"
                              "\"Domain\"=\"reg.example.test\"\n"
                              "\"NameServer\"=\"192.0.2.1 192.0.2.2\"\n");
  ScopedEnv env("DIDIZUVO_REGISTRY", reg);
  TcpipParameters p;
  ASSERT_EQ(dns_tcpip_parameters(resolv.c_str(), p), 0);
  // The sources are not merged; the resolver file has a search line, yet the list stays empty.
  EXPECT_EQ(p.search_list, "");
  EXPECT_EQ(p.domain, "reg.example.test");
  EXPECT_EQ(p.name_server, "192.0.2.1 192.0.2.2");
}

TEST(DnsConfig, MissingAndUnreadableFiles) {
  TempDir dir;
  std::string missing = (dir.path() / "missing.conf").string();
  {
    // Registry file without the key: the resolver file decides.
    ScopedEnv env("DIDIZUVO_REGISTRY", dir.write("r.reg", "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"));
    TcpipParameters p;
    EXPECT_EQ(dns_tcpip_parameters(missing.c_str(), p), 0);
    EXPECT_EQ(p.search_list + p.domain + p.name_server, "");
  }
  {
    // A registry path that exists but cannot be read as a file is an error, not a reason to fall
    // back.
    ScopedEnv env("DIDIZUVO_REGISTRY", dir.mkdir("not-a-file"));
    TcpipParameters p;
    EXPECT_EQ(dns_tcpip_parameters(missing.c_str(), p), kRegCannotOpen);
  }
  // The old entry shows that the list is emptied even when the file is missing.
  std::vector<std::string> servers{"stale"};
  EXPECT_EQ(dns_server_list(missing.c_str(), servers), 0);
  EXPECT_TRUE(servers.empty());
  EXPECT_NE(dns_server_list(dir.mkdir("dir.conf").c_str(), servers), 0);
}
