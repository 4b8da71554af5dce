/*
 * Runs dnsmasq as a child process on a loopback address and holds a small DNS client to talk to
 * it. The constructor picks a port, has command() write the configuration, starts the child and
 * sends queries until one is answered, and starts again on another port if the chosen one was
 * taken meanwhile. dns_query() builds a query by hand, sends it over UDP or TCP and passes the
 * reply to parse_reply(), which decodes the answer section record by record. The same function
 * serves the tests and the start-up probe.
 */
#include "dns_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "test_net.h"

namespace dz::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Backslashes go before quotes and backslashes, so a"b becomes "a\"b" in the configuration file.
std::string quote_txt(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A UDP socket bound to address:port, to see that dnsmasq can have both.
bool udp_port_free(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  // The socket closes again on return, so the port is known to be free only at that moment.
  // Another process can still take it before dnsmasq binds, which is why the constructor retries.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Turns a dotted name into length-prefixed labels with a closing zero byte: "ab.c" becomes 2 a b 1
// c 0. One trailing dot adds nothing, and an empty name gives just the zero byte, the root.
std::string encode_name(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t n = dot - start;
    // A length above 63 would set the two top bits that mark a compression pointer, and an empty
    // label would write a zero that ends the name early.
    if (n == 0 || n > 63) throw std::invalid_argument("bad DNS name: " + name);
    out += static_cast<char>(n);
    out += name.substr(start, n);
    start = dot + 1;
  }
  return out + '\0';
}

// Big-endian read; bytes 01 02 give 258. The casts to uint8_t stop a byte above 0x7f from being
// sign-extended. The caller must make sure that at + 1 lies inside the message.
uint16_t get16(const std::string& m, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) | static_cast<uint8_t>(m[at + 1]));
}

// Reads a possibly compressed name at `at`; advances `at` past it.
bool read_name(const std::string& m, size_t& at, std::string& out) {
  // `pos` follows the pointers while `at` moves only once, to just after the first pointer or the
  // closing zero, because that is where the caller's next field begins.
  size_t pos = at;
  bool jumped = false;
  out.clear();
  // Each label or pointer uses up one step, so pointers that form a loop end in failure after 64
  // steps.
  for (int hops = 0; hops < 64; ++hops) {
    if (pos >= m.size()) return false;
    auto len = static_cast<uint8_t>(m[pos]);
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size()) return false;
      if (!jumped) at = pos + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: c0 0c gives 12, the first
      // byte after the header.
      pos = ((len & 0x3f) << 8) | static_cast<uint8_t>(m[pos + 1]);
      continue;
    }
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return true;
    }
    if (pos + 1 + len > m.size()) return false;
    if (!out.empty()) out += '.';
    out += m.substr(pos + 1, len);
    pos += 1 + len;
  }
  return false;
}

// Works on the whole message and not on r.rdata alone, because a name inside the data may point
// back to earlier bytes. parse_reply() must have filled r.type and r.rdata and checked that the
// data lies within the message.
bool decode_rdata(const std::string& m, size_t at, DnsRecord& r) {
  size_t end = at + r.rdata.size();
  switch (r.type) {
    case kDnsSrv: {
      // Six bytes of fixed fields and at least one byte of target name.
      if (r.rdata.size() < 7) return false;
      r.priority = get16(m, at);
      r.weight = get16(m, at + 2);
      r.port = get16(m, at + 4);
      size_t p = at + 6;
      return read_name(m, p, r.target);
    }
    case kDnsCname: {
      size_t p = at;
      return read_name(m, p, r.target);
    }
    case kDnsTxt:
      // The data is a run of strings, each behind its length byte: 3 a b c 1 d gives "abc" and
      // "d". A length that runs past the record's end makes the whole reply malformed.
      while (at < end) {
        auto n = static_cast<uint8_t>(m[at]);
        if (at + 1 + n > end) return false;
        r.strings.push_back(m.substr(at + 1, n));
        at += 1 + n;
      }
      return true;
    case kDnsA:
    case kDnsAaaa: {
      char buf[INET6_ADDRSTRLEN];
      int family = r.type == kDnsA ? AF_INET : AF_INET6;
      // inet_ntop() reads 4 or 16 bytes whatever the string holds, so the size has to be right
      // first.
      if (r.rdata.size() != (r.type == kDnsA ? 4u : 16u)) return false;
      if (inet_ntop(family, r.rdata.data(), buf, sizeof buf) == nullptr) return false;
      r.address = buf;
      return true;
    }
    default:
      return true;
  }
}

