// The scripted peer and the hand-built PDUs that fault tests rely on.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "test_net.h"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// Checks the PDU builders and parsers against bytes written out by hand, then uses them as the
// client side of ScriptedPeer, a server that plays a list of steps on each connection. The usual
// path is to connect, send a built request, read one reply with read_pdu() or the end of the
// stream with recv_end(), and then wait for the peer to finish before looking at what it recorded.
// The waits have time limits, so a silent peer fails a test instead of hanging it.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads one whole BER element from the peer; empty on timeout or EOF.
std::string read_pdu(int fd, std::chrono::milliseconds timeout = 3s) {
  std::string buf;
  pdu::Header h;
  // A tag and one length byte are the least a header can have. Longer headers are then fetched a
  // byte at a time, so that nothing of a following PDU is taken from the socket: 30 82 01 00 needs
  // two more bytes.
  if (!recv_exact(fd, 2, buf, timeout)) return {};
  while (pdu::parse_header(buf, 1 << 20, h) == pdu::Parse::need_more) {
    if (!recv_exact(fd, 1, buf, timeout)) return {};
  }
  if (pdu::parse_header(buf, 1 << 20, h) != pdu::Parse::ok) return {};
  // The total includes the header already in the buffer: for 30 0c it is 14, so 12 bytes remain to
  // be read.
  if (!recv_exact(fd, h.total() - buf.size(), buf, timeout)) return {};
  return buf;
}

// What recv() gives after the peer's last step: 0 for EOF, -1 with errno.
ssize_t recv_end(int fd, int& err) {
  char c;
  // Without this wait a peer that neither sends nor closes would block recv() for good; the
  // timeout is reported as an error code instead.
  if (!wait_readable(fd, 3s)) {
    err = ETIMEDOUT;
    return -1;
  }
  ssize_t n = recv(fd, &c, 1, 0);
  // Saved at once, before another call can change errno; it means something only when recv()
  // returned -1.
  err = errno;
  return n;
}

TEST(LdapPdu, IntegersAndLengthsAreMinimal) {
  struct Case {
    long value;
    std::string encoded;
  };
  // The values sit on both sides of each size change. 128 needs a leading zero byte because 80
  // alone reads as -128, and -129 is the first negative value that needs two bytes.
  const std::vector<Case> ints{
      {0, "02 01 00"},     {127, "02 01 7f"},      {128, "02 02 00 80"},     {256, "02 02 01 00"},
      {-1, "02 01 ff"},    {-128, "02 01 80"},     {-129, "02 02 ff 7f"},    {2147483647, "02 04 7f ff ff ff"},
  };
  for (const auto& c : ints) EXPECT_EQ(hex(pdu::integer(c.value)), c.encoded) << c.value;

  // Up to 127 the length is its own byte; above that, the first byte is 0x80 plus the number of
  // length bytes. 70000 is 0x011170, hence 83 01 11 70.
  const std::vector<std::pair<size_t, std::string>> lengths{
      {0, "00"}, {127, "7f"}, {128, "81 80"}, {255, "81 ff"}, {256, "82 01 00"}, {70000, "83 01 11 70"}};
  for (const auto& [n, encoded] : lengths) EXPECT_EQ(hex(pdu::length(n)), encoded) << n;
}

TEST(LdapPdu, MessagesReadBack) {
  // The outer length 0c is 3 bytes of message ID plus 9 of bind request; the inner 07 is 3 for the
  // version and 2 each for the empty name and password.
  EXPECT_EQ(hex(pdu::simple_bind_request(1, "", "")), "30 0c 02 01 01 60 07 02 01 03 04 00 80 00");
  // The message ID is 0 and 0x34 is the result code 52. The OID's 22 characters give the length
  // byte 16, and hex() turns them into the same form as the rest.
  EXPECT_EQ(hex(pdu::notice_of_disconnection(52, "")),
            "30 24 02 01 00 78 1f 0a 01 34 04 00 04 00 8a 16 " + hex("1.3.6.1.4.1.1466.20036"));

  int id = 0;
  uint8_t op = 0;
  // ID 300 does not fit in one byte, so this also covers reading a longer integer.
  ASSERT_TRUE(pdu::message_info(pdu::search_done(300, 32, "dc=example,dc=com", "no such"), id, op));
  EXPECT_EQ(id, 300);
  EXPECT_EQ(op, pdu::kSearchDone);
  EXPECT_EQ(pdu::result_code(pdu::search_done(300, 32)), 32);
  EXPECT_EQ(pdu::result_code(pdu::bind_response(2, 49, "bad")), 49);
  EXPECT_FALSE(pdu::message_info("\x30\x03\x04\x01x", id, op));  // no message ID

  struct Case {
    std::string bytes;
    pdu::Parse expect;
  };
  // Only the header is judged: 30 05 is ok although its five content bytes are absent, while a
  // length cut short asks for more. The last row announces far more than the limit of 1 << 20
  // bytes passed below.
  const std::vector<Case> headers{
      {"\x30", pdu::Parse::need_more},
      {"\x30\x82\x01", pdu::Parse::need_more},
      {"\x30\x05", pdu::Parse::ok},
      {"\x30\x80", pdu::Parse::bad},                  // indefinite length
      {"\x1f\x01", pdu::Parse::bad},                  // multi-byte tag
      {"\x30\x85\x01\x00\x00\x00\x00", pdu::Parse::bad},  // length of 5 bytes
      {"\x30\x84\x7f\xff\xff\xff", pdu::Parse::bad},  // over the limit
  };
  for (const auto& c : headers) {
    pdu::Header h;
    EXPECT_EQ(pdu::parse_header(c.bytes, 1 << 20, h), c.expect) << hex(c.bytes);
  }
}

