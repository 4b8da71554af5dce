/*
 * Small TCP helpers for tests: they find a free port, listen, connect, and send or receive with
 * bounded waits. Addresses must be numeric IPv4 or IPv6, since make_addr parses them and no name
 * lookup takes place. Failures in free_port and listen_tcp throw, while connect_tcp returns a
 * default-constructed UniqueFd and the byte helpers return false. Sockets are held in UniqueFd, so
 * an early return or a throw closes them.
 */
#include "test_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dz::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline 5 ms past gives
// 0, a plain check without waiting.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Fills a sockaddr for a numeric address; the length, or 0 when unparsable.
socklen_t make_addr(const std::string& address, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // release() empties the source before reset() closes the old descriptor, so one owner remains;
  // self-move is skipped.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

uint16_t free_port(const std::string& address) {
  sockaddr_storage ss;
  // Port 0 has the kernel pick an unused port at bind; getsockname then reads it back. The socket
  // closes on return, so the port is not reserved for the caller.
  socklen_t len = make_addr(address, 0, ss);
  if (len == 0) throw std::invalid_argument("free_port: not a numeric address: " + address);
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error("free_port: cannot bind " + address + ": " + std::strerror(errno));
  }
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    throw std::runtime_error("free_port: getsockname failed");
  }
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

UniqueFd listen_tcp(const std::string& address, uint16_t port, uint16_t& bound_port) {
  sockaddr_storage ss;
  socklen_t len = make_addr(address, port, ss);
  if (len == 0) throw std::invalid_argument("listen_tcp: not a numeric address: " + address);
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // SO_REUSEADDR must be set before bind: it lets a fixed port be bound again while old
  // connections on it linger in TIME_WAIT.
  int one = 1;
  if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd.get(), 64) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    throw std::runtime_error("listen_tcp: " + address + ": " + std::strerror(errno));
  }
  bound_port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

bool ipv6_loopback_available() {
  try {
    free_port("::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

UniqueFd connect_tcp(const std::string& address, uint16_t port, milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = make_addr(address, port, ss);
  if (len == 0) return UniqueFd();
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return UniqueFd();
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return UniqueFd();
    // A refused connection also makes the socket writable, so only SO_ERROR tells success from
    // failure.
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return UniqueFd();
  }
  // Back to blocking mode, so that send_all waits for buffer space instead of failing with EAGAIN.
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part: if 4 of 10 bytes go, the next call starts at offset 4. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would kill the process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool wait_readable(int fd, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r == 1;
}

// One deadline covers the whole read, however many pieces arrive. Data is appended to out, and
// bytes received before a timeout, error or end of stream stay there when it returns false.
bool recv_exact(int fd, size_t n, std::string& out, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (n > 0) {
    if (!wait_readable(fd, milliseconds(remaining_ms(deadline)))) return false;
    // Never asks for more than is still due, so later bytes stay in the socket: n = 5000 asks for
    // at most 4096, then for the rest.
    ssize_t got = recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace dz::test
