// The cache file, the suffix rule and the ordering of located servers.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "../platform/test_files.h"
#include "dns_peer.h"
#include "dns_test_util.h"
#include "didizuvo/ldap_codes.h"
#include "libldap/ldap_dns.h"

using dz::ldap::dns::order_servers;
using dz::ldap::dns::parse_cache;
using dz::ldap::dns::Server;
using dz::ldap::dns::suffix_matches;

namespace {

// Each line is parsed on its own behind a "0" expiry line, so a wrong field points at one row. The
// fields come in groups: priority, weight and port together, then replica, then security, then up
// to three quoted texts.
TEST(DnsCache, ServerLines) {
  struct Case {
    const char *line;
    uint16_t priority, weight, port;
    uint32_t replica, security;
    const char *suffix, *vendor, *info;  // null: missing
  };
  // Fields left out at the end take defaults: the bare three-word line gives port 389 and zeros,
  // and the one ending in 2 sets replica but leaves security at 0. Tabs and runs of blanks
  // separate fields alike, and a quoted empty text reads as missing.
  const Case cases[] = {
      {"ldap corp.test dc1", 0, 0, 389, 0, 0, nullptr, nullptr, nullptr},
      {"ldap corp.test dc1 1 20 1389", 1, 20, 1389, 0, 0, nullptr, nullptr, nullptr},
      {"ldap corp.test dc1 1 20 1389 2", 1, 20, 1389, 2, 0, nullptr, nullptr, nullptr},
      {"ldap\tcorp.test  dc1 1 20 636 1 2 \"dc=corp, dc=test\"", 1, 20, 636, 1, 2, "dc=corp, dc=test", nullptr,
       nullptr},
      {R"(ldap corp.test dc1 0 0 389 1 1 "o=\"q\"" "" "a\\b")", 0, 0, 389, 1, 1, "o=\"q\"", nullptr, "a\\b"},
      {R"(ldap corp.test dc1 0 0 389 1 1 "" "Vendor X" "")", 0, 0, 389, 1, 1, nullptr, "Vendor X", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Server> out;
    // The first line of a cache is its expiry time; 0 stands for one that does not expire.
    int rc = parse_cache(std::string("0\n") + c.line + "\n", std::time(nullptr), out);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    // The size has to be settled before out[0] is touched.
    ASSERT_EQ(out.size(), 1u);
    const Server &s = out[0];
    EXPECT_EQ(s.service, "ldap");
    EXPECT_EQ(s.domain, "corp.test");
    EXPECT_EQ(s.host, "dc1");
    EXPECT_EQ(s.priority, c.priority);
    EXPECT_EQ(s.weight, c.weight);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.replica, c.replica);
    EXPECT_EQ(s.security, c.security);
    // A missing text becomes "(none)", so a text that came back present but empty would fail
    // against a null in the table.
    auto text = [](const std::optional<std::string> &t) { return t ? *t : std::string("(none)"); };
    EXPECT_EQ(text(s.suffix), c.suffix ? c.suffix : "(none)");
    EXPECT_EQ(text(s.vendor), c.vendor ? c.vendor : "(none)");
    EXPECT_EQ(text(s.info), c.info ? c.info : "(none)");
  }
}

// One bad line is enough to fail the whole parse, so every line gets a call of its own; together
// in one text, the first would hide the others. 65536 is one more than a 16-bit port can hold.
TEST(DnsCache, MalformedServerLines) {
  const char *lines[] = {
      // Malformed: priority without weight and port, letters in numbers,
      // out of range, texts before the flags, bad quotes and escapes.
      "ldap corp.test",
      "ldap corp.test dc1 1",
      "ldap corp.test dc1 1 2",
      "ldap corp.test dc1 1 2 x",
      "ldap corp.test dc1 1 2 65536",
      "ldap corp.test dc1 -1 2 3",
      "ldap corp.test dc1 1 2 3 4 5 6",
      "ldap corp.test dc1 1 2 3 \"dc=x\"",
      "ldap corp.test dc1 1 2 3 1 1 \"dc=x",
      "ldap corp.test dc1 1 2 3 1 1 \"a\\nb\"",
      "ldap corp.test dc1 1 2 3 1 1 \"a\"\"b\"",
      "ldap corp.test dc1 1 2 3 1 1 \"a\" \"b\" \"c\" \"d\"",
      "ldap corp.test dc1 1 2 3 1 1 x\"y\"",
  };
  for (const char *line : lines) {
    std::vector<Server> out;
    EXPECT_EQ(parse_cache(std::string("0\n") + line + "\n", std::time(nullptr), out), LDAP_DNS_CONF_FILE_ERROR)
        << line;
  }
}