TEST(ScriptedPeer, AnswersWithTheRequestsMessageId) {
  // A step does not look at the kind of request, so the second bind is answered with a search
  // result; what the reply takes from the request is its message ID.
  ScriptedPeer peer({step::read_pdu(), step::bind_response(49, "no"), step::read_pdu(), step::search_done(0)});
  UniqueFd fd = connect_tcp(peer.address(), peer.port(), 2s);
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(send_all(fd.get(), pdu::simple_bind_request(7, "cn=x", "pw")));
  std::string reply = read_pdu(fd.get());
  int id = 0;
  uint8_t op = 0;
  ASSERT_TRUE(pdu::message_info(reply, id, op)) << hex(reply);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(op, pdu::kBindResponse);
  EXPECT_EQ(pdu::result_code(reply), 49);

  // A request sent in two writes is still one PDU to the peer.
  std::string second = pdu::simple_bind_request(8, "cn=y", "pw");
  // The first write ends after the tag, the length and the first byte of the message ID, so the
  // peer knows the size but has to wait for the rest.
  ASSERT_TRUE(send_all(fd.get(), second.substr(0, 3)));
  ASSERT_TRUE(send_all(fd.get(), second.substr(3)));
  reply = read_pdu(fd.get());
  ASSERT_TRUE(pdu::message_info(reply, id, op));
  EXPECT_EQ(id, 8);
  EXPECT_EQ(op, pdu::kSearchDone);

  // The peer records from its own thread, so its lists are read only once the connection is
  // finished.
  ASSERT_TRUE(peer.wait_done(1, 5s));
  EXPECT_TRUE(peer.errors().empty());
  auto got = peer.pdus(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].op_tag, pdu::kBindRequest);
  EXPECT_EQ(got[1].bytes, second);
  EXPECT_EQ(peer.received(0), pdu::simple_bind_request(7, "cn=x", "pw") + second);
}

TEST(ScriptedPeer, SendsInPiecesAndUnsolicitedNotices) {
  std::string entry = pdu::search_entry(3, "cn=a,dc=example,dc=com", {{"cn", {"a", "b"}}, {"sn", {"x"}}});
  // One byte every 2 ms makes read_pdu() put both header and contents together from many short
  // reads.
  ScriptedPeer peer({step::send_pieces(entry, 1, 2ms), step::notice_of_disconnection(52, "bye")});
  UniqueFd fd = connect_tcp(peer.address(), peer.port(), 2s);
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(read_pdu(fd.get()), entry);
  std::string notice = read_pdu(fd.get());
  int id = -1;
  uint8_t op = 0;
  ASSERT_TRUE(pdu::message_info(notice, id, op));
  // The variable starts at -1, so a 0 here was really read from the notice and is not a leftover.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(op, pdu::kExtendedResponse);
  EXPECT_EQ(pdu::result_code(notice), 52);
  EXPECT_NE(notice.find(pdu::kNoticeOfDisconnectionOid), std::string::npos);
  int err = 0;
  EXPECT_EQ(recv_end(fd.get(), err), 0);  // closed after the last step
}

TEST(ScriptedPeer, EndsConnectionsAsScripted) {
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
    ssize_t recv_result;
    int err;  // when recv_result is -1
  };
  std::vector<Case> cases;
  cases.push_back({"accept and close", {step::close()}, 0, 0});
  cases.push_back({"wait then close", {step::wait(50ms), step::close()}, 0, 0});
  // Reading the client's byte first delays the reset until connect and send have succeeded; an
  // earlier reset could make those fail instead of recv().
  cases.push_back({"reset", {step::read_bytes(1), step::reset()}, -1, ECONNRESET});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    UniqueFd fd = connect_tcp(peer.address(), peer.port(), 2s);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_all(fd.get(), "x"));
    int err = 0;
    EXPECT_EQ(recv_end(fd.get(), err), c.recv_result);
    if (c.recv_result < 0) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_TRUE(peer.wait_done(1, 5s));
    EXPECT_TRUE(peer.errors().empty());
  }
}

