// Resolving and connecting: the host-list walk over real loopback sockets,
// connect time-outs, refused connections, the sockets' settings.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>

#include <chrono>
#include <string>

#include "connect_util.h"
#include "libldap/ldap_connect.h"
#include "libldap/ldap_clientosutils.h"
#include "libldap/ldap_init.h"
#include "raw_session.h"
#include "scripted_peer.h"

namespace step = dz::test::step;
using namespace std::chrono_literals;
using dz::connect_test::FullListener;
using dz::connect_test::open_fds;
using dz::test::ScriptedPeer;

namespace {

using Clock = std::chrono::steady_clock;

using Session = dz::test::RawSession;

// Drives the connect code from the host-list walk down to a single timed connect, against
// listeners on loopback. A typical test connects a session or a bare Sockbuf and then asks the
// kernel what came of it: the peer's address, the descriptor's flags or the number of open
// descriptors. dead() only formats a loopback address; the port its caller picks decides whether
// anything answers there. Tests whose premise the machine can't provide, such as an IPv6 loopback
// or a full accept queue, skip instead of failing.
std::string dead(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(OpenLdapConnection, WalksPastDeadAndUnusableEntries) {
  ScriptedPeer peer({step::never_answer()});
  // Three entries: a port with no listener, a 600-character name that is too long to use, and the
  // live peer after extra blanks. Success needs the walk to get past both kinds of bad entry.
  Session s(dead(dz::test::free_port()) + " " + std::string(600, 'x') + "   " + peer.host_port());
  ASSERT_NE(s.ld, nullptr);
  // Counted once the peer and the session exist, so only descriptors opened by the connect make a
  // difference.
  int before = open_fds();
  ASSERT_EQ(open_ldap_connection(s.ld, s.conn()), LDAP_SUCCESS);
  // The peer accepts on its own schedule. Without this wait its end might not be open yet and the
  // count below would come out one short.
  ASSERT_TRUE(peer.wait_for_connections(1, 5s));
  // Ours and the peer's end (it runs in this process): the failed attempt
  // left nothing open.
  EXPECT_EQ(open_fds(), before + 2);
  int sd = s.conn()->lconn_sb.sb_sd;
  EXPECT_TRUE(ldap_conn_is_connected(s.conn()));
  EXPECT_STREQ(s.conn()->lconn_peer_host, "127.0.0.1");
  EXPECT_TRUE(dz::connect_test::is_nonblocking(sd));
  EXPECT_TRUE(dz::connect_test::has_keepalive(sd));
  EXPECT_TRUE(dz::connect_test::is_cloexec(sd));
}

TEST(OpenLdapConnection, BracketedIpv6WithPort) {
  if (!dz::test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  ScriptedPeer::Options o;
  o.address = "::1";
  ScriptedPeer peer({step::never_answer()}, o);
  Session s(dead(dz::test::free_port()) + " " + peer.host_port());
  ASSERT_EQ(open_ldap_connection(s.ld, s.conn()), LDAP_SUCCESS);
  EXPECT_STREQ(s.conn()->lconn_peer_host, "::1");
}

// One list and the code its walk must end with. The what text becomes part of the test's name, so
// it may hold only letters, digits and underscores.
struct WalkFailure {
  const char *what;
  std::string list;
  int code;
};

class OpenLdapConnectionFails : public ::testing::TestWithParam<WalkFailure> {};

// The code is the last entry's failure.
TEST_P(OpenLdapConnectionFails, WithTheLastFailure) {
  Session s(GetParam().list);
  ASSERT_NE(s.ld, nullptr);
  int before = open_fds();
  EXPECT_EQ(open_ldap_connection(s.ld, s.conn()), GetParam().code);
  EXPECT_FALSE(ldap_conn_is_connected(s.conn()));
  EXPECT_EQ(s.conn()->lconn_sb.sb_sd, -1);
  EXPECT_EQ(open_fds(), before);
}

// The two mixed lists hold the same kinds of entry in opposite order. A walk that reported its
// first failure would swap their codes: dead_then_unusable would give LDAP_SERVER_DOWN in place of
// LDAP_CONNECT_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Lists, OpenLdapConnectionFails,
    ::testing::Values(WalkFailure{"dead", dead(dz::test::free_port()), LDAP_SERVER_DOWN},
                      WalkFailure{"dead_then_unusable", dead(dz::test::free_port()) + " " + std::string(700, 'z'),
                                  LDAP_CONNECT_ERROR},
                      WalkFailure{"unusable_then_dead", std::string(700, 'z') + " " + dead(dz::test::free_port()),
                                  LDAP_SERVER_DOWN},
                      WalkFailure{"unresolvable", "no-such-host.invalid", LDAP_SERVER_DOWN},
                      WalkFailure{"path", "/tmp/ldap.sock", LDAP_SERVER_DOWN}),
    [](const auto &p) { return std::string(p.param.what); });

TEST(HlxConnect, ConnectTimeoutAbandonsASilentServer) {
  FullListener full;
  // Not ready means that all 16 filler connects completed, so one more might be answered too and
  // the time-out would not be tested.
  if (!full.ready()) GTEST_SKIP() << "could not fill the listener's queue";
  struct timeval limit = {1, 0};
  Sockbuf sb{-1, nullptr, nullptr, 0, nullptr};
  int before = open_fds();
  auto start = Clock::now();
  // The port goes in network byte order. The limit is one second; the 20-second bound below leaves
  // room for a slow machine, yet is far shorter than the time Linux by default keeps retrying an
  // unanswered connect.
  EXPECT_EQ(open_connection(&sb, "127.0.0.1", htons(full.port()), &limit), LDAP_SERVER_DOWN);
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(sb.sb_sd, -1);
  EXPECT_EQ(open_fds(), before);
}

TEST(HlxConnect, SessionConnectTimeoutOptionIsUsed) {
  FullListener full;
  if (!full.ready()) GTEST_SKIP() << "could not fill the listener's queue";
  Session s(dead(full.port()));
  struct timeval limit = {1, 0};
  // No limit is passed to the open call below, so the short wait can only come from this session
  // option.
  ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_CONNECT_TIMEOUT, &limit), LDAP_SUCCESS);
  auto start = Clock::now();
  EXPECT_EQ(open_ldap_connection(s.ld, s.conn()), LDAP_SERVER_DOWN);
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(HlxConnect, RefusedAtOnceEvenWithATimeout) {
  int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(dz::test::free_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit is longer than the 10 seconds allowed below, so the test passes only if the refusal
  // itself ends the wait.
  struct timeval limit = {30, 0};
  auto start = Clock::now();
  EXPECT_EQ(hlx_connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a, &limit), -1);
  EXPECT_LT(Clock::now() - start, 10s);
  // The descriptor is still open after the failure: hlx_connect leaves closing it to its caller.
  EXPECT_FALSE(dz::connect_test::is_nonblocking(sd));  // blocking again afterwards
  close(sd);
}

TEST(HlxConnect, WithAndWithoutTimeoutConnects) {
  ScriptedPeer peer({step::never_answer()});
  // The same connect without and with a limit. Both must succeed and hand back a blocking socket,
  // though only the timed one has a wait to bound.
  for (bool limited : {false, true}) {
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval limit = {5, 0};
    EXPECT_EQ(hlx_connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a, limited ? &limit : nullptr), 0);
    EXPECT_FALSE(dz::connect_test::is_nonblocking(sd));
    close(sd);
  }
}

