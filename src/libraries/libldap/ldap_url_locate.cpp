// Finding the servers of a URL that names no host: DNS server location with
// the URL's DN. For an ldaps URL each server keeps the scheme, so that the
// host-list walk never connects one of them without SSL.
#include <cstdlib>
#include <memory>

#include "didizuvo/ldap_codes.h"
#include "didizuvo/ldap_dns.h"
#include "libdebug/debug.h"
#include "libldap/ldap_url.h"

namespace dz::ldap {
namespace {

constexpr int kLocateTimeout = 10;

struct TextFree {
  void operator()(char *text) const { std::free(text); }
};

}  // namespace

int locate_url_servers(const char *dn, bool ssl, std::string &hosts) {
  hosts.clear();
  server_request request{};
  request.srq_timeout = kLocateTimeout;
  request.srq_dn = dn;
  std::unique_ptr<char, TextFree> list(auto_server_locate(&request, ssl ? 1 : 0));
  if (!list) {
    LDAP_TRACE(LDAP_DBG_API, "ldap_init: no LDAP server found through DNS\n");
    return LDAP_DNS_SERVERS_FOUND;
  }
  if (!ssl) {
    hosts = list.get();
  } else {
    std::string_view rest(list.get());
    while (!rest.empty()) {
      size_t blank = rest.find(' ');
      if (!hosts.empty()) hosts += ' ';
      hosts += "ldaps://";
      hosts += rest.substr(0, blank);
      rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
    }
  }
  LDAP_TRACE(LDAP_DBG_API, "ldap_init: servers found through DNS: %s\n", hosts.c_str());
  return LDAP_SUCCESS;
}

}  // namespace dz::ldap
