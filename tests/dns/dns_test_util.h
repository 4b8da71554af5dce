// A server_request built from C++ values, and a located list as values.
#pragma once

#include <string>
#include <vector>

#include "didizuvo/ldap_dns.h"

namespace dz::test {

class Request {
 public:
  Request() = default;
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  Request &servers(std::vector<std::string> s) {
    servers_ = std::move(s);
    req_.srq_name_servers = list(servers_, server_ptrs_);
    return *this;
  }
  Request &domains(std::vector<std::string> d) {
    domains_ = std::move(d);
    req_.srq_dns_domains = list(domains_, domain_ptrs_);
    return *this;
  }
  server_request *get() { return &req_; }
  server_request *operator->() { return &req_; }

 private:
  static char **list(std::vector<std::string> &texts, std::vector<char *> &ptrs) {
    ptrs.clear();
    for (auto &t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
  server_request req_{};
  std::vector<std::string> servers_, domains_;
  std::vector<char *> server_ptrs_, domain_ptrs_;
};

struct Found {
  int rc = 0;
  std::vector<std::string> hosts;  // "host:port"
  std::vector<server_info> infos;  // copies of the nodes (texts not owned)
};

// host:port of each server, in list order; the list is freed.
inline int locate_hosts(const server_request *req, std::vector<std::string> &hosts) {
  server_info *list = nullptr;
  int rc = ldap_server_locate(req, &list);
  hosts.clear();
  for (server_info *i = list; i != nullptr; i = i->si_next)
    hosts.push_back(std::string(i->si_host) + ":" + std::to_string(i->si_port));
  ldap_server_free_list(list);
  return rc;
}

}  // namespace dz::test