// "localhost" naming ::1 first and 127.0.0.1 later, with only the IPv4
// server up: the second address connects.
TEST(OpenConnection, NextAddressAfterARefusedOne) {
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  // Only the order of the addresses matters here; the service "1" just fills the argument.
  if (getaddrinfo("localhost", "1", &hints, &res) != 0) GTEST_SKIP() << "localhost does not resolve";
  bool v6_first = res->ai_family == AF_INET6;
  bool has_v4 = false;
  for (auto *ai = res; ai; ai = ai->ai_next) has_v4 |= ai->ai_family == AF_INET;
  freeaddrinfo(res);
  if (!v6_first || !has_v4 || !dz::test::ipv6_loopback_available())
    GTEST_SKIP() << "localhost is not ::1 then 127.0.0.1 here";
  ScriptedPeer peer({step::never_answer()});
  Sockbuf sb{-1, nullptr, nullptr, 0, nullptr};
  ASSERT_EQ(open_connection(&sb, "localhost", htons(peer.port()), nullptr), LDAP_SUCCESS);
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // The connected peer's family shows which of the two addresses won.
  getpeername(sb.sb_sd, reinterpret_cast<sockaddr *>(&ss), &len);
  EXPECT_EQ(ss.ss_family, AF_INET);
  close(sb.sb_sd);
}

