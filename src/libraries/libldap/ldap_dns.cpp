// Server location: the cache file and DNS searched in order, the result
// handed out as a linked list of server_info.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_dns.h"
#include "platform/dnsconfig.h"
#include "platform/hostdomain.h"
#include "platform/registry.h"

namespace dz::ldap::dns {
namespace {

// Finds LDAP servers for a service key and returns them as a C list, a host string or a saved
// cache file. locate runs a Locator, whose prepare step loads the cache, the domains and the name
// servers before run tries the key and label forms in turn. Each form goes through search, which
// walks name servers and domains and takes matches from the cache before it asks DNS. Results
// gather as Server values in found_, and make_list turns them into malloc'd nodes at the end.
constexpr const char *kUserLdapKey = "SOFTWARE\\Velk\\LDAP";
constexpr const char *kNetDomainValue = "eltrov_domain";
constexpr const char *kPlaceholderServer = "dummyServer";

// Runs of separators give no empty entries: "a.test, b.test" has a comma and a space between the
// names and yields two. For the last piece i ends up one past the size, which still ends the loop.
std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(" \t,", i);
    if (end == std::string::npos) end = text.size();
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The list must not be null; prepare checks that first. A list that holds just its terminator
// gives an empty vector, which counts as a given list and is not filled in from the system.
std::vector<std::string> copy_list(char *const *list) {
  std::vector<std::string> out;
  for (; *list != nullptr; ++list) out.emplace_back(*list);
  return out;
}

bool same_text(const std::string &a, const std::string &b) {
  // strcasecmp stops at a NUL, so the sizes are compared as well to keep a string with a NUL
  // inside from matching a shorter one.
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Fills just the lists that are asked for. The search list is preferred over the single domain,
// and the configured name servers over dns_server_list. Missing name servers give the same code as
// missing domains.
int system_lists(bool need_domains, bool need_servers, std::vector<std::string> &domains,
                 std::vector<std::string> &servers) {
  dz::platform::TcpipParameters params;
  if (dz::platform::dns_tcpip_parameters(params) != 0) return LDAP_DNS_NO_DOMAIN;
  if (need_domains) {
    domains = split_list(params.search_list);
    if (domains.empty()) domains = split_list(params.domain);
    if (domains.empty()) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: domain information missing from registry\n");
      return LDAP_DNS_NO_DOMAIN;
    }
  }
  if (need_servers) {
    servers = split_list(params.name_server);
    if (servers.empty() && dz::platform::dns_server_list(servers) != 0) servers.clear();
    if (servers.empty()) return LDAP_DNS_NO_DOMAIN;
  }
  return LDAP_SUCCESS;
}

// The domain that qualifies service keys; empty for none.
std::string network_domain(const server_request &req) {
  // The request's own domain wins even when it is empty, and search_key then tries the bare key
  // alone. Otherwise the registry value is used, and the host's DNS domain after it.
  if (req.srq_net_domain != nullptr) return req.srq_net_domain;
  std::string value;
  if (dz::platform::registry_get_string(dz::platform::RegistryHive::CurrentUser, kUserLdapKey, kNetDomainValue,
                                        value) == 0 &&
      !value.empty()) {
    return value;
  }
  return dz::platform::host_dns_domain().value_or("");
}

// "ldap://host[:port][/suffix[?...]]" from a host's TXT records.
bool apply_url_line(std::string_view url, Server &s) {
  bool ssl = false;
  if (url.size() > 7 && strncasecmp(url.data(), "ldap://", 7) == 0) {
    url.remove_prefix(7);
  } else if (url.size() > 8 && strncasecmp(url.data(), "ldaps://", 8) == 0) {
    url.remove_prefix(8);
    ssl = true;
  } else {
    return false;
  }
  size_t host_end = url.find_first_of(":/?");
  std::string host(url.substr(0, host_end));
  if (host.empty()) return false;
  url.remove_prefix(host_end == std::string_view::npos ? url.size() : host_end);
  uint32_t port = 0;
  if (!url.empty() && url[0] == ':') {
    url.remove_prefix(1);
    size_t digits = 0;
    // The bound on port inside the loop stops it before the 32-bit value can overflow. "70000" is
    // read in full and then refused, and a longer number stops at its first digit that takes it
    // past 65535.
    while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9' && port <= 0xFFFF)
      port = port * 10 + static_cast<uint32_t>(url[digits++] - '0');
    if (digits == 0 || port == 0 || port > 0xFFFF) return false;
    url.remove_prefix(digits);
  }
  std::optional<std::string> suffix;
  if (!url.empty() && url[0] == '/') {
    url.remove_prefix(1);
    std::string_view text = url.substr(0, url.find('?'));
    if (text.empty()) return false;
    suffix = std::string(text);
    url.remove_prefix(text.size());
  }
  if (!url.empty() && url[0] != '?') return false;
  // Nothing in s is touched until the whole line has been checked, so a refused line leaves the
  // server as it was. An accepted one replaces the host that DNS gave.
  s.host = std::move(host);
  s.security = ssl ? LDAP_LOCATE_SSL : LDAP_LOCATE_NON_SSL;
  if (suffix) s.suffix = std::move(suffix);
  // A port that is already set, as from an SRV record, wins over the one in the URL. The default
  // for the scheme is used when neither gives one.
  if (s.port == 0) s.port = port != 0 ? static_cast<uint16_t>(port) : (ssl ? kDefaultLdapsPort : kDefaultLdapPort);
  return true;
}

// The "key: value" strings of a host's TXT records.
void apply_host_attributes(const Answer &txt, Server &s) {
  for (const auto &record : txt.txt_strings) {
    for (const std::string &item : record) {
      size_t colon = item.find(':');
      if (colon == std::string::npos) continue;
      std::string key = item.substr(0, colon);
      size_t v = item.find_first_not_of(" \t", colon + 1);
      std::string value = v == std::string::npos ? "" : item.substr(v);
      if (key == "service") {
        if (!apply_url_line(value, s)) {
          LDAP_TRACE(LDAP_DBG_API, "ldapdns: Invalid URL line: %s\n", value.c_str());
          // A bad URL line ends the reading of this host's records. Attributes applied before it
          // stay in place.
          return;
        }
      } else if (key == "ldaptype") {
        if (strcasecmp(value.c_str(), "master") == 0) s.replica = LDAP_LOCATE_MASTER;
        if (strcasecmp(value.c_str(), "replica") == 0) s.replica = LDAP_LOCATE_REPLICA;
      } else if (key == "ldapvendor") {
        s.vendor = value;
      } else if (key == "ldapinfo") {
        s.info = value;
      }
    }
  }
}

// What DNS gives as a host goes into a host list and to getaddrinfo: only
// the characters of host names and addresses.
bool host_name_ok(const std::string &host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A space or ':' has to be kept out because auto_server_locate joins hosts with spaces and
    // puts the port after a ':'. An address written with colons is refused for the same reason.
    if (!alnum && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// "priority weight port host" of a TXT record that stands for an SRV one.
bool server_from_txt(const std::string &text, Server &s) {
  char host[1025];
  unsigned priority = 0, weight = 0, port = 0;
  int used = 0;
  // The widths keep the numbers small enough for the range checks below and the host within its
  // 1025 bytes. %n does not count towards the 4; it records how much was read, trailing blanks
  // included. "0 10 389 h x" stops at 11 of 12 characters and is refused by the length check.
  if (std::sscanf(text.c_str(), "%5u %5u %5u %1024s %n", &priority, &weight, &port, host, &used) != 4) return false;
  if (static_cast<size_t>(used) != text.size() || priority > 0xFFFF || weight > 0xFFFF || port > 0xFFFF) return false;
  s.priority = static_cast<uint16_t>(priority);
  s.weight = static_cast<uint16_t>(weight);
  s.port = static_cast<uint16_t>(port);
  s.host = host;
  return true;
}

// Codes that end the whole call rather than one name server or name.
bool ends_call(int rc) { return rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY; }

// Holds the state of one call. The request and the weight draw are kept by reference, so both must
// outlive the object. found_ and truncated_ carry over from one key form to the next, and a
// truncated answer seen in an early form still marks the final result.
class Locator {
 public:
  Locator(const server_request &req, const WeightDraw &draw) : req_(req), draw_(draw) {
    mode_ = req.srq_mode;
    options_.transport = req.srq_transport;
    options_.timeout = req.srq_timeout > 0 ? req.srq_timeout : kDefaultTimeout;
  }

  int run(std::vector<Server> &found);

 private:
  int prepare();
  int search_order(const std::string &key, const std::string &label);
  int search_key(const std::string &key, const std::string &label);
  int search(const std::string &service, const std::string &label);
  int ask_name(NameServerClient &client, const std::string &qname, const std::string &service,
               const std::string &domain, std::vector<Server> &out);
  int ask_for(NameServerClient &client, const std::string &qname, Answer &answer);

  const server_request &req_;
  const WeightDraw &draw_;
  int mode_ = 0;
  QueryOptions options_;
  std::vector<std::string> servers_, domains_;
  std::vector<Server> cache_;
  std::vector<Server> found_;
  bool truncated_ = false;
};

int Locator::prepare() {
  if (mode_ != LDAP_LOCATE_DNS_ONLY) {
    const char *path = req_.srq_cache_file != nullptr ? req_.srq_cache_file : LDAP_LOCATE_DEFAULT_CACHE_FILE;
    int rc = read_cache(path, cache_);
    // When the cache is the sole source, a read error or an empty cache ends the call here, before
    // the system lists are looked up.
    if (mode_ == LDAP_LOCATE_CACHE_ONLY) {
      if (rc != LDAP_SUCCESS) return rc;
      if (cache_.empty()) {
        LDAP_TRACE(LDAP_DBG_API, "ldapdns: no LDAP servers found in configuration file\n");
        return LDAP_DNS_SERVERS_FOUND;
      }
    } else if (rc != LDAP_SUCCESS) {
      cache_.clear();  // DNS still answers
    }
  }
  if (req_.srq_dns_domains != nullptr) domains_ = copy_list(req_.srq_dns_domains);
  if (req_.srq_name_servers != nullptr) servers_ = copy_list(req_.srq_name_servers);
  bool need_servers = req_.srq_name_servers == nullptr;
  if (mode_ == LDAP_LOCATE_CACHE_ONLY && need_servers) {
    // No DNS is asked: one placeholder drives the walk over the domains.
    servers_.assign(1, kPlaceholderServer);
    need_servers = false;
  }
  bool need_domains = req_.srq_dns_domains == nullptr;
  if (need_domains || need_servers) {
    int rc = system_lists(need_domains, need_servers, domains_, servers_);
    if (rc != LDAP_SUCCESS) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: could not resolve system domain name(s) or name server list\n");
      return rc;
    }
  }
  return LDAP_SUCCESS;
}

// A missing key or label is filled in first without underscores and then with them: with neither
// given, "ldap" and "tcp" come before "_ldap" and "_tcp". A caller's own key or label is used as
// it stands. The second form is tried if the first found nothing and its code does not end the
// call.
int Locator::run(std::vector<Server> &found) {
  found.clear();
  int rc = prepare();
  if (rc != LDAP_SUCCESS) return rc;
  const char *key = req_.srq_service_key;
  const char *label = req_.srq_label;
  if (key == nullptr && label == nullptr) {
    rc = search_key("ldap", "tcp");
    if (found_.empty() && !ends_call(rc)) rc = search_key("_ldap", "_tcp");
  } else if (key == nullptr) {
    rc = search_key("ldap", label);
    if (found_.empty() && !ends_call(rc)) rc = search_key("_ldap", label);
  } else if (label == nullptr) {
    rc = search_key(key, "tcp");
    if (found_.empty() && !ends_call(rc)) rc = search_key(key, "_tcp");
  } else {
    rc = search_key(key, label);
  }
  if (ends_call(rc)) return rc;
  found = std::move(found_);
  if (!found.empty()) return truncated_ ? LDAP_DNS_TRUNCATED : LDAP_SUCCESS;
  // With no servers, these three codes are passed on because they say why the search failed. Other
  // results become LDAP_DNS_SERVERS_FOUND, the code used here for an empty result.
  if (rc == LDAP_CONNECT_ERROR || rc == LDAP_DNS_INVALID_DATA || rc == LDAP_DNS_TRUNCATED) return rc;
  return LDAP_DNS_SERVERS_FOUND;
}

// The key qualified with the network domain first, then the key alone.
int Locator::search_key(const std::string &key, const std::string &label) {
  std::string domain = network_domain(req_);
  if (!domain.empty()) {
    int rc = search(key + "." + domain, label);
    if (!found_.empty() || ends_call(rc)) return rc;
  }
  return search(key, label);
}

// Each name server gets a fresh pass over all the domains, and the first satisfactory pass is the
// result. pass is kept apart from found_ so that cache matches, which come up again for every name
// server, are not added twice.
int Locator::search(const std::string &service, const std::string &label) {
  int code = LDAP_DNS_SERVERS_FOUND;
  std::vector<Server> last_pass;
  for (const std::string &ns : servers_) {
    NameServerClient client(ns, options_);
    std::vector<Server> pass;
    bool asked = false, dns_found = false;
    for (const std::string &domain : domains_) {
      std::string qname = service + "." + label + "." + domain;
      LDAP_TRACE(LDAP_DBG_API, "ldapdns: Querying for %s\n", qname.c_str());
      if (mode_ != LDAP_LOCATE_DNS_ONLY) {
        size_t before = pass.size();
        for (const Server &s : cache_)
          if (same_text(s.service, service) && same_text(s.domain, domain) && suffix_matches(req_.srq_dn, s.suffix))
            pass.push_back(s);
        if (pass.size() > before) code = LDAP_SUCCESS;
        // A cache match for this domain makes a DNS query for it needless. In cache-only mode the
        // domain is finished either way.
        if (pass.size() > before || mode_ == LDAP_LOCATE_CACHE_ONLY) continue;
      }
      asked = true;
      size_t before = pass.size();
      code = ask_name(client, qname, service, domain, pass);
      if (ends_call(code)) return code;
      // An unreachable name server would fail for the remaining domains too, so they are left to
      // the next one.
      if (code == LDAP_CONNECT_ERROR) break;
      if (pass.size() > before) dns_found = true;
    }
    client.close();
    if (client.truncated_seen()) truncated_ = true;
    // Cache matches alone are enough if DNS was not asked. Say domain A is in the cache and B is
    // not: when DNS finds nothing for B, the next name server is tried, and after the last one A's
    // entries are still returned through last_pass.
    if (!pass.empty() && (!asked || dns_found)) {
      for (Server &s : pass) found_.push_back(std::move(s));
      return LDAP_SUCCESS;
    }
    last_pass = std::move(pass);
  }
  // No name server did it in full: keep what the last one found.
  for (Server &s : last_pass) found_.push_back(std::move(s));
  return code;
}

int Locator::ask_for(NameServerClient &client, const std::string &qname, Answer &answer) {
  int rc = client.ask(qname, kTypeAny, answer);
  if (rc != LDAP_SUCCESS || answer.rcode != 0) return rc;
  if (answer.srv.empty() && answer.txt.empty() && !answer.cname) {
    // Many servers give a minimal answer to ANY (RFC 8482).
    LDAP_TRACE(LDAP_DBG_API, "ldapdns: no records in the ANY answer, asking for SRV records of %s\n",
               qname.c_str());
    rc = client.ask(qname, kTypeSrv, answer);
  }
  return rc;
}

// Sources are tried in order: SRV records, then TXT records in SRV form, then the CNAME target as
// a single host. Servers are collected locally and moved to out at the very end, so a failure on
// the way adds nothing for this name.
int Locator::ask_name(NameServerClient &client, const std::string &qname, const std::string &service,
                      const std::string &domain, std::vector<Server> &out) {
  Answer answer;
  int rc = ask_for(client, qname, answer);
  if (rc != LDAP_SUCCESS) return rc;
  std::vector<Server> servers = std::move(answer.srv);
  if (servers.empty()) {
    for (const std::string &text : answer.txt) {
      Server s;
      if (server_from_txt(text, s)) servers.push_back(std::move(s));
      else LDAP_TRACE(LDAP_DBG_API, "ldapdns: TXT record (%s) names no server\n", text.c_str());
    }
  }
  if (servers.empty() && answer.cname) {
    Server s;
    s.host = *answer.cname;
    servers.push_back(std::move(s));
  }
  // An SRV target of "." says the service is not offered there.
  std::erase_if(servers, [](const Server &s) { return s.host.empty() || s.host == "."; });
  if (servers.empty()) {
    LDAP_TRACE(LDAP_DBG_API, "ldapdns: no LDAP servers found\n");
    return LDAP_DNS_SERVERS_FOUND;
  }
  for (Server &s : servers) {
    s.service = service;
    s.domain = domain;
    Answer txt;
    // This asks for the TXT records of the server's own host, not of qname. A failed query gives
    // up the whole name, including the servers already completed.
    rc = client.ask(s.host, kTypeTxt, txt);
    if (rc != LDAP_SUCCESS) return rc;
    apply_host_attributes(txt, s);
    // The default comes after the TXT records, because a port set earlier would keep
    // apply_url_line from using the one in its URL.
    if (s.port == 0) s.port = kDefaultLdapPort;
  }
  // The check has to follow the TXT records, since a "service" line can replace the host with one
  // that has not been looked at yet.
  std::erase_if(servers, [](const Server &s) {
    if (host_name_ok(s.host)) return false;
    LDAP_TRACE(LDAP_DBG_API, "ldapdns: host name with characters no host name has, removing it from list\n");
    return true;
  });
  // The suffix may also come from the TXT records, so it cannot be compared any earlier.
  std::erase_if(servers, [this](const Server &s) {
    if (suffix_matches(req_.srq_dn, s.suffix)) return false;
    LDAP_TRACE(LDAP_DBG_API, "ldapdns: non-matching suffix, removing %s from list\n", s.host.c_str());
    return true;
  });
  if (servers.empty()) return LDAP_DNS_SERVERS_FOUND;
  // Ordering covers the servers of this one name. Those of several domains follow each other in
  // the order of the domain list.
  order_servers(servers, draw_);
  for (Server &s : servers) out.push_back(std::move(s));
  return LDAP_SUCCESS;
}

// ---- the C list ----

char *dup_text(const std::string &text) {
  char *p = static_cast<char *>(std::malloc(text.size() + 1));
  // Throwing lets make_list unwind through its owner, and the entry points turn the exception into
  // an error code or a null result.
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

char *dup_optional(const std::optional<std::string> &text) { return text ? dup_text(*text) : nullptr; }

struct ListFree {
  void operator()(server_info *list) const { ldap_server_free_list(list); }
};

server_info *make_list(const std::vector<Server> &servers) {
  std::unique_ptr<server_info, ListFree> head;
  server_info *tail = nullptr;
  for (const Server &s : servers) {
    auto *node = static_cast<server_info *>(std::calloc(1, sizeof(server_info)));
    if (node == nullptr) throw std::bad_alloc();
    // The node is linked in before its strings are copied. If a copy throws, head frees the whole
    // chain with this node in it, and calloc has left the strings not yet set as null, which free
    // accepts.
    node->si_prev = tail;
    if (tail != nullptr) tail->si_next = node;
    else head.reset(node);
    tail = node;
    node->si_host = dup_text(s.host);
    node->si_port = s.port;
    node->si_suffix = dup_optional(s.suffix);
    node->si_service = dup_text(s.service);
    node->si_domain = dup_text(s.domain);
    node->si_replica = s.replica;
    node->si_security = s.security;
    node->si_priority = s.priority;
    node->si_weight = s.weight;
    node->si_vendor = dup_optional(s.vendor);
    node->si_info = dup_optional(s.info);
  }
  return head.release();
}

std::optional<std::string> optional_text(const char *text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

Server from_info(const server_info &i) {
  Server s;
  s.host = i.si_host != nullptr ? i.si_host : "";
  s.port = i.si_port;
  s.suffix = optional_text(i.si_suffix);
  s.service = i.si_service != nullptr ? i.si_service : "";
  s.domain = i.si_domain != nullptr ? i.si_domain : "";
  s.replica = i.si_replica;
  s.security = i.si_security;
  s.priority = i.si_priority;
  s.weight = i.si_weight;
  s.vendor = optional_text(i.si_vendor);
  s.info = optional_text(i.si_info);
  return s;
}

// Writes a temporary file beside the target and renames it into place, so a reader sees either the
// old contents or the new ones and not a half-written file. The temporary file is removed on
// failure.
int write_whole_file(const std::string &path, const std::string &text) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return LDAP_DNS_CONF_FILE_ERROR;
  // mkstemp creates the file for its owner alone; the cache has to be readable by other users'
  // processes too.
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since the loop would otherwise make no progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The system call stands before "&& ok" here and in the next line, so that it runs after an
  // earlier failure as well; the other order would leave the descriptor open.
  ok = fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return LDAP_SUCCESS;
  std::remove(temp.c_str());
  return LDAP_DNS_CONF_FILE_ERROR;
}

}  // namespace

int locate(const server_request *request, server_info **out, const WeightDraw &draw) {
  if (out == nullptr) return LDAP_PARAM_ERROR;
  *out = nullptr;
  try {
    // A null request is treated as a zeroed one, so the key, label, domains and name servers all
    // come from the defaults. It is declared before the Locator, which keeps a reference to it.
    server_request none{};
    Locator locator(request != nullptr ? *request : none, draw);
    std::vector<Server> found;
    int rc = locator.run(found);
    // A truncated result still hands out its list, so callers must accept and free one with
    // LDAP_DNS_TRUNCATED too. For other codes *out stays null.
    if (rc == LDAP_SUCCESS || rc == LDAP_DNS_TRUNCATED) *out = make_list(found);
    return rc;
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
}

}  // namespace dz::ldap::dns

using namespace dz::ldap::dns;

extern "C" int ldap_server_locate(const server_request *request, server_info **out) {
  // The draw is created on the first call and shared by the later ones.
  static const WeightDraw draw = default_weight_draw();
  return locate(request, out, draw);
}

// Any node of a list may be passed: the walk goes back to the head first and then frees forward.
// The next pointer is read before its node is freed. A null list does nothing.
extern "C" void ldap_server_free_list(server_info *list) {
  while (list != nullptr && list->si_prev != nullptr) list = list->si_prev;
  while (list != nullptr) {
    server_info *next = list->si_next;
    for (char *text : {list->si_host, list->si_suffix, list->si_service, list->si_domain, list->si_vendor,
                       list->si_info})
      std::free(text);
    std::free(list);
    list = next;
  }
}

extern "C" int ldap_server_cache_save(const server_info *list, const char *path, unsigned long expiry) {
  try {
    std::string text = "# LDAP servers, written by ldap_server_cache_save\n" + std::to_string(expiry) + "\n";
    // Saving starts at the node given and does not go back to the head, unlike
    // ldap_server_free_list. A null list writes just the two leading lines.
    for (const server_info *i = list; i != nullptr; i = i->si_next) {
      std::string line;
      // An entry that cannot be written as a cache line stops the save before the file is touched,
      // so the old cache remains.
      if (!format_cache_line(from_info(*i), line)) return LDAP_PARAM_ERROR;
      text += line + "\n";
    }
    return write_whole_file(path != nullptr ? path : LDAP_LOCATE_DEFAULT_CACHE_FILE, text);
  } catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
  }
}

extern "C" char *auto_server_locate(const server_request *request, int ssl) {
  server_info *list = nullptr;
  int rc = ldap_server_locate(request, &list);
  if (rc != LDAP_SUCCESS && rc != LDAP_DNS_TRUNCATED) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - auto_server_locate: ldap_server_locate rc=%d\n", rc);
    return nullptr;
  }
  // From here the list is freed on each way out, including a failed allocation while the string is
  // built.
  std::unique_ptr<server_info, ListFree> owned(list);
  try {
    std::string hosts;
    uint32_t skipped = ssl ? LDAP_LOCATE_NON_SSL : LDAP_LOCATE_SSL;
    for (const server_info *i = list; i != nullptr; i = i->si_next) {
      // Just the opposite kind is left out, so servers whose security is not known are listed for
      // both values of ssl.
      if (i->si_security == skipped) continue;
      if (!hosts.empty()) hosts += ' ';
      hosts += i->si_host;
      // Two servers come out as "a.test:389 b.test:1389". The string is malloc'd and belongs to
      // the caller; when no server is left the result is null and not an empty string.
      if (i->si_port != 0) hosts += ':' + std::to_string(i->si_port);
    }
    return hosts.empty() ? nullptr : dup_text(hosts);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
