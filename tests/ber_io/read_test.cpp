// Reading whole PDUs from a non-blocking socket, resumed across calls.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "io_fixture.h"
#include "ldap_pdu.h"

namespace pdu = dz::test::pdu;
using dz::ber_io_test::ReadElement;
using dz::ber_io_test::SocketPair;

namespace {

// A small, valid message that several tests cut at different points to stop the reader in its tag,
// length or contents.
std::string bind_response_pdu() { return pdu::bind_response(7, 0, "fine"); }

// The contents of a whole PDU (after its tag and length octets).
std::string contents_of(const std::string &whole) {
  pdu::Header h;
  EXPECT_EQ(pdu::parse_header(whole, 1 << 30, h), pdu::Parse::ok);
  return whole.substr(h.header_length);
}

// Element and counter together hold the state of an unfinished read, so the same pair must be
// passed to each call until the tag is returned. Feeding single bytes makes the reader stop and
// resume at each possible position.
TEST(FberGetNextNb, OneBytePerCallCompletesOnTheLastByte) {
  SocketPair io;
  ReadElement in;
  std::string whole = bind_response_pdu();
  for (size_t i = 0; i + 1 < whole.size(); i++) {
    io.send(whole.substr(i, 1));
    ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK) << "byte " << i;
  }
  io.send(whole.substr(whole.size() - 1));
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), 0x30);
  // A finished read leaves the counter at zero, while the element holds the contents without tag
  // and length octets.
  EXPECT_EQ(in.counter, 0u);
  EXPECT_EQ(in.contents(), contents_of(whole));
  EXPECT_EQ(in.ber->ber_len, contents_of(whole).size());
  // The buffer must have room for one byte beyond the contents, which holds a terminating zero
  // that ber_len does not count.
  EXPECT_EQ(*in.ber->ber_end, '\0');
}

// LBER_DEFAULT in ber_tag means that no tag has been read yet. A would-block before the first byte
// must leave it so, or the next call would resume in the wrong place.
TEST(FberGetNextNb, NothingYetIsWouldBlock) {
  SocketPair io;
  ReadElement in;
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK);
  EXPECT_EQ(in.counter, 0u);
  EXPECT_EQ(in.ber->ber_tag, LBER_DEFAULT);
}

TEST(FberGetNextNb, LongFormLengthOctetsArrivingInTwoPiecesAreKept) {
  SocketPair io;
  ReadElement in;
  std::string body(256, 'q');
  // 0x84 announces four length octets and only two are here, so the counter reports the two still
  // missing and the element remembers the two it has.
  io.send(std::string("\x30\x84\x00\x00", 4));
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK);
  EXPECT_EQ(in.counter, 2u);
  EXPECT_EQ(in.ber->ber_lenbytes_count, 2u);
  // The octets now read 00 00 01 00, a length of 256. From here the counter means missing content
  // bytes and no longer missing length octets.
  io.send(std::string("\x01\x00", 2));
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK);
  EXPECT_EQ(in.counter, 256u);
  io.send(body);
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), 0x30);
  EXPECT_EQ(in.contents(), body);
}

TEST(FberGetNextNb, TwoMissingContentBytesAreReadAsContents) {
  SocketPair io;
  ReadElement in;
  std::string whole = bind_response_pdu();
  io.send(whole.substr(0, whole.size() - 2));
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK);
  // The same count arises when two length octets are missing, as in the test above. Reading the
  // rest as a length here would corrupt the PDU.
  ASSERT_EQ(in.counter, 2u);  // the ambiguous count: a buffer exists, so contents
  io.send(whole.substr(whole.size() - 2));
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), 0x30);
  EXPECT_EQ(in.contents(), contents_of(whole));
}

TEST(FberGetNextNb, TagAloneIsKeptUntilTheLengthArrives) {
  SocketPair io;
  ReadElement in;
  std::string whole = bind_response_pdu();
  io.send(whole.substr(0, 1));
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK);
  // The tag has left the socket and exists only in the element. If the next call read a tag again,
  // it would take the length octet for one.
  EXPECT_EQ(in.ber->ber_tag, 0x30u);
  io.send(whole.substr(1));
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), 0x30);
  EXPECT_EQ(in.contents(), contents_of(whole));
}

