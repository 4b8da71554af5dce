// Which located servers hold a DN, and the order they are tried in.
#include <algorithm>
#include <random>
#include <strings.h>

#include "libdebug/debug.h"
#include "libldap/ldap_dns.h"

namespace dz::ldap::dns {
namespace {

// Decides whether a server's suffix covers a requested DN and puts servers into the order in which
// to try them. suffix_matches cuts both names at commas and compares the pieces from the right.
// order_servers sorts by priority, then moves each run of equal priority through shuffle_run,
// which takes random numbers from the WeightDraw it is given. The draw is a parameter, so a fixed
// one makes the order repeatable.
std::string_view trim_blanks(std::string_view s) {
  size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> components(std::string_view dn) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = dn.find(',', start);
    out.push_back(trim_blanks(dn.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                               : comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

bool same_text(std::string_view a, std::string_view b) {
  // The empty test comes first because trim_blanks returns a view with a null pointer for a blank
  // component.
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

bool suffix_matches(const char *dn, const std::optional<std::string> &suffix) {
  if (dn == nullptr || *dn == '\0') return true;
  if (!suffix) return false;
  auto want = components(dn);
  auto have = components(*suffix);
  // The DN "DC=test" matches the suffix "dc=corp, dc=test", but "dc=a,dc=corp,dc=test" has three
  // components against two and fails. The check also keeps std::equal from running past the start
  // of have.
  if (want.size() > have.size()) return false;
  return std::equal(want.rbegin(), want.rend(), have.rbegin(), same_text);
}

WeightDraw default_weight_draw() {
  // A generator of its own per thread: the host's rand() state is not ours
  // to reseed, and clients started in the same second must not all pick
  // the same server.
  return [](uint32_t total) {
    thread_local std::mt19937 engine{std::random_device{}()};
    // The distribution needs total to be at least 1, which the loop in shuffle_run guarantees.
    return std::uniform_int_distribution<uint32_t>(1, total)(engine);
  };
}

namespace {

// One run of equal priority, reordered by weighted draws.
void shuffle_run(std::vector<Server> &run, const WeightDraw &draw) {
  uint32_t total = 0;  // 32 bits: 16-bit weights must not wrap to 0
  for (const Server &s : run) total += s.weight;
  if (run.size() < 2 || total == 0) return;
  std::vector<Server> drawn;
  std::vector<bool> taken(run.size(), false);
  // total stays the sum of the weights not yet taken, so each pass finds one server and the loop
  // ends. With weights 10, 30 and 0, a draw of 25 from 40 passes the first (sum 10) and takes the
  // second (sum 40); total drops to 10, the first follows, and the weight 0 server is appended
  // last.
  for (int step = 0; total > 0; ++step) {
    // Clamped so that a draw outside its range still selects a server.
    uint32_t r = std::clamp<uint32_t>(draw(total), 1, total);
    uint32_t sum = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      if (taken[i] || run[i].weight == 0) continue;
      sum += run[i].weight;
      if (sum >= r) {
        LDAP_TRACE(LDAP_DBG_API, "ldapdns: loadBalance select: %d %f %u/%u %s\n", step,
                   static_cast<double>(r) / total, sum, total, run[i].host.c_str());
        taken[i] = true;
        total -= run[i].weight;
        drawn.push_back(std::move(run[i]));
        break;
      }
    }
  }
  for (size_t i = 0; i < run.size(); ++i)
    if (!taken[i]) drawn.push_back(std::move(run[i]));
  run = std::move(drawn);
}

}  // namespace

void order_servers(std::vector<Server> &servers, const WeightDraw &draw) {
  std::stable_sort(servers.begin(), servers.end(),
                   [](const Server &a, const Server &b) { return a.priority < b.priority; });
  std::vector<Server> out;
  out.reserve(servers.size());
  for (size_t i = 0; i < servers.size();) {
    size_t j = i;
    while (j < servers.size() && servers[j].priority == servers[i].priority) ++j;
    // Moving empties only this run; the priorities of later servers are still intact for the next
    // comparison.
    std::vector<Server> run(std::make_move_iterator(servers.begin() + static_cast<long>(i)),
                            std::make_move_iterator(servers.begin() + static_cast<long>(j)));
    shuffle_run(run, draw);
    for (Server &s : run) out.push_back(std::move(s));
    i = j;
  }
  servers = std::move(out);
}

}  // namespace dz::ldap::dns