TEST(DnsCache, CommentsExpiryAndLongLines) {
  // The time is read once, so the expiry lines built from it and the value handed to the parser
  // cannot drift apart.
  std::time_t now = std::time(nullptr);
  std::vector<Server> out;
  // Comments and empty lines may stand before the expiry line as well as between servers, and the
  // expiry line may end in CR LF. The host is the third word, so "a b c" gives "c".
  EXPECT_EQ(parse_cache("# c\n\n   # indented\n0\r\na b c\n# mid\nd e f\n", now, out), LDAP_SUCCESS);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].host, "c");
  EXPECT_EQ(out[1].host, "f");
  // A time an hour ahead is still valid; one second in the past below refuses the whole file, as
  // does a first line that is no number.
  EXPECT_EQ(parse_cache(std::to_string(now + 3600) + "\na b c\n", now, out), LDAP_SUCCESS);
  EXPECT_EQ(parse_cache(std::to_string(now - 1) + "\na b c\n", now, out), LDAP_DNS_CONF_FILE_ERROR);
  EXPECT_EQ(parse_cache("soon\na b c\n", now, out), LDAP_DNS_CONF_FILE_ERROR);
  // Text without even an expiry line is a success with no servers. out still went through the
  // earlier calls, so the check after it also shows that their entries are gone.
  EXPECT_EQ(parse_cache("", now, out), LDAP_SUCCESS);
  EXPECT_TRUE(out.empty());
  // A line longer than a cache line may be is refused, not cut in pieces.
  EXPECT_EQ(parse_cache("0\na b " + std::string(1100, 'h') + "\n", now, out), LDAP_DNS_CONF_FILE_ERROR);
}

// Writes a linked list with ldap_server_cache_save and reads it back through a cache-only locate,
// so that writer and parser are held to the same quoting rules.
TEST(DnsCache, SavedListReadsBack) {
  dztest::TempDir dir;
  std::string path = (dir.path() / "servers.conf").string();
  // Both nodes must exist before either is filled in, because each holds the address of the other.
  server_info b{};
  server_info a{};
  char host_a[] = "dc1.corp.test", host_b[] = "dc2.corp.test", svc[] = "ldap", dom[] = "corp.test";
  char suffix[] = "dc=\"corp\",dc=te\\st", vendor[] = "Vendor \"V\"";
  a = {host_a, 1389, suffix, svc, dom, 1, 2, 3, 40, vendor, nullptr, nullptr, &b};
  b = {host_b, 389, nullptr, svc, dom, 0, 0, 0, 0, nullptr, nullptr, &a, nullptr};
  ASSERT_EQ(ldap_server_cache_save(&a, path.c_str(), 0), LDAP_SUCCESS);

  dz::test::Request req;
  req->srq_mode = LDAP_LOCATE_CACHE_ONLY;
  // The request keeps only the pointer, so path has to outlive the locate call.
  req->srq_cache_file = path.c_str();
  req->srq_net_domain = "";
  req.domains({"corp.test"});
  server_info *list = nullptr;
  ASSERT_EQ(ldap_server_locate(req.get(), &list), LDAP_SUCCESS);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->si_next, nullptr);
  // dc1 comes back first although its numbers are all above zero and those of dc2 are all 0.
  // Cached servers keep the order of the file and are not sorted by priority.
  EXPECT_STREQ(list->si_host, "dc1.corp.test");
  EXPECT_EQ(list->si_port, 1389);
  // The suffix holds quotes and a backslash, which survive only if the writer escapes them the way
  // the parser undoes it.
  EXPECT_STREQ(list->si_suffix, suffix);
  EXPECT_STREQ(list->si_vendor, vendor);
  EXPECT_EQ(list->si_info, nullptr);
  EXPECT_EQ(list->si_security, 2u);
  EXPECT_EQ(list->si_weight, 40);
  EXPECT_EQ(list->si_next->si_prev, list);
  EXPECT_STREQ(list->si_next->si_host, "dc2.corp.test");
  EXPECT_EQ(list->si_next->si_suffix, nullptr);
  ldap_server_free_list(list->si_next);  // any node frees the whole list

  // A host with a blank cannot be written as a cache line.
  char bad_host[] = "dc 3";
  server_info c{bad_host, 389, nullptr, svc, dom, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(ldap_server_cache_save(&c, path.c_str(), 0), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_server_cache_save(&a, (dir.path() / "no/such/dir").c_str(), 0), LDAP_DNS_CONF_FILE_ERROR);
}

