// Server location through DNS and the cache file: the pieces shared by the
// locator (ldap_dns.cpp), the DNS client (ldap_dns_query.cpp), the cache
// file (ldap_dns_cache.cpp) and the ordering rules (ldap_dns_order.cpp).
#ifndef DZ_LIBLDAP_LDAP_DNS_H
#define DZ_LIBLDAP_LDAP_DNS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "didizuvo/ldap_dns.h"

namespace dz::ldap::dns {

struct Server {
  std::string host;
  uint16_t port = 0;  // 0 until known
  std::optional<std::string> suffix;
  std::string service;
  std::string domain;
  uint32_t replica = 0;
  uint32_t security = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  std::optional<std::string> vendor;
  std::optional<std::string> info;
};

inline constexpr uint16_t kDefaultLdapPort = 389;
inline constexpr uint16_t kDefaultLdapsPort = 636;
inline constexpr int kDefaultTimeout = 10;
// Cache lines longer than this are refused rather than split.
inline constexpr size_t kCacheLineMax = 1023;
inline constexpr size_t kCacheFileMax = 1u << 20;

// ---- cache file ----

// Parses the text of a cache file. 0, or LDAP_DNS_CONF_FILE_ERROR (traced)
// for an expired file or a malformed line.
int parse_cache(std::string_view text, std::time_t now, std::vector<Server> &out);
// Reads the cache file at path. 0 or LDAP_DNS_CONF_FILE_ERROR (traced).
int read_cache(const char *path, std::vector<Server> &out);
// One server line; false when the server cannot be written as one.
bool format_cache_line(const Server &s, std::string &line);

// ---- matching and ordering ----

// True when dn (null or empty: any) is a tail of the suffix, component by
// component, blanks around components ignored, letters in any case.
bool suffix_matches(const char *dn, const std::optional<std::string> &suffix);

// Draws a number in [1, total]; replaceable for tests.
using WeightDraw = std::function<uint32_t(uint32_t total)>;
WeightDraw default_weight_draw();
// Ascending priority, arrival order among equals; each run of equal
// priority shuffled by weight (RFC 2782). Weight 0 comes after the drawn.
void order_servers(std::vector<Server> &servers, const WeightDraw &draw);

// ---- DNS ----

inline constexpr uint16_t kTypeCname = 5, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;

// What one answer holds for a name.
struct Answer {
  int rcode = 0;
  bool truncated = false;
  std::vector<Server> srv;                        // SRV records
  std::vector<std::string> txt;                   // each TXT record, strings joined
  std::vector<std::vector<std::string>> txt_strings;  // each TXT record's strings
  std::optional<std::string> cname;
};

// Parses a DNS answer message for qname. 0 or LDAP_DNS_INVALID_DATA.
int parse_answer(const unsigned char *msg, size_t length, std::string_view qname, Answer &out);

struct QueryOptions {
  int transport = LDAP_LOCATE_AUTO_TRANSPORT;
  int timeout = kDefaultTimeout;
};

// One name server's connection; one socket at a time, closed on destruction.
class NameServerClient {
 public:
  NameServerClient(std::string server, QueryOptions options);
  ~NameServerClient();
  NameServerClient(const NameServerClient &) = delete;
  NameServerClient &operator=(const NameServerClient &) = delete;

  // Asks for name with type; applies the transport rule. 0, or
  // LDAP_LOCAL_ERROR, LDAP_CONNECT_ERROR, LDAP_DNS_TRUNCATED (only when
  // TCP could not be tried), LDAP_DNS_INVALID_DATA. A truncated answer used
  // as it is sets truncated_seen().
  int ask(const std::string &name, uint16_t type, Answer &out);
  bool truncated_seen() const { return truncated_seen_; }
  void close();

 private:
  int ask_once(const std::string &name, uint16_t type, bool tcp, Answer &out);
  int open(bool tcp);
  int send_query(const unsigned char *query, size_t length);
  int read_answer(uint16_t id, std::string_view name, std::vector<unsigned char> &answer);
  int read_udp(std::vector<unsigned char> &answer, long deadline_ms);
  int read_tcp(std::vector<unsigned char> &answer, long deadline_ms);

  std::string server_;
  QueryOptions options_;
  int fd_ = -1;
  bool fd_tcp_ = false;
  bool truncated_seen_ = false;
};

// Splits a name server text into address and port: "a.b.c.d:port" and
// "[v6]:port" name a port, anything else takes 53.
void split_name_server(const std::string &text, std::string &host, std::string &port);

// ldap_server_locate with a draw of its own, for tests.
int locate(const server_request *request, server_info **out, const WeightDraw &draw);

}  // namespace dz::ldap::dns

#endif
