// The stream I/O moves every byte through the socket buffer's I/O table:
// a table of the test's own sees each read, write and pending probe.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "io_fixture.h"

using dz::ber_io_test::ReadElement;
using dz::ber_io_test::SocketPair;

namespace {

// Checks that a socket buffer's reads, writes, readiness probes and closing go through whichever
// function table is installed, and separately tests the deadline arithmetic. The functions in
// kRecorder work on g_rec: reads take from incoming, writes add to outgoing, and probes and closes
// are counted. The IoTable fixture resets g_rec and installs the table before each of its tests.
// IoTableSwitch starts from a real socket pair, and the Deadline tests use no socket at all.
struct Recorder {
  std::string incoming;
  std::string outgoing;
  int pending_probes = 0;
  int closes = 0;
};
Recorder g_rec;

// The count goes out through got in both cases; a count of 0 is reported as would-block, not as
// the end of the stream.
FBerStep rec_read(Sockbuf *, char *dst, size_t n, size_t *got) {
  *got = std::min(n, g_rec.incoming.size());
  if (*got == 0) return FBER_STEP_WOULD_BLOCK;
  std::memcpy(dst, g_rec.incoming.data(), *got);
  g_rec.incoming.erase(0, *got);
  return FBER_STEP_MORE;
}

long rec_write(Sockbuf *, const char *bytes, long count) {
  g_rec.outgoing.append(bytes, static_cast<size_t>(count));
  return count;
}

size_t rec_pending(Sockbuf *) {
  g_rec.pending_probes++;
  return g_rec.incoming.size();
}

// The table's own close has to put the plain table back. That is why a second close of the same
// socket buffer no longer reaches this counter.
void rec_close(Sockbuf *sb) {
  g_rec.closes++;
  fber_sockbuf_set_io(sb, nullptr);
}

// Lives at namespace scope, so its address stays valid for every socket buffer it is installed in.
const FBerSockbufIO kRecorder = {rec_read, rec_write, rec_pending, rec_close, 1};

class IoTable : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = Recorder{};
    ASSERT_EQ(fber_sockbuf_set_io(&sb_, &kRecorder), 0);
  }
  void TearDown() override { fber_sockbuf_release(&sb_); }
  Sockbuf sb_{-1, nullptr, nullptr, 0, nullptr};  // no descriptor: the plain path would fail
};

TEST_F(IoTable, ReadsWritesAndReadinessGoThroughTheTable) {
  g_rec.incoming = std::string("\x30\x03\x02\x01\x05", 5);
  struct timeval zero = {0, 0};
  // The zero time-out makes this a pure poll. One probe finds five bytes and leaves them in place
  // for the read below.
  EXPECT_EQ(fber_select(&sb_, &zero), 1);
  EXPECT_EQ(g_rec.pending_probes, 1);
  ReadElement in;
  ASSERT_EQ(fber_get_next_nb(&sb_, in.ber, &in.counter), 0x30);
  EXPECT_EQ(in.contents(), std::string("\x02\x01\x05", 3));
  // A new element, so would-block here means that no byte was left over from the first one.
  ReadElement dry;
  EXPECT_EQ(fber_get_next_nb(&sb_, dry.ber, &dry.counter), FBER_WOULDBLOCK);
  EXPECT_EQ(BerWrite(&sb_, "abc", 3), 3);
  EXPECT_EQ(g_rec.outgoing, "abc");
}

TEST_F(IoTable, ClosingTheLayerFallsBackToPlain) {
  EXPECT_TRUE(fber_sockbuf_is_secure(&sb_));
  fber_sockbuf_close_layer(&sb_);
  EXPECT_EQ(g_rec.closes, 1);
  EXPECT_EQ(fber_sockbuf_get_io(&sb_), &fber_sockbuf_io_plain);
  fber_sockbuf_close_layer(&sb_);  // the plain table's close does nothing
  EXPECT_EQ(g_rec.closes, 1);
}

TEST(IoTableSwitch, RefusedWhileTheReadAheadHoldsBytes) {
  SocketPair pair;
  EXPECT_FALSE(fber_sockbuf_is_secure(&pair.sb));
  pair.send(std::string("\x30\x03\x02\x01\x01\x30\x03\x02\x01\x02", 10));
  ReadElement first;
  ASSERT_EQ(fber_get_next_nb(&pair.sb, first.ber, &first.counter), 0x30);
  // A refused switch changes nothing: the plain table is still in use and can deliver the second
  // element.
  EXPECT_EQ(fber_sockbuf_set_io(&pair.sb, &kRecorder), -1);
  EXPECT_EQ(fber_sockbuf_get_io(&pair.sb), &fber_sockbuf_io_plain);
  ReadElement second;
  ASSERT_EQ(fber_get_next_nb(&pair.sb, second.ber, &second.counter), 0x30);
  // Accepted now that the second element has been consumed and no read-ahead is left.
  EXPECT_EQ(fber_sockbuf_set_io(&pair.sb, &kRecorder), 0);
  EXPECT_EQ(fber_sockbuf_set_io(&pair.sb, nullptr), 0);
}

}  // namespace

// The time-out every wait wears down.
#include "liblber/fber_time.h"

namespace {

TEST(Deadline, TimeOutsAreNormalisedBeforeUse) {
  struct Case {
    struct timeval in, out;
  } cases[] = {
      {{-5, -7}, {0, 0}},
      {{1, 2500000}, {3, 500000}},
      {{0, 999999}, {0, 999999}},
      {{2000000000, 0}, {1000000000, 0}},
      {{999999999, 5000000}, {1000000000, 0}},
  };
  // Negative parts count as 0, excess microseconds carry into the seconds, and the result is
  // capped at 1000000000 seconds. So {1, 2500000} becomes 3 s and 500000 us, while {999999999,
  // 5000000} carries to 1000000004 s and is cut to the cap with 0 us.
  for (const Case &c : cases) {
    struct timeval got = dz::ber::normalised_timeout(c.in);
    EXPECT_EQ(got.tv_sec, c.out.tv_sec) << c.in.tv_sec << "." << c.in.tv_usec;
    EXPECT_EQ(got.tv_usec, c.out.tv_usec) << c.in.tv_sec << "." << c.in.tv_usec;
  }
}

TEST(Deadline, WithAndWithoutALimit) {
  dz::ber::Deadline none(nullptr);
  struct timeval rest;
  EXPECT_FALSE(none.limited());
  EXPECT_FALSE(none.expired());
  // A null pointer is what select() takes for an unlimited wait, so the result can be passed on as
  // it is.
  EXPECT_EQ(none.remaining(&rest), nullptr);
  struct timeval hour = {3600, 0};
  dz::ber::Deadline later(&hour);
  ASSERT_EQ(later.remaining(&rest), &rest);
  EXPECT_FALSE(later.expired());
  // A range, because some time passes between making the deadline and asking; ten seconds allow
  // for a slow machine.
  EXPECT_LE(rest.tv_sec, 3600);
  EXPECT_GE(rest.tv_sec, 3590);
  struct timeval past = {-1, 0};  // counts as 0: gone at once, nothing negative left
  dz::ber::Deadline gone(&past);
  // Moves the clock clearly past the deadline, so the check does not depend on how an exact tie is
  // treated.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(gone.expired());
  gone.remaining(&rest);
  EXPECT_EQ(rest.tv_sec, 0);
  EXPECT_EQ(rest.tv_usec, 0);
}

}  // namespace
