/*
 * Plays a DNS server whose replies are written by the test's script. One background thread polls
 * the UDP socket and the TCP listener, parses each query, records it under the mutex and sends
 * back whatever messages the script returns. The dns_* functions build those messages from parts,
 * and they check little, so that a script can also put together broken ones.
 */
#include "dns_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace dz::test {
namespace {

uint16_t get16(const std::string& m, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) | static_cast<uint8_t>(m[at + 1]));
}

// High byte first, as DNS wants it: 0x1234 becomes 12 34.
std::string put16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// The question of a query (no compression in queries).
bool parse_query(const std::string& m, DnsQuery& q) {
  if (m.size() < 12) return false;
  q.id = get16(m, 0);
  size_t at = 12;
  q.name.clear();
  while (at < m.size()) {
    auto n = static_cast<uint8_t>(m[at]);
    if (n == 0) {
      ++at;
      // Type and class must both be present, though only the type is kept.
      if (at + 4 > m.size()) return false;
      q.type = get16(m, at);
      return true;
    }
    // Either of the two top bits set means a pointer or a reserved form and not a plain label
    // length, so the query is dropped.
    if ((n & 0xc0) != 0 || at + 1 + n > m.size()) return false;
    if (!q.name.empty()) q.name += '.';
    q.name += m.substr(at + 1, n);
    at += 1 + n;
  }
  return false;
}

}  // namespace

// Labels are not checked: "a..b" gives 1 a 0 1 b 0, which a reader takes to end after "a".
std::string dns_encode_name(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

std::string dns_rr(const std::string& name, uint16_t type, const std::string& rdata) {
  // The explicit length 4 is needed because the literal begins with zero bytes and would otherwise
  // make an empty string.
  return dns_encode_name(name) + put16(type) + put16(1) + std::string("\0\0\0\x3c", 4) +
         put16(static_cast<uint16_t>(rdata.size())) + rdata;
}

std::string dns_srv_rdata(uint16_t priority, uint16_t weight, uint16_t port, const std::string& target) {
  return put16(priority) + put16(weight) + put16(port) + dns_encode_name(target);
}

std::string dns_txt_rdata(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) out += static_cast<char>(s.size()) + s;
  return out;
}

std::string dns_answer(const DnsQuery& q, uint16_t extra_flags, const std::string& records, uint16_t count,
                       int id_override) {
  // A negative value means the query's own identifier, so 0 can still be used as an override.
  uint16_t id = id_override >= 0 ? static_cast<uint16_t>(id_override) : q.id;
  std::string question = dns_encode_name(q.name) + put16(q.type) + put16(1);
  // 0x8180 marks a response with recursion desired and available and no error; with 0x0200 added
  // it becomes 0x8380, a truncated answer. `count` is written as given, so it may disagree with
  // `records`.
  return put16(id) + put16(static_cast<uint16_t>(0x8180 | extra_flags)) + put16(1) + put16(count) + put16(0) +
         put16(0) + question + records;
}

DnsPeer::DnsPeer(DnsScript script) : script_(std::move(script)) {
  // Port 0 lets the system choose; the UDP socket then takes the number found in port_, since
  // clients expect both on one port.
  tcp_ = listen_tcp("127.0.0.1", 0, port_);
  udp_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!udp_.valid() || bind(udp_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("DnsPeer: cannot bind the UDP port");
  // Started last, when both sockets are ready. A failed bind above throws before there is a thread
  // to join.
  thread_ = std::thread([this] { serve(); });
}

DnsPeer::~DnsPeer() {
  // serve() looks at the flag at least every 50 ms when idle. The join has to finish before the
  // sockets and the script are destroyed.
  stop_ = true;
  thread_.join();
}

std::vector<DnsQuery> DnsPeer::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

// The query is recorded before the reply goes out, so a client that has its answer will find the
// query in queries(). The lock is released before the script runs, so the script may call
// queries() itself.
std::vector<std::string> DnsPeer::run_script(const DnsQuery& q) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back(q);
  }
  return script_(q);
}

void DnsPeer::answer_udp() {
  char buf[4096];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  DnsQuery q;
  q.raw.assign(buf, static_cast<size_t>(n));
  if (!parse_query(q.raw, q)) return;
  for (const std::string& reply : run_script(q))
    sendto(udp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void DnsPeer::answer_tcp() {
  UniqueFd conn(accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  // One connection at a time: the client asks one question after another.
  while (!stop_) {
    // The short wait lets the loop notice stop_ while the client keeps an idle connection open.
    // UDP queries are not served until this connection ends.
    if (!wait_readable(conn.get(), milliseconds(50))) continue;
    std::string len, body;
    if (!recv_exact(conn.get(), 2, len, milliseconds(2000))) return;  // closed
    if (!recv_exact(conn.get(), get16(len, 0), body, milliseconds(2000))) return;
    DnsQuery q;
    q.raw = body;
    q.tcp = true;
    if (!parse_query(body, q)) return;
    for (const std::string& reply : run_script(q)) {
      std::string framed = put16(static_cast<uint16_t>(reply.size())) + reply;
      if (!send_all(conn.get(), framed)) return;
    }
  }
}

void DnsPeer::serve() {
  while (!stop_) {
    pollfd p[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & POLLIN) answer_udp();
    if (p[1].revents & POLLIN) answer_tcp();
  }
}

}  // namespace dz::test
