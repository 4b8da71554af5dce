// The raw-byte callbacks over real socket pairs: what the toolkit gets back
// for each mode (handshake, data, data time-out 0), the waits that bound a
// handshake, the record's time-outs built from the environment, the
// socket-options callback, and descriptors above 1023.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "libdebug/debug.h"
#include "libldap/ldap_ssl_sockio.h"
#include "test_net.h"

namespace {

using dz::ssl::ZekTime;
using dz::ssl::ZekUserData;
using dz::test::UniqueFd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pair {
  UniqueFd ours, peer;
};

Pair socket_pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
  Pair p{UniqueFd(sv[0]), UniqueFd(sv[1])};
  fcntl(p.ours.get(), F_SETFL, fcntl(p.ours.get(), F_GETFL) | O_NONBLOCK);
  return p;
}

ZekUserData record(int state, ZekTime io) {
  ZekUserData r{};
  r.key = -1;
  r.state = state;
  r.ioTimeout = io;
  r.rem = ZekTime{0, 0};
  r.blockTime = ZekTime{1, 0};
  r.connType = 1;
  r.envType = 2;
  return r;
}

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// Environment variables of one case, restored afterwards; the record
// templates are built afresh for each case.
class EnvCase {
 public:
  EnvCase(std::initializer_list<std::pair<const char *, const char *>> vars) {
    for (const char *n : kNames) unsetenv(n);
    for (auto &[n, v] : vars)
      if (v != nullptr) setenv(n, v, 1);
    dz::ssl::testing::reset_sockio_state();
  }
  ~EnvCase() {
    for (const char *n : kNames) unsetenv(n);
    dz::ssl::testing::reset_sockio_state();
  }

 private:
  static constexpr const char *kNames[] = {"WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT", "WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS",
                                           "WEX_SSL_DATA_TIMEOUT", "WEX_SSL_CLIENT_TRACELEVEL", "SSL_TIMEOUT_MILLISEC"};
};

ZekUserData client_record() { return dz::ssl::initZekUserData(nullptr, 1, 1, 2); }

TEST(SslSockio, ClientRecordTimeoutsFromTheEnvironment) {
  struct Case {
    const char *secs, *millis;
    ZekTime want;
  } cases[] = {
      {nullptr, nullptr, {5, 0}},  // the default: 5 seconds a wait
      {"3", "1500", {3, 0}},       // seconds win
      {"0", "1500", {1, 500000}},  // 0 seconds falls through to milliseconds
      {nullptr, "1500", {1, 500000}},
      {nullptr, "0", {0, 0}},       // no limit
      {nullptr, "-5", {-1, 0}},     // no limit
      {"abc", nullptr, {-1, 0}},    // no number: no limit
      {"-2", nullptr, {-2, 0}},     // below 1: no limit
      {"99999999999", nullptr, {INT32_MAX, 0}},
  };
  for (const Case &c : cases) {
    EnvCase env{{"WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT", c.secs}, {"WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", c.millis}};
    ZekUserData r = client_record();
    SCOPED_TRACE(std::string(c.secs ? c.secs : "-") + " / " + (c.millis ? c.millis : "-"));
    EXPECT_EQ(r.key, -1);
    EXPECT_EQ(r.state, 900);
    EXPECT_EQ(r.ioTimeout.sec, c.want.sec);
    EXPECT_EQ(r.ioTimeout.usec, c.want.usec);
    EXPECT_EQ(r.rem.sec, c.want.sec);
    EXPECT_EQ(r.connType, 1);
    EXPECT_EQ(r.envType, 2);
  }
}

TEST(SslSockio, TemplateIsBuiltOnceAndDataTimeoutZeroSticks) {
  EnvCase env{{"WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT", "7"}, {"WEX_SSL_DATA_TIMEOUT", "0"},
              {"WEX_SSL_CLIENT_TRACELEVEL", "256"}};
  ZekUserData first = client_record();
  EXPECT_EQ(first.trace, 0x100u);
  EXPECT_EQ(dz::ssl::data_timeout(), 0);
  setenv("WEX_SSL_CLIENT_HANDSHAKE_TIMEOUT", "9", 1);
  setenv("WEX_SSL_DATA_TIMEOUT", "4", 1);
  ZekUserData later = dz::ssl::initZekUserData(nullptr, 1, 2, 2);
  EXPECT_EQ(later.ioTimeout.sec, 7);  // the template, not the new value
  EXPECT_EQ(later.connType, 2);
  // A server record reads the data time-out again, but 0 stays 0.
  dz::ssl::initZekUserData(nullptr, 1, 1, 1);
  EXPECT_EQ(dz::ssl::data_timeout(), 0);
}