// The bytes are built with an explicit size because several headers contain zero octets, at which
// a plain C string would end.
struct RefusedHeader {
  const char *what;
  std::string bytes;
};

class FberRefusedHeader : public ::testing::TestWithParam<RefusedHeader> {};

// None of these gets a buffer: the element keeps no contents at all. The
// read fails as a broken stream does.
TEST_P(FberRefusedHeader, FailsTheRead) {
  SocketPair io;
  ReadElement in;
  io.send(GetParam().bytes);
  // The peer is still open, so the error comes from the header itself and not from the end of the
  // stream.
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), -1);
  EXPECT_EQ(in.ber->ber_heap, nullptr);
}

// The same when the header waits in the read-ahead buffer behind a PDU.
TEST_P(FberRefusedHeader, FailsTheReadFromTheBuffer) {
  SocketPair io;
  io.send(bind_response_pdu() + GetParam().bytes);
  {
    ReadElement first;
    ASSERT_EQ(fber_get_next_nb(&io.sb, first.ber, &first.counter), 0x30);
  }
  // Proves that the bad header really waits in the read-ahead buffer. Without this the test could
  // pass by reading it from the socket, as the one above does.
  ASSERT_GT(fber_sockbuf_buffered(&io.sb), 0u);
  ReadElement in;
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), -1);
  EXPECT_EQ(in.ber->ber_heap, nullptr);
}

// The limit is 0x08000000, so 0x08000001 is the smallest length refused for its size. The
// five-octet form is refused although its value is only 16, 0x80 announces no length at all, and
// 0x3F has its low five bits set, which means that the tag goes on in further octets. The last two
// are complete small elements whose tag is not 0x30.
INSTANTIATE_TEST_SUITE_P(
    Headers, FberRefusedHeader,
    ::testing::Values(RefusedHeader{"empty", std::string("\x30\x00", 2)},
                      RefusedHeader{"five length octets", std::string("\x30\x85\x00\x00\x00\x00\x10", 7)},
                      RefusedHeader{"indefinite length", std::string("\x30\x80\x02\x01\x01", 5)},
                      RefusedHeader{"0x7FFFFFFF", std::string("\x30\x84\x7F\xFF\xFF\xFF", 6)},
                      RefusedHeader{"0x7FFFFFFE", std::string("\x30\x84\x7F\xFF\xFF\xFE", 6)},
                      RefusedHeader{"one above the limit", std::string("\x30\x84\x08\x00\x00\x01", 6)},
                      RefusedHeader{"multi-octet tag", std::string("\x3F\x81\x01\x05", 4)},
                      RefusedHeader{"octet string", std::string("\x04\x01\x41", 3)},
                      RefusedHeader{"tag eleven", std::string("\x0B\x01\x00", 3)}),
    [](const auto &p) {
      std::string name;
      for (char c : std::string(p.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(FberGetNextNb, LengthAtTheLimitIsAccepted) {
  SocketPair io;
  ReadElement in;
  // States a length of exactly 0x08000000. No content has followed, so the counter must equal the
  // whole limit; together with the refused 0x08000001 this pins the boundary.
  io.send(std::string("\x30\x84\x08\x00\x00\x00", 6));
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK);
  EXPECT_EQ(in.counter, FBER_MAX_PDU_LEN);
}

TEST(FberGetNextNb, PeerClosingInTheContentsFails) {
  SocketPair io;
  ReadElement in;
  std::string whole = bind_response_pdu();
  // Three content bytes are held back, so the close comes when the length is known and the
  // contents are incomplete. The end of the stream must then be an error, since would-block would
  // leave the caller waiting for bytes that cannot come.
  io.send(whole.substr(0, whole.size() - 3));
  ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), FBER_WOULDBLOCK);
  io.close_peer();
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), -1);
}

// A close between PDUs gives the same -1 as one in the middle, so the return value alone does not
// tell a caller which it was.
TEST(FberGetNextNb, PeerClosingBeforeAnythingFails) {
  SocketPair io;
  ReadElement in;
  io.close_peer();
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), -1);
}