// A timed connect gives a blocking socket, unless the caller (the host-list
// walk) asks to keep it non-blocking; without a time-out it stays blocking.
TEST(OpenConnection, TimedConnectLeavesTheModeAskedFor) {
  ScriptedPeer peer({step::never_answer()});
  struct timeval limit = {5, 0};
  struct Case {
    const struct timeval *timeout;
    bool leave_nonblocking;
    bool nonblocking;
  };
  // The last case asks for non-blocking but gives no time-out, and must still end up blocking: the
  // flag only matters for a timed connect.
  for (const Case &c : {Case{&limit, false, false}, Case{&limit, true, true}, Case{nullptr, true, false}}) {
    Sockbuf sb{-1, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(open_connection_why(&sb, "127.0.0.1", htons(peer.port()), c.timeout, nullptr, c.leave_nonblocking),
              LDAP_SUCCESS);
    EXPECT_EQ(dz::connect_test::is_nonblocking(sb.sb_sd), c.nonblocking) << c.leave_nonblocking;
    close(sb.sb_sd);
  }
}

// Literal addresses connect without the resolver, a form only getaddrinfo
// knows (inet_aton's short one) through it, and both reach the listener of
// their family and port.
TEST(OpenConnection, LiteralAndResolvedAddressForms) {
  struct Case {
    const char *host;
    const char *listen_on;
    sa_family_t family;
  };
  const bool v6 = dz::test::ipv6_loopback_available();
  // In the short form 127.1 the last number fills the remaining three bytes, which gives
  // 127.0.0.1. The long row of zeros is ::1 written out in full.
  for (const Case &c : {Case{"127.0.0.1", "127.0.0.1", AF_INET}, Case{"127.1", "127.0.0.1", AF_INET},
                        Case{"::1", "::1", AF_INET6}, Case{"0:0:0:0:0:0:0:1", "::1", AF_INET6}}) {
    if (c.family == AF_INET6 && !v6) continue;
    // Port 0 lets the system choose; listen_tcp stores the chosen port in this variable, which the
    // connect and the check below then use.
    uint16_t port = 0;
    dz::test::UniqueFd listener = dz::test::listen_tcp(c.listen_on, 0, port);
    // Nothing calls accept: the kernel completes the handshake for a queued connection, so the
    // connect still succeeds.
    ASSERT_EQ(listen(listener.get(), 1), 0);
    Sockbuf sb{-1, nullptr, nullptr, 0, nullptr};
    ASSERT_EQ(open_connection(&sb, c.host, htons(port), nullptr), LDAP_SUCCESS) << c.host;
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getpeername(sb.sb_sd, reinterpret_cast<sockaddr *>(&ss), &len), 0) << c.host;
    EXPECT_EQ(ss.ss_family, c.family) << c.host;
    uint16_t peer_port = ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                                 : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port;
    EXPECT_EQ(ntohs(peer_port), port) << c.host;
    close(sb.sb_sd);
  }
  // Nobody listening on a literal address is the same refusal as before.
  uint16_t closed = dz::test::free_port();
  Sockbuf sb{-1, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(open_connection(&sb, "127.0.0.1", htons(closed), nullptr), LDAP_SERVER_DOWN);
  EXPECT_EQ(sb.sb_sd, -1);
}

TEST(WexGetaddrinfo, Forms) {
  struct addrinfo *res = nullptr;
  // With a host the port is expected in network byte order. On a little-endian machine a plain
  // 1234 (0x04D2) would be read back as 53764 (0xD204).
  ASSERT_EQ(wex_getaddrinfo("127.0.0.1", htons(1234), &res), LDAP_SUCCESS);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_port), 1234);
  EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
  freeaddrinfo(res);

  ASSERT_EQ(wex_getaddrinfo(nullptr, 389, &res), LDAP_SUCCESS);  // wildcard, host byte order
  // The list may hold an IPv6 wildcard as well, in either order, so one matching IPv4 entry
  // anywhere is enough.
  bool wildcard_389 = false;
  for (auto *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto *in = reinterpret_cast<sockaddr_in *>(ai->ai_addr);
      wildcard_389 |= in->sin_addr.s_addr == htonl(INADDR_ANY) && ntohs(in->sin_port) == 389;
    }
  }
  EXPECT_TRUE(wildcard_389);
  freeaddrinfo(res);

  EXPECT_EQ(wex_getaddrinfo(std::string(512, 'a').c_str(), htons(389), &res), LDAP_SERVER_DOWN);
  // res still held the pointer freed above, so this shows that a failed lookup clears it and
  // leaves nothing to free twice.
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(wex_getaddrinfo("no-such-host.invalid", htons(389), &res), LDAP_SERVER_DOWN);
  EXPECT_EQ(wex_getaddrinfo("127.0.0.1", htons(389), nullptr), LDAP_PARAM_ERROR);
}

