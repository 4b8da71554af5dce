// The DNS client of server location: one question per message, UDP or TCP
// to one name server at a time. Messages are built and parsed with the C
// library's resolver routines; every length is checked against the message.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_dns.h"

namespace dz::ldap::dns {
namespace {

// Sends a DNS question to one name server and turns the reply into an Answer. ask picks the
// transport and calls ask_once, which opens or reuses the socket, builds the query, sends it,
// waits in read_answer for the reply with the same identifier and hands that to parse_answer. fd_
// and fd_tcp_ describe the one open socket, and both sending and reading choose their framing by
// fd_tcp_, so open must succeed before either runs. Waiting goes through wait_fd with an absolute
// deadline in now_ms time.
constexpr size_t kUdpAnswerMax = 512;
constexpr size_t kHeaderSize = 12;

// Grows by one per query; starts at a random value so that answers are not
// easy to forge.
std::atomic<uint16_t> next_query_id{static_cast<uint16_t>(std::random_device{}())};

// Steady clock, so a change of the system time does not move a deadline. The values have meaning
// only relative to each other.
long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until fd is ready for events or the deadline passes.
bool wait_fd(int fd, short events, long deadline_ms) {
  for (;;) {
    // Computed anew on each pass, so interruptions by signals do not extend the wait.
    long left = deadline_ms - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    // Error and hang-up conditions count as ready too; the socket call that follows reports them.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Network byte order: the bytes 0x01 0x85 give 1 * 256 + 133 = 389.
uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Names may be compressed with pointers to earlier parts of the message, so dn_expand needs the
// bounds of the whole message and not just those of the record.
bool expand_name(ns_msg &handle, const unsigned char *at, std::string &out) {
  char name[NS_MAXDNAME];
  if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), at, name, sizeof name) < 0) return false;
  out = name;
  return true;
}

bool parse_srv(ns_msg &handle, const ns_rr &rr, Server &s) {
  // Three 16-bit numbers take 6 bytes, and even the shortest name, the root, takes one more.
  if (ns_rr_rdlen(rr) < 7) return false;
  const unsigned char *rd = ns_rr_rdata(rr);
  s.priority = get16(rd);
  s.weight = get16(rd + 2);
  s.port = get16(rd + 4);
  return expand_name(handle, rd + 6, s.host);
}

// The data is a row of strings, each behind a length byte: 3 a b c 0 gives "abc" and an empty
// string. A length that runs past the record makes the whole record invalid.
bool parse_txt(const ns_rr &rr, std::vector<std::string> &strings) {
  const unsigned char *p = ns_rr_rdata(rr);
  const unsigned char *end = p + ns_rr_rdlen(rr);
  while (p < end) {
    size_t n = *p++;
    if (n > static_cast<size_t>(end - p)) return false;
    strings.emplace_back(reinterpret_cast<const char *>(p), n);
    p += n;
  }
  return true;
}

// Trailing dots are dropped first, so "corp.test." equals "CORP.test".
bool same_name(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '.') a.remove_suffix(1);
  while (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

}  // namespace

int parse_answer(const unsigned char *msg, size_t length, std::string_view qname, Answer &out) {
  out = Answer{};
  // Message lengths are 16 bits in DNS, and the limit also makes the cast to int below lossless.
  if (length < kHeaderSize || length > 0xFFFF) return LDAP_DNS_INVALID_DATA;
  ns_msg handle;
  if (ns_initparse(msg, static_cast<int>(length), &handle) < 0) return LDAP_DNS_INVALID_DATA;
  out.rcode = ns_msg_getflag(handle, ns_f_rcode);
  out.truncated = ns_msg_getflag(handle, ns_f_tc) != 0;
  // An error code from the server is a valid answer: the result is LDAP_SUCCESS with rcode set and
  // no records.
  if (out.rcode != 0) return LDAP_SUCCESS;
  int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) < 0) return LDAP_DNS_INVALID_DATA;
    // Records under another name are skipped. If the reply holds an alias and also the records of
    // its target, only cname is filled, and the target has to be asked for separately.
    if (ns_rr_class(rr) != ns_c_in || !same_name(ns_rr_name(rr), qname)) continue;
    switch (ns_rr_type(rr)) {
      case kTypeSrv: {
        Server s;
        if (!parse_srv(handle, rr, s)) return LDAP_DNS_INVALID_DATA;
        out.srv.push_back(std::move(s));
        break;
      }
      case kTypeTxt: {
        std::vector<std::string> strings;
        if (!parse_txt(rr, strings)) return LDAP_DNS_INVALID_DATA;
        // Both forms are kept: "ab" and "cd" become "abcd" in txt and stay apart in txt_strings,
        // at the same index.
        std::string joined;
        for (const auto &s : strings) joined += s;
        out.txt.push_back(std::move(joined));
        out.txt_strings.push_back(std::move(strings));
        break;
      }
      case kTypeCname: {
        std::string target;
        if (!expand_name(handle, ns_rr_rdata(rr), target)) return LDAP_DNS_INVALID_DATA;
        // The first alias wins; later ones are still checked for a valid name.
        if (!out.cname) out.cname = std::move(target);
        break;
      }
      default:
        break;
    }
  }
  return LDAP_SUCCESS;
}