// The peer never answers but records what it is asked. Every locate in this test adds to the same
// record, so the one check of queries() covers the failing calls too.
TEST(DnsCache, ModeOneUsesNoNetwork) {
  dztest::TempDir dir;
  // A name server that would see any question.
  dz::test::DnsPeer peer([](const dz::test::DnsQuery &) { return std::vector<std::string>{}; });
  dz::test::Request req;
  req->srq_mode = LDAP_LOCATE_CACHE_ONLY;
  req->srq_net_domain = "";
  req.servers({peer.name_server()}).domains({"corp.test"});
  std::string missing = (dir.path() / "missing.conf").string();
  req->srq_cache_file = missing.c_str();
  std::vector<std::string> hosts;
  EXPECT_EQ(dz::test::locate_hosts(req.get(), hosts), LDAP_DNS_CONF_FILE_ERROR);

  std::string empty = dir.write("empty.conf", "# nothing\n0\n");
  req->srq_cache_file = empty.c_str();
  // A readable file without servers gives LDAP_DNS_SERVERS_FOUND, the code this library returns
  // when no server is left. It differs from the file error for a missing or expired cache.
  EXPECT_EQ(dz::test::locate_hosts(req.get(), hosts), LDAP_DNS_SERVERS_FOUND);

  // 1000 is an expiry in seconds since 1970, long past.
  std::string expired = dir.write("expired.conf", "1000\nldap corp.test dc1\n");
  req->srq_cache_file = expired.c_str();
  EXPECT_EQ(dz::test::locate_hosts(req.get(), hosts), LDAP_DNS_CONF_FILE_ERROR);

  // Key "ldap", label "tcp": other services and domains are not taken.
  std::string file = dir.write("c.conf",
                               "0\nldap corp.test dc1 0 0 1389 0 1 \"dc=corp,dc=test\"\n"
                               "ldap other.test dcx\n_ldap corp.test dcy\nLDAP CORP.TEST dc2\n");
  req->srq_cache_file = file.c_str();
  EXPECT_EQ(dz::test::locate_hosts(req.get(), hosts), LDAP_SUCCESS);
  // Service and domain are compared without regard to case, so the "LDAP CORP.TEST" line counts.
  // "_ldap" is another key than "ldap" and is passed over.
  EXPECT_EQ(hosts, (std::vector<std::string>{"dc1:1389", "dc2:389"}));
  req->srq_dn = "DC=Corp, dc=TEST";
  EXPECT_EQ(dz::test::locate_hosts(req.get(), hosts), LDAP_SUCCESS);
  // With a DN in the request a server needs a matching suffix. dc2 has none in the file and drops
  // out.
  EXPECT_EQ(hosts, (std::vector<std::string>{"dc1:1389"}));
  EXPECT_TRUE(peer.queries().empty());

  // No name servers in the request: a placeholder stands in, no system list.
  dz::test::Request no_servers;
  no_servers->srq_mode = LDAP_LOCATE_CACHE_ONLY;
  no_servers->srq_net_domain = "";
  no_servers->srq_cache_file = file.c_str();
  no_servers.domains({"corp.test"});
  EXPECT_EQ(dz::test::locate_hosts(no_servers.get(), hosts), LDAP_SUCCESS);
  EXPECT_EQ(hosts.size(), 2u);
}