// One argument at a time is null while the other two are valid, so each check is exercised by
// itself.
TEST(FberGetNextNb, NullArgumentsFail) {
  SocketPair io;
  ReadElement in;
  EXPECT_EQ(fber_get_next_nb(nullptr, in.ber, &in.counter), -1);
  EXPECT_EQ(fber_get_next_nb(&io.sb, nullptr, &in.counter), -1);
  EXPECT_EQ(fber_get_next_nb(&io.sb, in.ber, nullptr), -1);
}

// Several small responses in one segment cost one recv: the rest waits in
// the read-ahead buffer, and the readable test counts it.
TEST(FberReadAhead, LaterPdusComeFromTheBuffer) {
  SocketPair io;
  std::vector<std::string> pdus;
  std::string all;
  for (int i = 1; i <= 5; i++) {
    pdus.push_back(pdu::search_entry(i, "uid=u" + std::to_string(i) + ",dc=x", {{"cn", {"n"}}}));
    all += pdus.back();
  }
  io.send(all);
  for (size_t i = 0; i < pdus.size(); i++) {
    ReadElement in;
    ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), 0x30) << i;
    EXPECT_EQ(in.contents(), contents_of(pdus[i]));
    if (i == 0) {
      char probe;
      // MSG_PEEK leaves a byte in place if one is there, so a failure here does not also disturb
      // the reads that follow.
      EXPECT_EQ(recv(io.sb.sb_sd, &probe, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "socket should be drained";
      EXPECT_EQ(fber_sockbuf_buffered(&io.sb), all.size() - pdus[0].size());
    }
    // The socket is already empty, so a plain select would report nothing. The result 1 with a
    // zero timeout has to come from the buffered bytes; after the last PDU there are none, hence
    // the condition.
    if (i + 1 < pdus.size()) {
      struct timeval zero = {0, 0};
      EXPECT_EQ(fber_select(&io.sb, &zero), 1);
    }
  }
  EXPECT_EQ(fber_sockbuf_buffered(&io.sb), 0u);
}

// Every length form, taken whole from the buffer; the last PDU is cut
// short and completes when the rest arrives.
TEST(FberReadAhead, BufferedPdusOfEveryLengthFormAndACutOne) {
  // Each PDU carries a different integer, 5 to 9, so a skipped or repeated one shows in the
  // contents.
  SocketPair io;
  const std::vector<std::string> pdus = {
      std::string("\x30\x03\x02\x01\x05", 5),
      std::string("\x30\x81\x03\x02\x01\x06", 6),
      std::string("\x30\x82\x00\x03\x02\x01\x07", 7),
      std::string("\x30\x84\x00\x00\x00\x03\x02\x01\x08", 9),
      std::string("\x30\x84\x00\x00\x00\x03\x02\x01\x09", 9),
  };
  std::string all;
  for (const auto &p : pdus) all += p;
  // Of 36 bytes 34 are sent. The last PDU then has its full header and one of its three content
  // bytes, which is why the counter reads 2 below.
  io.send(all.substr(0, all.size() - 2));
  for (size_t i = 0; i + 1 < pdus.size(); i++) {
    ReadElement in;
    ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), 0x30) << i;
    EXPECT_EQ(in.contents(), contents_of(pdus[i])) << i;
    EXPECT_EQ(in.counter, 0u);
  }
  ReadElement last;
  EXPECT_EQ(fber_get_next_nb(&io.sb, last.ber, &last.counter), FBER_WOULDBLOCK);
  EXPECT_EQ(last.counter, 2u);
  io.send(all.substr(all.size() - 2));
  ASSERT_EQ(fber_get_next_nb(&io.sb, last.ber, &last.counter), 0x30);
  EXPECT_EQ(last.contents(), contents_of(pdus.back()));
  EXPECT_EQ(fber_sockbuf_buffered(&io.sb), 0u);
}

