// Any bytes as the text of a server cache file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libldap/ldap_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<dz::ldap::dns::Server> servers;
  if (dz::ldap::dns::parse_cache(text, 1000000000, servers) != 0) return 0;
  // What was read can be written back and reads the same.
  std::string file = "0\n";
  for (const auto &s : servers) {
    std::string line;
    if (!dz::ldap::dns::format_cache_line(s, line)) return 0;
    file += line + "\n";
  }
  std::vector<dz::ldap::dns::Server> again;
  if (dz::ldap::dns::parse_cache(file, 1000000000, again) != 0 || again.size() != servers.size()) __builtin_trap();
  for (size_t i = 0; i < servers.size(); ++i)
    if (again[i].host != servers[i].host || again[i].suffix != servers[i].suffix ||
        again[i].vendor != servers[i].vendor || again[i].info != servers[i].info || again[i].port != servers[i].port)
      __builtin_trap();
  return 0;
}
