// Small socket helpers for fixtures and tests: loopback only, every wait
// bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dz::test {

using std::chrono::milliseconds;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A port that was free on `address` a moment ago (bind to port 0, read it,
// close). Callers retry when a server then fails to bind it.
uint16_t free_port(const std::string& address = "127.0.0.1");

// A listening TCP socket on `address` (numeric) and `port` (0: any free
// one); its port is stored in `bound_port`. Throws on failure.
UniqueFd listen_tcp(const std::string& address, uint16_t port, uint16_t& bound_port);

// True when a socket can be bound to [::1].
bool ipv6_loopback_available();

// A connected TCP socket, or an invalid one after `timeout`. `address` is a
// numeric IPv4 or IPv6 address.
UniqueFd connect_tcp(const std::string& address, uint16_t port, milliseconds timeout);

// Writes all bytes (MSG_NOSIGNAL); false on error.
bool send_all(int fd, const std::string& bytes);

// Reads exactly n bytes within the time; false on timeout, error or EOF.
bool recv_exact(int fd, size_t n, std::string& out, milliseconds timeout);

// Waits until fd is readable; false on timeout.
bool wait_readable(int fd, milliseconds timeout);

}  // namespace dz::test