TEST(SslSockio, TimeAccounting) {
  struct Case {
    ZekTime start, now, remaining;
    bool used_up;
    ZekTime left;
  } cases[] = {
      {{10, 900000}, {11, 100000}, {5, 0}, false, {4, 800000}},  // carry
      {{10, 0}, {15, 0}, {5, 0}, false, {0, 0}},                  // exactly used: not yet over
      {{10, 0}, {15, 1}, {5, 0}, true, {-1, 999999}},
      {{10, 0}, {9, 0}, {5, 0}, false, {5, 0}},  // clock went backwards: nothing changes
  };
  for (const Case &c : cases) {
    ZekTime start = c.start, remaining = c.remaining;
    EXPECT_EQ(dz::ssl::account_time(c.now, &start, &remaining), c.used_up);
    EXPECT_EQ(remaining.sec, c.left.sec);
    EXPECT_EQ(remaining.usec, c.left.usec);
    bool backwards = c.now.sec < c.start.sec;
    EXPECT_EQ(start.sec, backwards ? c.start.sec : c.now.sec);
  }
}

// The peer never answers: one toolkit read in handshake mode fails with EIO
// after one wait; a write the peer never drains does the same.
TEST(SslSockio, HandshakeWaitEndsWithEio) {
  EnvCase env{};
  ldap_debug_set_file("/dev/null");
  ldap_debug_set_mask(0xFFFF);  // tracing must not disturb errno
  for (bool reading : {true, false}) {
    Pair p = socket_pair();
    int small = 4096;
    setsockopt(p.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ZekUserData r = record(900, ZekTime{0, 300000});
    std::string big(1 << 20, 'x');
    char buf[64];
    auto t0 = Clock::now();
    errno = 0;
    int rc = reading ? dz::ssl::client_ssl_read(p.ours.get(), buf, sizeof buf, &r)
                     : dz::ssl::client_ssl_write(p.ours.get(), big.data(), static_cast<int>(big.size()), &r);
    int e = errno;
    long long took = ms_since(t0);
    SCOPED_TRACE(reading ? "read" : "write");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(e, EIO);
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 2000);
    EXPECT_GE(reading ? r.readWouldBlock : r.writeWouldBlock, 1);
  }
  ldap_debug_set_mask(0);
  ldap_debug_close_file();
}

// Bytes that trickle in are gathered until all have come; a peer that
// closes part-way gives 0.
TEST(SslSockio, ReadGathersPiecesAndSeesClose) {
  EnvCase env{};
  for (bool close_early : {false, true}) {
    Pair p = socket_pair();
    ZekUserData r = record(900, ZekTime{2, 0});
    std::thread peer([&] {
      for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(milliseconds(50));
        if (close_early && i == 2) {
          p.peer.reset();
          return;
        }
        dz::test::send_all(p.peer.get(), "abc");
      }
    });
    char buf[12] = {};
    int rc = dz::ssl::client_ssl_read(p.ours.get(), buf, 12, &r);
    peer.join();
    if (close_early) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, 12);
      EXPECT_EQ(std::string(buf, 12), "abcabcabcabc");
      EXPECT_GE(r.readLoops, 4);
    }
  }
}

// Data mode: one wait of the data time-out (1 s here, not the record's
// 5 s); then would-block, or the bytes that came. Data time-out 0: a single
// recv, its result passed up.
TEST(SslSockio, DataModeTimeouts) {
  struct Case {
    const char *data_timeout;
    int sent;
    int want_rc;
    long long min_ms, max_ms;
  } cases[] = {
      {"1", 0, -1, 900, 3000},
      {"1", 3, 3, 900, 3000},
      {"0", 0, -1, 0, 500},
      {"0", 3, 3, 0, 500},
  };
  for (const Case &c : cases) {
    EnvCase env{{"WEX_SSL_DATA_TIMEOUT", c.data_timeout}};
    ZekUserData r = client_record();
    dz::ssl::enter_data_mode(&r);
    ASSERT_EQ(r.ioTimeout.sec, 5);
    Pair p = socket_pair();
    if (c.sent > 0) dz::test::send_all(p.peer.get(), std::string(static_cast<size_t>(c.sent), 'z'));
    char buf[10];
    auto t0 = Clock::now();
    int rc = dz::ssl::client_ssl_read(p.ours.get(), buf, sizeof buf, &r);
    int e = errno;
    long long took = ms_since(t0);
    SCOPED_TRACE(std::string("data time-out ") + c.data_timeout + ", sent " + std::to_string(c.sent));
    EXPECT_EQ(rc, c.want_rc);
    if (rc < 0) {
      EXPECT_EQ(e, EWOULDBLOCK);
    }
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
  }
}