std::optional<DnsReply> parse_reply(const std::string& m, uint16_t id) {
  if (m.size() < 12 || get16(m, 0) != id) return std::nullopt;
  DnsReply r;
  r.raw = m;
  r.id = id;
  uint16_t flags = get16(m, 2);
  r.truncated = (flags & 0x0200) != 0;
  r.rcode = flags & 0x0f;
  size_t at = 12;
  std::string name;
  // Questions are skipped, but their names still have to be walked to find where the answers
  // begin; the 4 bytes after each name are type and class.
  for (uint16_t q = get16(m, 4); q > 0; --q) {
    if (!read_name(m, at, name) || at + 4 > m.size()) return std::nullopt;
    at += 4;
  }
  for (uint16_t a = get16(m, 6); a > 0; --a) {
    DnsRecord rec;
    if (!read_name(m, at, rec.name) || at + 10 > m.size()) return std::nullopt;
    rec.type = get16(m, at);
    // The fixed part is 10 bytes: type at 0, class at 2 (not kept), TTL at 4 and data length at 8.
    rec.ttl = (static_cast<uint32_t>(get16(m, at + 4)) << 16) | get16(m, at + 6);
    uint16_t len = get16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return std::nullopt;
    rec.rdata = m.substr(at, len);
    if (!decode_rdata(m, at, rec)) return std::nullopt;
    // Steps by the stated length and not by where decoding stopped, so the next record is found
    // for undecoded types too.
    at += len;
    r.answers.push_back(std::move(rec));
  }
  return r;
}

}  // namespace

std::optional<DnsReply> dns_query(const std::string& server, uint16_t port, const std::string& name,
                                  uint16_t type, bool tcp, std::chrono::milliseconds timeout) {
  // Starts at a random value and counts up, so a late answer to an earlier query does not match
  // the current one. Atomic because queries may come from several threads.
  static std::atomic<uint16_t> next_id{static_cast<uint16_t>(std::random_device{}())};
  uint16_t id = next_id++;
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  q += encode_name(name);
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string("\x00\x01", 2);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, server.c_str(), &sa.sin_addr) != 1) return std::nullopt;

  if (tcp) {
    UniqueFd fd = connect_tcp(server, port, timeout);
    std::string framed;
    // Over TCP each message is preceded by its length in two bytes; over UDP the datagram itself
    // marks the end.
    framed += static_cast<char>(q.size() >> 8);
    framed += static_cast<char>(q.size() & 0xff);
    if (!fd.valid() || !send_all(fd.get(), framed + q)) return std::nullopt;
    std::string len, body;
    if (!recv_exact(fd.get(), 2, len, timeout)) return std::nullopt;
    if (!recv_exact(fd.get(), get16(len, 0), body, timeout)) return std::nullopt;
    return parse_reply(body, id);
  }

  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) !=
          static_cast<ssize_t>(q.size())) {
    return std::nullopt;
  }
  // Fixed once before the loop, so stale answers use up the waiting time and do not extend it.
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!wait_readable(fd.get(), left)) break;
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) break;
    std::string m(buf, static_cast<size_t>(n));
    if (m.size() >= 2 && get16(m, 0) == id) return parse_reply(m, id);  // else a stale answer
  }
  return std::nullopt;
}