// Closed connections leave their read-ahead buffers for later ones: a
// buffer released with bytes still in it starts empty on its next socket,
// and more connections closing at once than are kept all come out whole.
TEST(FberReadAhead, ReusedBufferStartsEmpty) {
  const std::string first = pdu::search_entry(1, "uid=left,dc=x", {{"cn", {"left behind"}}});
  const std::string second = pdu::search_entry(2, "uid=next,dc=x", {{"cn", {"n"}}});
  // Later rounds begin after earlier ones have released their buffers, so reuse is tried
  // repeatedly.
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<SocketPair>> open;
    // The six connections stay open together, so each needs a buffer of its own before any is
    // released. They are held by pointer because a SocketPair can be neither copied nor moved.
    for (int i = 0; i < 6; i++) {
      auto io = std::make_unique<SocketPair>();
      io->send(bind_response_pdu() + first);
      ReadElement in;
      ASSERT_EQ(fber_get_next_nb(&io->sb, in.ber, &in.counter), 0x30);
      ASSERT_EQ(fber_sockbuf_buffered(&io->sb), first.size());
      open.push_back(std::move(io));
    }
    open.clear();  // each released with a PDU unread
    SocketPair io;
    EXPECT_EQ(fber_sockbuf_buffered(&io.sb), 0u);
    io.send(second);
    ReadElement in;
    ASSERT_EQ(fber_get_next_nb(&io.sb, in.ber, &in.counter), 0x30) << round;
    // If bytes from a closed connection had survived in the buffer, this read would deliver the
    // entry "uid=left" in place of the new one.
    EXPECT_EQ(in.contents(), contents_of(second)) << round;
    EXPECT_EQ(fber_sockbuf_buffered(&io.sb), 0u);
  }
}

TEST(FberReadAhead, LargePduArrivesWhole) {
  SocketPair io;
  std::string value(100000, '\0');
  // Since 7 and 256 share no factor, the pattern passes through all 256 byte values before it
  // repeats, and a lost or shifted piece shows in the comparison.
  for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<char>(i * 7);
  std::string whole = pdu::search_entry(3, "uid=big", {{"jpegPhoto", {value}}});
  // The PDU may exceed what the socket holds, so a blocking send on the reading thread could wait
  // forever for a reader. A second thread lets both ends proceed.
  std::thread writer([&] {
    size_t off = 0;
    while (off < whole.size()) {
      ssize_t n = ::send(io.peer, whole.data() + off, std::min<size_t>(4000, whole.size() - off), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  ReadElement in;
  int rc = FBER_WOULDBLOCK;
  for (int round = 0; round < 10000 && rc == FBER_WOULDBLOCK; round++) {
    rc = fber_get_next_nb(&io.sb, in.ber, &in.counter);
    if (rc == FBER_WOULDBLOCK) {
      struct timeval second = {1, 0};
      ASSERT_GT(fber_select(&io.sb, &second), 0);
    }
  }
  // Joined before the asserts that follow, because a std::thread destroyed while still joinable
  // ends the process.
  writer.join();
  ASSERT_EQ(rc, 0x30);
  EXPECT_EQ(in.contents(), contents_of(whole));
}

// The socket is open and healthy, so -1 is the answer to the zero count itself: it counts as an
// error, not as a read that is already complete.
TEST(FberReadDirect, ZeroCountIsRefused) {
  SocketPair io;
  char c;
  ber_len_t missing = 99;
  EXPECT_EQ(FBerReadDirect_nb(&io.sb, &c, 0, &missing), -1);
}

TEST(FberReadDirect, MissingCountOnWouldBlock) {
  SocketPair io;
  io.send("abc");
  char buf[10];
  ber_len_t missing = 0;
  // Three of ten bytes arrive, so seven are reported missing. The three are already stored at the
  // start of the buffer, and a caller has to continue behind them, not start over.
  EXPECT_EQ(FBerReadDirect_nb(&io.sb, buf, 10, &missing), FBER_WOULDBLOCK);
  EXPECT_EQ(missing, 7u);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(FberSelect, TimesOutAndReportsReadable) {
  SocketPair io;
  // The wait is 20 milliseconds, long enough to be a real timeout without slowing the suite.
  struct timeval short_wait = {0, 20000};
  EXPECT_EQ(fber_select(&io.sb, &short_wait), 0);
  io.send("x");
  EXPECT_EQ(fber_select(&io.sb, &short_wait), 1);
  // A socket buffer without a descriptor must give a negative result, distinct from the 0 of a
  // timeout.
  Sockbuf none{-1, nullptr, nullptr, 0, nullptr};
  EXPECT_LT(fber_select(&none, &short_wait), 0);
}

}  // namespace
