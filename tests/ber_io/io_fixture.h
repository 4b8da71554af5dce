// A connected pair of stream sockets: the library's end is non-blocking and
// wrapped in a socket buffer, the test writes and reads the other end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "liblber/fber_io.h"
#include "libdebug/debug.h"
#include "libldap/ldap_int.h"
#include "test_tempdir.h"
#include "trace_dump.h"

namespace dz::ber_io_test {

class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    sb.sb_sd = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    fber_sockbuf_release(&sb);
    if (sb.sb_sd >= 0) close(sb.sb_sd);
    if (peer >= 0) close(peer);
  }
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;

  void send(const std::string &bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void close_peer() {
    close(peer);
    peer = -1;
  }

  Sockbuf sb{-1, nullptr, nullptr, 0, nullptr};
  int peer = -1;
};

// A fresh element as the result reader makes one for reading.
struct ReadElement {
  ReadElement() : ber(fber_alloc_sized(0)) {}
  ~ReadElement() { fber_free(ber); }
  ReadElement(const ReadElement &) = delete;
  ReadElement &operator=(const ReadElement &) = delete;
  std::string contents() const { return std::string(ber->ber_ptr, ber->ber_end); }
  BerElement *ber;
  ber_uint_t counter = 0;
};

// The trace written to a file, with the given levels on, for one test.
class TraceCapture {
 public:
  explicit TraceCapture(uint32_t mask) : dir_("ber-io-trace") {
    ldap_debug_init();
    path_ = dir_ / "trace.log";
    if (ldap_debug_set_file(path_.c_str()) != 0) throw std::runtime_error("trace file");
    ldap_debug_set_mask(mask);
  }
  ~TraceCapture() {
    ldap_debug_set_mask(0);
    ldap_debug_set_file("stderr");
  }
  std::string text() const { return dz::test::read_file(path_); }

 private:
  dz::test::TempDir dir_;
  std::filesystem::path path_;
};

// The ASCII columns of the hex dumps in a trace, joined, so that a text
// that wraps from one dump line to the next can still be found.
inline std::string dumped_ascii(const std::string &trace) { return dz::test::dump_columns(trace).ascii; }

inline uint32_t bits(std::initializer_list<uint32_t> levels) {
  uint32_t mask = 0;
  for (uint32_t level : levels) mask |= ldap_debug_level_bits(level);
  return mask;
}

}  // namespace dz::ber_io_test