void split_name_server(const std::string &text, std::string &host, std::string &port) {
  port = "53";
  host = text;
  // "[a::b]:5353" gives a::b and 5353, "[a::b]" gives a::b and 53. Any other text that starts with
  // a bracket stays whole as the host.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
    } else if (close != std::string::npos && close + 1 == text.size()) {
      host = text.substr(1, close - 1);
    }
    return;
  }
  size_t colon = text.find(':');
  // Exactly one colon marks a port, as in "ns1:5353". Two or more mean a bare IPv6 address, which
  // is kept whole with port 53.
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
}

NameServerClient::NameServerClient(std::string server, QueryOptions options)
    : server_(std::move(server)), options_(options) {
  // Without a positive timeout the deadlines would already have passed when the first wait starts.
  if (options_.timeout <= 0) options_.timeout = kDefaultTimeout;
}

NameServerClient::~NameServerClient() { close(); }

// May be called repeatedly. fd_tcp_ can keep its old value because open looks at fd_ first.
void NameServerClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int NameServerClient::open(bool tcp) {
  // A socket of the same kind is reused across questions. A late reply to an earlier question may
  // then still arrive on it, which the identifier check in read_answer sorts out.
  if (fd_ >= 0 && fd_tcp_ == tcp) return LDAP_SUCCESS;
  close();
  std::string host, port;
  split_name_server(server_, host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo *list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: cannot resolve name server %s: %s\n", server_.c_str(), gai_strerror(rc));
    // Unlike LDAP_CONNECT_ERROR, this code does not make ask try again over TCP, where the same
    // lookup would be needed.
    return LDAP_LOCAL_ERROR;
  }
  const addrinfo *ai = list;
  while (ai != nullptr && ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ai = ai->ai_next;
  if (ai == nullptr) {
    freeaddrinfo(list);
    return LDAP_LOCAL_ERROR;
  }
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(list);
    return LDAP_LOCAL_ERROR;
  }
  int rc = LDAP_SUCCESS;
  if (tcp) {
    // A blocking connect could wait far longer than the timeout; this way wait_fd sets the limit.
    set_nonblocking(fd, true);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // Saved at once, before another call can change errno.
      int err = errno;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      if (err != EINPROGRESS || !wait_fd(fd, POLLOUT, now_ms() + options_.timeout * 1000L) ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
        LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: cannot connect to name server %s\n", server_.c_str());
        rc = LDAP_CONNECT_ERROR;
      }
    }
    set_nonblocking(fd, false);
  } else if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // A connected socket takes answers from the name server only.
    rc = LDAP_CONNECT_ERROR;
  }
  // ai points into this list, so it can be freed only after the last connect.
  freeaddrinfo(list);
  if (rc != LDAP_SUCCESS) {
    ::close(fd);
    return rc;
  }
  // Stored only once connected; after a failure fd_ stays -1 and the next call starts afresh.
  fd_ = fd;
  fd_tcp_ = tcp;
  return LDAP_SUCCESS;
}

// Over TCP each message follows its own length in two bytes: 300 is sent as 0x01 0x2C. The buffer
// has room for NS_PACKETSZ * 2 bytes of query, a bound the caller must keep; ask_once builds at
// most NS_PACKETSZ.
int NameServerClient::send_query(const unsigned char *query, size_t length) {
  unsigned char framed[2 + NS_PACKETSZ * 2];
  const unsigned char *data = query;
  size_t size = length;
  if (fd_tcp_) {
    framed[0] = static_cast<unsigned char>(length >> 8);
    framed[1] = static_cast<unsigned char>(length & 0xFF);
    std::memcpy(framed + 2, query, length);
    data = framed;
    size = length + 2;
  }
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // could end the process.
  ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(size) ? LDAP_SUCCESS : LDAP_CONNECT_ERROR;
}

int NameServerClient::read_udp(std::vector<unsigned char> &answer, long deadline_ms) {
  if (!wait_fd(fd_, POLLIN, deadline_ms)) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: connection has timed out\n");
    return LDAP_CONNECT_ERROR;
  }
  // 512 bytes is the classic limit for DNS over UDP, and the query asks for no larger size. Longer
  // answers arrive with the truncation flag, which ask acts on.
  answer.resize(kUdpAnswerMax);
  ssize_t n = recv(fd_, answer.data(), answer.size(), 0);
  if (n < 0) return LDAP_CONNECT_ERROR;
  answer.resize(static_cast<size_t>(n));
  return LDAP_SUCCESS;
}