TEST(DnsSuffix, DnMustBeATailOfTheSuffix) {
  struct Case {
    const char *dn;
    const char *suffix;  // null: none
    bool match;
  };
  // A null or empty DN matches everything, even a server without a suffix. Otherwise the DN must
  // be the end of the suffix, not the other way round: "o=example,c=us" matches
  // "ou=people,o=example,c=us" but not the shorter "c=us". Case and blanks around the parts do not
  // count.
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"", "o=x", true},
      {"o=example,c=us", "O=Example, C=US", true},
      {"o=example,c=us", "c=us", false},
      {"o=example,c=us", nullptr, false},
      {"o=example,c=us", "ou=people,o=example,c=us", true},
      {"ou=people,o=example,c=us", "o=example,c=us", false},
      {"o=example,c=us", "o=example,c=uk", false},
      {" o = example , c=us ", "o = example,c=us", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.dn ? c.dn : "(null)") + " / " + (c.suffix ? c.suffix : "(none)"));
    std::optional<std::string> suffix;
    if (c.suffix) suffix = c.suffix;
    EXPECT_EQ(suffix_matches(c.dn, suffix), c.match);
  }
}

// Sets only the fields that ordering is tested on; the host serves as a label to find each server
// again.
Server server(const char *host, uint16_t priority, uint16_t weight) {
  Server s;
  s.host = host;
  s.priority = priority;
  s.weight = weight;
  return s;
}

std::vector<std::string> hosts_of(const std::vector<Server> &servers) {
  std::vector<std::string> out;
  for (const Server &s : servers) out.push_back(s.host);
  return out;
}

TEST(DnsOrder, PriorityFirstThenWeight) {
  auto draw = dz::ldap::dns::default_weight_draw();
  // Equal priorities without weight keep their order of arrival.
  std::vector<Server> s{server("c", 2, 0), server("a", 1, 0), server("d", 2, 0), server("b", 1, 0)};
  order_servers(s, draw);
  EXPECT_EQ(hosts_of(s), (std::vector<std::string>{"a", "b", "c", "d"}));

  std::map<std::string, int> first;
  // The draw is random, so shares are counted over many runs. "ten" should lead in 10 of 40 draws,
  // about 1000 of 4000, and the bounds below allow anything between 500 and 1500.
  constexpr int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i) {
    std::vector<Server> run{server("zero", 0, 0), server("ten", 0, 10), server("low", 5, 1),
                            server("thirty", 0, 30), server("zero2", 0, 0)};
    order_servers(run, draw);
    ASSERT_EQ(run.size(), 5u);
    // Weight 0 never comes before a server with weight, and keeps its order.
    EXPECT_EQ(run[2].host, "zero");
    EXPECT_EQ(run[3].host, "zero2");
    // "low" has a weight, but priority 5 puts it behind even the weightless servers of priority 0.
    EXPECT_EQ(run[4].host, "low");
    first[run[0].host]++;
  }
  // 10 : 30 — about a quarter first; wide bounds, the draw is random.
  EXPECT_EQ(first["ten"] + first["thirty"], kDraws);
  EXPECT_GT(first["ten"], kDraws / 8);
  EXPECT_LT(first["ten"], kDraws * 3 / 8);

  // w0 arrives first, so a mere stable sort by priority would leave it in front.
  for (int i = 0; i < 200; ++i) {
    std::vector<Server> two{server("w0", 0, 0), server("w10", 0, 10)};
    order_servers(two, draw);
    ASSERT_EQ(hosts_of(two), (std::vector<std::string>{"w10", "w0"}));
  }
}

// "light" should lead about once in 65536 draws, far less than once in 2000 runs. If the draw were
// skipped, the order of arrival would put it first each time, so the limit of 20 tells the two
// cases apart.
TEST(DnsOrder, LargeWeightsDoNotWrap) {
  // 65535 + 1 wraps to 0 in 16 bits, which would skip the draw.
  int light_first = 0;
  auto draw = dz::ldap::dns::default_weight_draw();
  for (int i = 0; i < 2000; ++i) {
    std::vector<Server> s{server("light", 0, 1), server("heavy", 0, 65535)};
    order_servers(s, draw);
    if (s[0].host == "light") ++light_first;
  }
  EXPECT_LT(light_first, 20);
  // A draw outside its range still ends.
  std::vector<Server> s{server("a", 0, 1), server("b", 0, 1)};
  // The weights add up to 2, so 1000 lies far beyond any valid draw. Only the count is checked: no
  // server may be lost, in whatever order they end up.
  order_servers(s, [](uint32_t) { return 1000u; });
  EXPECT_EQ(s.size(), 2u);
}

}  // namespace