// No limit: the read waits for as long as the peer takes. Without user
// data, or with the older text form, the wait is the default second.
TEST(SslSockio, UnlimitedAndDefaultWaits) {
  EnvCase env{};
  {
    Pair p = socket_pair();
    ZekUserData r = record(900, ZekTime{0, 0});
    std::thread peer([&] {
      std::this_thread::sleep_for(milliseconds(1300));
      dz::test::send_all(p.peer.get(), "hello");
    });
    char buf[5];
    EXPECT_EQ(dz::ssl::client_ssl_read(p.ours.get(), buf, 5, &r), 5);
    peer.join();
  }
  struct Case {
    const char *text;  // nullptr: no user data
    int want_errno;
  } cases[] = {{nullptr, EWOULDBLOCK}, {"901", EWOULDBLOCK}, {"900", EIO}};
  for (const Case &c : cases) {
    Pair p = socket_pair();
    char text[8] = {};
    if (c.text != nullptr) std::strcpy(text, c.text);
    char buf[4];
    auto t0 = Clock::now();
    int rc = dz::ssl::client_ssl_read(p.ours.get(), buf, 4, c.text != nullptr ? text : nullptr);
    int e = errno;
    long long took = ms_since(t0);
    SCOPED_TRACE(c.text != nullptr ? c.text : "no user data");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(e, c.want_errno);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
  }
}

TEST(SslSockio, SocketErrorsPassUp) {
  EnvCase env{};
  Pair p = socket_pair();
  p.peer.reset();
  ZekUserData r = record(901, ZekTime{1, 0});
  EXPECT_EQ(dz::ssl::client_ssl_write(p.ours.get(), "abc", 3, &r), -1);
  EXPECT_EQ(errno, EPIPE);  // and no SIGPIPE
  char buf[4];
  EXPECT_EQ(dz::ssl::client_ssl_read(-1, buf, 4, &r), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SslSockio, SocketOptionsCallback) {
  Pair p = socket_pair();
  int fd = p.ours.get();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ZekUserData r = record(900, ZekTime{1, 0});
  r.rem = ZekTime{0, 42};
  EXPECT_EQ(dz::ssl::client_setSocketOpts(fd, 901, &r), 0);
  EXPECT_EQ(r.state, 901);
  EXPECT_EQ(r.rem.usec, 42);  // not reset
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

  char text[8] = "900";
  EXPECT_EQ(dz::ssl::client_setSocketOpts(fd, 901, text), 0);
  EXPECT_STREQ(text, "901");
  EXPECT_EQ(dz::ssl::client_setSocketOpts(fd, 901, text), 0);
  EXPECT_EQ(dz::ssl::client_setSocketOpts(fd, 900, nullptr), 0);
  EXPECT_EQ(dz::ssl::client_setSocketOpts(fd, 123456789, text), -1);  // does not fit
  EXPECT_EQ(dz::ssl::client_setSocketOpts(fd, 902, &r), -1);
  EXPECT_EQ(dz::ssl::client_setSocketOpts(-1, 900, nullptr), EBADF);
  zek_io_table *t = dz::ssl::client_io_table();
  EXPECT_EQ(t->io_read, &dz::ssl::client_ssl_read);
  EXPECT_EQ(t->io_write, &dz::ssl::client_ssl_write);
  EXPECT_EQ(t->io_ioctl, &dz::ssl::client_setSocketOpts);
  EXPECT_EQ(t->io_unused1, nullptr);
}

// poll has no FD_SETSIZE limit.
TEST(SslSockio, DescriptorAbove1023) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1600) {
    lim.rlim_cur = std::min<rlim_t>(1600, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit below 1600";
  Pair p = socket_pair();
  ASSERT_EQ(dup2(p.ours.get(), 1500), 1500);
  UniqueFd high(1500);
  ZekUserData r = record(900, ZekTime{2, 0});
  std::thread peer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    dz::test::send_all(p.peer.get(), "0123456789");
  });
  char buf[10];
  EXPECT_EQ(dz::ssl::client_ssl_read(high.get(), buf, 10, &r), 10);
  peer.join();
  EXPECT_EQ(dz::ssl::client_ssl_write(high.get(), "ok", 2, &r), 2);
}

}  // namespace
