// The host's DNS client settings: the TCP/IP parameters key of the registry
// file when it has one, else /etc/resolv.conf.
#ifndef DZ_PLATFORM_DNSCONFIG_H
#define DZ_PLATFORM_DNSCONFIG_H

#include <string>
#include <string_view>
#include <vector>

namespace dz::platform {

inline constexpr const char *kResolvConfPath = "/etc/resolv.conf";
inline constexpr const char *kTcpipParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// A resolver file is a few lines; anything this large is not one.
inline constexpr size_t kResolvConfMaxSize = 1u << 20;

// Values of the TCP/IP parameters key; an absent value is an empty text.
struct TcpipParameters {
  std::string search_list;  // domains separated by ','
  std::string domain;
  std::string name_server;  // always empty when taken from resolv.conf
};

// From the registry key when the registry file holds it; otherwise from the
// resolver file (search gives the search list, domain the domain; the last
// line of each kind counts, as for the resolver). A missing resolver file
// gives empty values. 0, or kRegCannotOpen when the registry file exists but
// cannot be read.
int dns_tcpip_parameters(TcpipParameters &out);
int dns_tcpip_parameters(const char *resolv_conf, TcpipParameters &out);

// The IPv4 addresses of the resolver file's nameserver lines, in file order;
// other lines and addresses that are not IPv4 are passed over. 0, or an
// errno value when the file exists and cannot be read (no file: 0, empty).
int dns_server_list(std::vector<std::string> &out);
int dns_server_list(const char *resolv_conf, std::vector<std::string> &out);

// The same on the text of a resolver file.
void dns_parse_resolv_conf(std::string_view text, TcpipParameters *params,
                           std::vector<std::string> *servers);

}  // namespace dz::platform

#endif
