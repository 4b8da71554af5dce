// A scripted DNS peer on 127.0.0.1, for what a real name server never sends:
// truncated UDP answers, wrong identifiers, broken names and lengths, no
// answer at all. One UDP socket and one TCP listener on the same port; each
// query goes to the script, which returns the messages to send back (none:
// stay silent).
//
//   dz::test::DnsPeer peer([](const dz::test::DnsQuery& q) {
//     return std::vector<std::string>{dz::test::dns_answer(q, 0, {})};
//   });
//   // peer.name_server() is "127.0.0.1:<port>"
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_net.h"

namespace dz::test {

struct DnsQuery {
  std::string raw;    // the message as received (without the TCP length)
  uint16_t id = 0;
  std::string name;   // the question's name, dotted
  uint16_t type = 0;
  bool tcp = false;
};

using DnsScript = std::function<std::vector<std::string>(const DnsQuery&)>;

class DnsPeer {
 public:
  explicit DnsPeer(DnsScript script);
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string name_server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every query seen so far, in order.
  std::vector<DnsQuery> queries() const;

 private:
  void serve();
  void answer_udp();
  void answer_tcp();
  std::vector<std::string> run_script(const DnsQuery& q);

  DnsScript script_;
  UniqueFd udp_, tcp_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<DnsQuery> queries_;
  std::thread thread_;
};

// One resource record: owner name, type, class IN, TTL 60, rdata as given.
std::string dns_rr(const std::string& name, uint16_t type, const std::string& rdata);
std::string dns_srv_rdata(uint16_t priority, uint16_t weight, uint16_t port, const std::string& target);
std::string dns_txt_rdata(const std::vector<std::string>& strings);
std::string dns_encode_name(const std::string& name);
// An answer to q: its identifier (or id_override), flags 0x8180 | extra,
// the question echoed, then `count` records (the text holds them all).
std::string dns_answer(const DnsQuery& q, uint16_t extra_flags, const std::string& records, uint16_t count,
                       int id_override = -1);

}  // namespace dz::test
