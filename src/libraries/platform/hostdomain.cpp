// The host's DNS domain.
#include "platform/hostdomain.h"

#include <climits>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dz::platform {
namespace {

// Derives the domain from the host's own name. The name from gethostname is resolved to its
// canonical form, and what follows the first dot is the domain. If resolving fails or the
// canonical name has no domain, the plain host name is cut the same way.
std::optional<std::string> local_host_name() {
  char name[HOST_NAME_MAX + 2];
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';  // POSIX leaves truncation unterminated
  if (name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::string> canonical_name(const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *res = nullptr;
  // This may query the network, so it can take as long as the resolver's timeouts.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Copied into out before the list that owns the text is freed.
  if (res->ai_canonname != nullptr && res->ai_canonname[0] != '\0') out = res->ai_canonname;
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

std::optional<std::string> domain_of_host_name(std::string_view host) {
  size_t dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view domain = host.substr(dot + 1);
  // "pc.example.org." gives "example.org", while "pc." leaves an empty domain and so returns
  // nothing.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return std::nullopt;
  return std::string(domain);
}

std::optional<std::string> host_dns_domain() {
  std::optional<std::string> host = local_host_name();
  if (!host) return std::nullopt;
  if (std::optional<std::string> canon = canonical_name(*host)) {
    if (std::optional<std::string> d = domain_of_host_name(*canon)) return d;
  }
  return domain_of_host_name(*host);
}

}  // namespace dz::platform