TEST(SocketSwitches, BlockingAndNonBlocking) {
  int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(set_socket_nb_sd(sd), 0);
  EXPECT_TRUE(dz::connect_test::is_nonblocking(sd));
  EXPECT_EQ(set_socket_blocking_sd(sd), 0);
  EXPECT_FALSE(dz::connect_test::is_nonblocking(sd));
  close(sd);
  // The error number is the return value itself, not -1 with errno set. The first call uses a
  // descriptor just closed, the second one that was never valid.
  EXPECT_EQ(set_socket_nb_sd(sd), EBADF);
  EXPECT_EQ(set_socket_blocking_sd(-1), EBADF);
}

// The pair around a timed connect: the flags from before come back, made
// blocking, whether or not the socket was non-blocking to begin with.
TEST(SocketSwitches, SavingPairRestoresTheOtherFlags) {
  for (int start : {0, O_NONBLOCK}) {
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // O_APPEND serves as a marker: the switches have no reason to touch it, so it would be lost if
    // they wrote fixed flags instead of the saved ones.
    ASSERT_EQ(fcntl(sd, F_SETFL, fcntl(sd, F_GETFL, 0) | O_APPEND | start), 0);
    int before = fcntl(sd, F_GETFL, 0);
    int saved = -1;
    EXPECT_EQ(set_socket_nb_sd_saving(sd, &saved), 0);
    EXPECT_EQ(saved, before);
    EXPECT_TRUE(dz::connect_test::is_nonblocking(sd));
    EXPECT_EQ(set_socket_blocking_sd_from(sd, saved), 0);
    // When the socket started non-blocking, the saved flags include O_NONBLOCK. Writing them back
    // unchanged would leave it set, so it has to be masked out.
    EXPECT_EQ(fcntl(sd, F_GETFL, 0), before & ~O_NONBLOCK);
    close(sd);
    EXPECT_EQ(set_socket_nb_sd_saving(sd, &saved), EBADF);
    EXPECT_EQ(set_socket_blocking_sd_from(-1, before), EBADF);
  }
}

}  // namespace