TEST(ScriptedPeer, NeverAnswerHoldsAndRecords) {
  ScriptedPeer peer({step::never_answer()});
  UniqueFd fd = connect_tcp(peer.address(), peer.port(), 2s);
  ASSERT_TRUE(fd.valid());
  std::string bind = pdu::simple_bind_request(1, "", "");
  ASSERT_TRUE(send_all(fd.get(), bind));
  EXPECT_FALSE(wait_readable(fd.get(), 200ms));
  // The bytes are recorded by another thread with nothing to signal it, so this polls for up to
  // 100 × 10 ms, about a second.
  for (int i = 0; i < 100 && peer.received(0) != bind; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer.received(0), bind);
  fd.reset();  // the client gives up; the step ends with it
  EXPECT_TRUE(peer.wait_done(1, 5s));
  EXPECT_TRUE(peer.errors().empty());
}

TEST(ScriptedPeer, StopEndsHeldConnections) {
  // Held by pointer so that the peer can be destroyed in the middle of the test while the client's
  // socket stays open.
  auto peer = std::make_unique<ScriptedPeer>(ScriptedPeer::Script{step::never_answer()});
  UniqueFd fd = connect_tcp(peer->address(), peer->port(), 2s);
  ASSERT_TRUE(fd.valid());
  // A connect can succeed before the peer has accepted it. Without this wait the peer might be
  // destroyed with no held connection to end.
  ASSERT_TRUE(peer->wait_for_connections(1, 2s));
  peer.reset();  // joins its threads; must not wait for the hold limit
  int err = 0;
  EXPECT_EQ(recv_end(fd.get(), err), 0);
}

TEST(ScriptedPeer, ReportsStepsThatFail) {
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
    std::string client_sends;
    std::string error_part;
  };
  // Each script has a single step that fails in its own way: 3 of 10 bytes arrive, the length byte
  // is the refused 80, the client stays connected past 100 ms, or the reply function throws.
  const std::vector<Case> cases{
      {"short read", {step::read_bytes(10, 100ms)}, "abc", "timed out"},
      {"indefinite length", {step::read_pdu(1s)}, "\x30\x80\x02\x01\x01", "malformed"},
      {"no close", {step::expect_close(100ms)}, "", "waiting for the client to close"},
      {"throwing reply", {step::reply([](const PeerContext&) -> std::string { throw std::runtime_error("boom"); })},
       "", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    UniqueFd fd = connect_tcp(peer.address(), peer.port(), 2s);
    ASSERT_TRUE(fd.valid());
    if (!c.client_sends.empty()) {
      ASSERT_TRUE(send_all(fd.get(), c.client_sends));
    }
    ASSERT_TRUE(peer.wait_done(1, 5s));
    auto errors = peer.errors();
    // A failed step still finishes the connection, and it leaves exactly one message, which names
    // the connection and the step counted from 0.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("connection 0 step 0"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.error_part), std::string::npos) << errors[0];
  }
}

TEST(ScriptedPeer, ScriptPerConnectionAndConcurrentClients) {
  ScriptedPeer peer([](size_t conn) {
    if (conn == 0) return ScriptedPeer::Script{step::close()};
    return ScriptedPeer::Script{step::read_pdu(), step::bind_response(static_cast<int>(conn))};
  });
  UniqueFd first = connect_tcp(peer.address(), peer.port(), 2s);
  ASSERT_TRUE(first.valid());
  // Makes sure the first client has index 0, whose script just closes; otherwise one of the
  // threads below could get it and receive no reply.
  ASSERT_TRUE(peer.wait_for_connections(1, 2s));
  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  // Each thread writes only its own element, so no lock is needed. A client that could not connect
  // or send leaves -1, which sorts to the front and fails the comparison with 1.
  std::vector<int> codes(kClients, -1);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      UniqueFd fd = connect_tcp(peer.address(), peer.port(), 2s);
      if (fd.valid() && send_all(fd.get(), pdu::simple_bind_request(i + 1, "", ""))) {
        codes[i] = pdu::result_code(read_pdu(fd.get()));
      }
    });
  }
  for (auto& t : clients) t.join();
  int err = 0;
  EXPECT_EQ(recv_end(first.get(), err), 0);
  ASSERT_TRUE(peer.wait_done(kClients + 1, 5s));
  EXPECT_EQ(peer.connections(), static_cast<size_t>(kClients + 1));
  // Each later connection answered with its own index, 1..kClients, in some order.
  std::sort(codes.begin(), codes.end());
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(codes[i], i + 1);
  EXPECT_TRUE(peer.errors().empty());
}

TEST(ScriptedPeer, ListensOnIPv6Loopback) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this host";
  ScriptedPeer::Options o;
  o.address = "::1";
  ScriptedPeer peer({step::read_pdu(), step::bind_response(0)}, o);
  // An IPv6 address needs brackets in a URI, to keep its colons apart from the one before the
  // port.
  EXPECT_EQ(peer.uri(), "ldap://[::1]:" + std::to_string(peer.port()));
  UniqueFd fd = connect_tcp("::1", peer.port(), 2s);
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(send_all(fd.get(), pdu::simple_bind_request(5, "", "")));
  EXPECT_EQ(pdu::result_code(read_pdu(fd.get())), 0);
}

}  // namespace
}  // namespace dz::test