namespace {

// Reads exactly size bytes before the deadline.
int read_exact(int fd, unsigned char *to, size_t size, long deadline_ms) {
  while (size > 0) {
    if (!wait_fd(fd, POLLIN, deadline_ms)) {
      LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: connection has timed out\n");
      return LDAP_CONNECT_ERROR;
    }
    ssize_t n = recv(fd, to, size, 0);
    // The peer closed the connection before the announced length was complete.
    if (n == 0) return LDAP_CONNECT_ERROR;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return LDAP_CONNECT_ERROR;
    }
    to += n;
    size -= static_cast<size_t>(n);
  }
  return LDAP_SUCCESS;
}

}  // namespace

int NameServerClient::read_tcp(std::vector<unsigned char> &answer, long deadline_ms) {
  unsigned char len[2];
  if (int rc = read_exact(fd_, len, 2, deadline_ms); rc != LDAP_SUCCESS) return rc;
  // The prefix is 16 bits, so the buffer is at most 65535 bytes.
  answer.resize(get16(len));
  return read_exact(fd_, answer.data(), answer.size(), deadline_ms);
}

int NameServerClient::read_answer(uint16_t id, std::string_view name, std::vector<unsigned char> &answer) {
  // One deadline for the whole answer: a peer sending wrong identifiers
  // without end must not hold the call.
  long deadline = now_ms() + options_.timeout * 1000L;
  for (;;) {
    int rc = fd_tcp_ ? read_tcp(answer, deadline) : read_udp(answer, deadline);
    if (rc != LDAP_SUCCESS) return rc;
    // Must precede the identifier check, which reads the first two bytes; an empty datagram ends
    // here as well.
    if (answer.size() < kHeaderSize) return LDAP_DNS_INVALID_DATA;
    if (get16(answer.data()) == id) return LDAP_SUCCESS;
    LDAP_TRACE(LDAP_DBG_API, "ldapdns: Oops, wrong packet (%s)\n", std::string(name).c_str());
  }
}

int NameServerClient::ask_once(const std::string &name, uint16_t type, bool tcp, Answer &out) {
  if (type != kTypeAny && type != kTypeTxt && type != kTypeSrv) return LDAP_DNS_INVALID_DATA;
  if (int rc = open(tcp); rc != LDAP_SUCCESS) return rc;
  struct __res_state state;
  // A zeroed state is enough because res_nmkquery only builds the message; the identifier and
  // flags it writes are replaced below.
  std::memset(&state, 0, sizeof state);
  unsigned char query[NS_PACKETSZ];
  int length = res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr, query,
                            sizeof query);
  // Also catches the -1 that res_nmkquery returns when the name cannot be encoded.
  if (length < static_cast<int>(kHeaderSize)) return LDAP_DNS_INVALID_DATA;
  // Atomic, so clients on different threads draw different numbers; after 65535 it continues at 0.
  uint16_t id = next_query_id.fetch_add(1);
  query[0] = static_cast<unsigned char>(id >> 8);
  query[1] = static_cast<unsigned char>(id & 0xFF);
  query[2] = 0x01;  // recursion desired
  query[3] = 0x00;
  if (int rc = send_query(query, static_cast<size_t>(length)); rc != LDAP_SUCCESS) return rc;
  std::vector<unsigned char> answer;
  if (int rc = read_answer(id, name, answer); rc != LDAP_SUCCESS) return rc;
  if (int rc = parse_answer(answer.data(), answer.size(), name, out); rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ldapdns: invalid DNS data in the answer for %s\n", name.c_str());
    return rc;
  }
  if (out.rcode != 0) {
    LDAP_TRACE(LDAP_DBG_API, "ldapdns: DNS error %d for %s\n", out.rcode, name.c_str());
    Answer empty;
    empty.rcode = out.rcode;
    empty.truncated = out.truncated;
    out = std::move(empty);
  }
  return LDAP_SUCCESS;
}

int NameServerClient::ask(const std::string &name, uint16_t type, Answer &out) {
  // Any transport value other than the two exclusive ones counts as automatic: UDP first, then
  // TCP.
  bool automatic = options_.transport != LDAP_LOCATE_UDP_ONLY && options_.transport != LDAP_LOCATE_TCP_ONLY;
  bool tcp = options_.transport == LDAP_LOCATE_TCP_ONLY;
  int rc = ask_once(name, type, tcp, out);
  if (automatic && !tcp) {
    // A shortened answer is treated as a failure here, so that TCP can fetch the full one.
    if (rc == LDAP_SUCCESS && out.truncated) rc = LDAP_DNS_TRUNCATED;
    if (rc == LDAP_CONNECT_ERROR || rc == LDAP_DNS_TRUNCATED) {
      LDAP_TRACE(LDAP_DBG_API, "ldapdns: UDP failed (rc=%d), asking for %s over TCP\n", rc, name.c_str());
      close();
      rc = ask_once(name, type, true, out);
    }
  }
  // Reached with a shortened answer mainly under UDP only, where there is no second try. The flag
  // is not cleared by later questions, so it covers the whole life of the client.
  if (rc == LDAP_SUCCESS && out.truncated) truncated_seen_ = true;
  return rc;
}

}  // namespace dz::ldap::dns
