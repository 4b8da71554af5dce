// The host's DNS domain, which stands in for the logon domain of the user.
#ifndef DZ_PLATFORM_HOSTDOMAIN_H
#define DZ_PLATFORM_HOSTDOMAIN_H

#include <optional>
#include <string>
#include <string_view>

namespace dz::platform {

// What follows the first '.' of a host name, without a final '.'; nothing
// when the name has no dot or nothing follows it.
std::optional<std::string> domain_of_host_name(std::string_view host);

// The domain of the canonical name of gethostname(). When the name cannot
// be resolved, the domain of gethostname() itself; nothing when neither has
// one.
std::optional<std::string> host_dns_domain();

}  // namespace dz::platform

#endif
