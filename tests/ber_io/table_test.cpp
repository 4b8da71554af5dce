// The stream I/O moves every byte through the socket buffer's I/O table:
// a table of the test's own sees each read, write and pending probe.
#include <cstring>
#include <string>

#include "io_fixture.h"

using dz::ber_io_test::ReadElement;
using dz::ber_io_test::SocketPair;

namespace {

struct Recorder {
  std::string incoming;
  std::string outgoing;
  int pending_probes = 0;
  int closes = 0;
};
Recorder g_rec;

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

void rec_close(Sockbuf *sb) {
  g_rec.closes++;
  fber_sockbuf_set_io(sb, nullptr);
}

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
  EXPECT_EQ(fber_select(&sb_, &zero), 1);
  EXPECT_EQ(g_rec.pending_probes, 1);
  ReadElement in;
  ASSERT_EQ(fber_get_next_nb(&sb_, in.ber, &in.counter), 0x30);
  EXPECT_EQ(in.contents(), std::string("\x02\x01\x05", 3));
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
  EXPECT_EQ(fber_sockbuf_set_io(&pair.sb, &kRecorder), -1);
  EXPECT_EQ(fber_sockbuf_get_io(&pair.sb), &fber_sockbuf_io_plain);
  ReadElement second;
  ASSERT_EQ(fber_get_next_nb(&pair.sb, second.ber, &second.counter), 0x30);
  EXPECT_EQ(fber_sockbuf_set_io(&pair.sb, &kRecorder), 0);
  EXPECT_EQ(fber_sockbuf_set_io(&pair.sb, nullptr), 0);
}

}  // namespace
