// Writing encoded elements without blocking: pieces, would-block and
// resumption, dead peers.
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "io_fixture.h"

using dz::ber_io_test::bits;
using dz::ber_io_test::SocketPair;
using dz::ber_io_test::TraceCapture;

namespace {

// An element holding `bytes` as written by the encoder.
BerElement *written_element(const std::string &bytes) {
  BerElement *ber = fber_alloc();
  // A short write fails the test but still returns the element, which the caller has to free.
  EXPECT_EQ(fber_write(ber, bytes.data(), static_cast<ber_len_t>(bytes.size())),
            static_cast<ber_slen_t>(bytes.size()));
  return ber;
}

// MSG_DONTWAIT makes an empty socket return an error at once, so the loop ends with whatever has
// arrived so far instead of waiting for more.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(FberFlushNb, LargeElementResumesAfterWouldBlock) {
  SocketPair io;
  // A small send buffer keeps the 100000 bytes from fitting into one flush, which forces the
  // would-block path.
  int small = 4096;
  setsockopt(io.sb.sb_sd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string bytes(100000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>('a' + i % 26);
  BerElement *ber = written_element(bytes);
  TraceCapture trace(bits({LDAP_DBG_BER}));

  std::string received;
  int would_block = 0;
  int rc = fber_flush_nb(&io.sb, ber);
  // Emptying the peer makes room, and the next flush goes on where the last one stopped. The round
  // limit ends the loop if the flush never completes.
  for (int round = 0; rc == FBER_WRITE_WOULDBLOCK && round < 100000; round++) {
    would_block++;
    received += drain(io.peer);
    rc = fber_flush_nb(&io.sb, ber);
  }
  EXPECT_EQ(rc, 0);
  received += drain(io.peer);
  EXPECT_GT(would_block, 0);
  EXPECT_EQ(received, bytes);
  // Shows that a later call was treated as the continuation of an earlier flush.
  EXPECT_NE(trace.text().find(" (re-flush)"), std::string::npos);
  // Done: another flush has nothing left.
  EXPECT_EQ(fber_flush_nb(&io.sb, ber), 0);
  fber_free(ber);
}

TEST(FberFlushNb, NullArgumentsFail) {
  SocketPair io;
  BerElement *ber = written_element("x");
  EXPECT_EQ(fber_flush_nb(nullptr, ber), -1);
  EXPECT_EQ(fber_flush_nb(&io.sb, nullptr), -1);
  fber_free(ber);
}

// The process would die of SIGPIPE if a send lacked MSG_NOSIGNAL.
TEST(BerWrite, DeadPeerFailsWithoutSignal) {
  SocketPair io;
  io.close_peer();
  std::string bytes(1000, 'z');
  long rc = 0;
  // Tries up to ten times in case early sends are still accepted, and stops at the first negative
  // result.
  for (int i = 0; i < 10 && rc >= 0; i++) rc = BerWrite(&io.sb, bytes.data(), static_cast<long>(bytes.size()));
  EXPECT_EQ(rc, -1);
  BerElement *ber = written_element(bytes);
  EXPECT_EQ(fber_flush_nb(&io.sb, ber), -1);
  fber_free(ber);
}

TEST(BerWrite, PiecesAreAtMost65535Bytes) {
  SocketPair io;
  // Asks for plenty of room, so that the piece limit and not the socket is meant to bound the
  // write.
  int big = 1 << 20;
  setsockopt(io.sb.sb_sd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::string bytes(200000, 'p');
  long n = BerWrite(&io.sb, bytes.data(), static_cast<long>(bytes.size()));
  // Only bounds are checked, as the exact count depends on how much the socket takes.
  EXPECT_GT(n, 0);
  EXPECT_LE(n, FBER_MAX_WRITE_PIECE);
  EXPECT_EQ(BerWrite(&io.sb, bytes.data(), 0), 0);
}

}  // namespace