// Returns as soon as the server answers; otherwise it throws after at most five attempts. A port
// that is taken for UDP counts as an attempt too.
DnsServer::DnsServer(DnsOptions options) : options_(std::move(options)), dir_("dns") {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    port_ = free_port(options_.address);
    if (!udp_port_free(options_.address, port_)) {
      if (attempt == kAttempts) throw std::runtime_error("dnsmasq: no free UDP and TCP port found");
      continue;
    }
    SpawnOptions so;
    so.output_path = dir_ / "dnsmasq.log";
    child_ = Child::spawn(command(), so);
    auto deadline = Clock::now() + options_.start_timeout;
    bool exited = false;
    while (Clock::now() < deadline) {
      if (!child_.running()) {
        exited = true;
        break;
      }
      // Any answer, even a refusal, shows that it listens.
      if (dns_query(options_.address, port_, "ready.invalid", kDnsA, false, 200ms)) return;
    }
    std::string l = log();
    child_.stop(2000ms);
    bool clash = l.find("Address already in use") != std::string::npos;
    // Only an exit caused by a port clash is worth another port. A server that hangs or dislikes
    // its configuration would do the same again, so its log is reported at once.
    if (!exited || !clash || attempt == kAttempts) {
      throw std::runtime_error(std::string("dnsmasq ") + (exited ? "exited during start-up" : "did not answer") +
                               "; its log:\n" + l);
    }
    // Keeps the old clash message from being taken for the next attempt's.
    std::remove((dir_ / "dnsmasq.log").c_str());
  }
}

DnsServer::~DnsServer() { stop(); }

void DnsServer::stop() { child_.stop(5000ms); }

// An unreadable log counts as empty, so the constructor can still report its own error when there
// is no file.
std::string DnsServer::log() const {
  try {
    return read_file(dir_ / "dnsmasq.log");
  } catch (const std::exception&) {
    return {};
  }
}

// Also writes the configuration file, so port_ has to be set before the call, and each start
// attempt writes the file anew.
std::vector<std::string> DnsServer::command() const {
  // Everything but the foreground switch goes into a file: only there does
  // dnsmasq read quoted TXT strings (which may hold commas).
  std::string conf = "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlog-facility=-\n";
  conf += "listen-address=" + options_.address + "\nport=" + std::to_string(port_) + "\n";
  conf += "pid-file=" + (dir_ / "dnsmasq.pid").string() + "\n";
  // As root dnsmasq drops to "nobody"; where that user is missing, or when
  // not root, it keeps the user it runs as.
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) {
    if (passwd* pw = getpwuid(geteuid())) conf += std::string("user=") + pw->pw_name + "\n";
  }
  if (options_.log_queries) conf += "log-queries\n";
  for (const auto& d : options_.local_domains) conf += "local=/" + d + "/\n";
  for (const auto& r : options_.srv) {
    // dnsmasq wants the port before priority and weight, unlike the record on the wire, where the
    // port comes last.
    conf += "srv-host=" + r.name + "," + r.target + "," + std::to_string(r.port) + "," +
            std::to_string(r.priority) + "," + std::to_string(r.weight) + "\n";
  }
  for (const auto& t : options_.txt) {
    conf += "txt-record=" + t.name;
    for (const auto& str : t.strings) conf += "," + quote_txt(str);
    conf += "\n";
  }
  for (const auto& h : options_.hosts) conf += "host-record=" + h.name + "," + h.address + "\n";
  for (const auto& c : options_.cnames) conf += "cname=" + c.alias + "," + c.target + "\n";
  write_file(dir_ / "dnsmasq.conf", conf);

  std::vector<std::string> argv{find_program("dnsmasq"), "--keep-in-foreground",
                                "--conf-file=" + (dir_ / "dnsmasq.conf").string()};
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  return argv;
}

}  // namespace dz::test
