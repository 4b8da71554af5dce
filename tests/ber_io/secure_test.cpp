// The secure I/O table goes through the toolkit's entry points. The toolkit
// itself comes with a later part of the system, so these tests stand in a
// table of their own that answers from memory.
#include <cstring>
#include <string>

#include "io_fixture.h"
#include "libldap/ldap_ssl_io.h"

using dz::ber_io_test::ReadElement;

namespace {

// Runs the library's stream reads, writes and readiness checks over a table of three functions
// that work on g_fake instead of a connection. A test puts bytes or a status into g_fake and calls
// the library; fake_read and fake_write answer from that state, and what was sent collects in
// outgoing. The SecureBranch fixture resets the state, registers the table and attaches the holder
// before its tests, then unregisters the table. SecureAttach uses a real socket pair instead,
// because it is about bytes already read from one.
struct FakeToolkit {
  std::string incoming;     // decrypted bytes the "toolkit" holds
  std::string outgoing;     // what was written through it
  zek_status read_status = ZEK_OK;
  zek_status write_status = ZEK_OK;
  int select_probes = 0;
};
FakeToolkit g_fake;

// The order of the checks matters: a null buffer is a probe and succeeds even when read_status is
// set, a forced status comes next, and an empty store reads as would-block.
zek_status fake_read(zek_handle, char *buffer, int length, int *count) {
  if (buffer == nullptr) {  // "how much is waiting"
    g_fake.select_probes++;
    *count = static_cast<int>(g_fake.incoming.size());
    return ZEK_OK;
  }
  if (g_fake.read_status != ZEK_OK) {
    *count = 0;
    return g_fake.read_status;
  }
  if (g_fake.incoming.empty()) {
    *count = 0;
    return ZEK_WOULD_BLOCK;
  }
  // A short buffer leaves the rest for the next call: with 5 bytes held and a length of 2, 2 are
  // copied and 3 stay.
  size_t n = std::min<size_t>(static_cast<size_t>(length), g_fake.incoming.size());
  std::memcpy(buffer, g_fake.incoming.data(), n);
  g_fake.incoming.erase(0, n);
  *count = static_cast<int>(n);
  return ZEK_OK;
}

zek_status fake_write(zek_handle, const char *buffer, int length, int *count) {
  if (g_fake.write_status != ZEK_OK) {
    *count = 0;
    return g_fake.write_status;
  }
  // Takes the whole buffer at once, so a test sees either everything or the forced status, never a
  // partial write.
  g_fake.outgoing.append(buffer, static_cast<size_t>(length));
  *count = length;
  return ZEK_OK;
}

const char *fake_strerror(zek_status) { return "fake status"; }

class SecureBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_fake is global, so statuses and bytes left by one test would otherwise leak into the next.
    g_fake = FakeToolkit{};
    table_.zek_secure_soc_read = fake_read;
    table_.zek_secure_soc_write = fake_write;
    table_.zek_strerror = fake_strerror;
    ldap_zek_set_entry_points(&table_);
    ASSERT_EQ(ldap_ssl_sockbuf_attach(&sb_, &holder_), 0);
  }
  void TearDown() override {
    // The registered table is a member of the fixture, so it is withdrawn before the fixture is
    // destroyed.
    ldap_zek_set_entry_points(nullptr);
    fber_sockbuf_release(&sb_);
  }
  LDAPZekEntryPoints table_{};
  // Only needs to be non-null here; the fake functions ignore their handle argument.
  LDAPSslHolder holder_{reinterpret_cast<zek_handle>(0x1)};
  // No descriptor: anything that fell through to the plain socket calls fails.
  Sockbuf sb_{-1, nullptr, nullptr, 0, nullptr};
};

TEST_F(SecureBranch, SelectAnswersFromTheToolkitWithoutPolling) {
  g_fake.incoming = "\x30\x03\x02\x01\x01";
  struct timeval zero = {0, 0};
  EXPECT_EQ(fber_select(&sb_, &zero), 1);
  EXPECT_EQ(g_fake.select_probes, 1);
}

TEST_F(SecureBranch, ReadsThroughTheToolkit) {
  ReadElement in;
  // The header 30 03 announces three content bytes but only one follows, so the first call ends in
  // would-block. The second call gets the same ber and counter and completes the element from 01
  // 07.
  g_fake.incoming = std::string("\x30\x03\x02", 3);
  EXPECT_EQ(fber_get_next_nb(&sb_, in.ber, &in.counter), FBER_WOULDBLOCK);  // status 502
  g_fake.incoming = std::string("\x01\x07", 2);
  EXPECT_EQ(fber_get_next_nb(&sb_, in.ber, &in.counter), 0x30);
  EXPECT_EQ(in.contents(), std::string("\x02\x01\x07", 3));
  EXPECT_EQ(fber_sockbuf_buffered(&sb_), 0u);  // no read-ahead over the toolkit
}

TEST_F(SecureBranch, LostConnectionAndOtherStatusesFail) {
  // Each status gets a new ReadElement, so no half-read element carries over. Both must give -1
  // and not be mistaken for would-block.
  for (zek_status status : {ZEK_ERR_SOCKET_CLOSED, 1}) {
    ReadElement in;
    g_fake.read_status = status;
    EXPECT_EQ(fber_get_next_nb(&sb_, in.ber, &in.counter), -1) << status;
  }
}

TEST_F(SecureBranch, WritesThroughTheToolkit) {
  BerElement *ber = fber_alloc();
  std::string bytes(70000, 'w');  // no 65535 cap on the secure path
  fber_write(ber, bytes.data(), static_cast<ber_len_t>(bytes.size()));
  EXPECT_EQ(BerWrite(&sb_, bytes.data(), static_cast<long>(bytes.size())), 70000);
  // The direct BerWrite above also landed in outgoing; without this the comparison below would see
  // the bytes twice.
  g_fake.outgoing.clear();
  EXPECT_EQ(fber_flush_nb(&sb_, ber), 0);
  EXPECT_EQ(g_fake.outgoing, bytes);
  fber_free(ber);
  // The status stays set until changed. Would-block has a return value of its own, while another
  // status such as 7 becomes -1.
  g_fake.write_status = ZEK_WOULD_BLOCK;
  EXPECT_EQ(BerWrite(&sb_, "x", 1), FBER_WRITE_WOULDBLOCK);
  g_fake.write_status = 7;
  EXPECT_EQ(BerWrite(&sb_, "x", 1), -1);
}

TEST_F(SecureBranch, ClosingTheLayerMakesTheSocketBufferPlainAgain) {
  EXPECT_TRUE(fber_sockbuf_is_secure(&sb_));
  fber_sockbuf_close_layer(&sb_);
  EXPECT_FALSE(fber_sockbuf_is_secure(&sb_));
  // The handle goes together with the table, so nothing in the socket buffer still refers to the
  // holder.
  EXPECT_EQ(sb_.sb_ssl_handle, nullptr);
  EXPECT_EQ(fber_sockbuf_get_io(&sb_), &fber_sockbuf_io_plain);
}

TEST(SecureAttach, WaitsUntilTheReadAheadIsEmpty) {
  dz::ber_io_test::SocketPair pair;
  LDAPSslHolder holder{nullptr};
  // Two five-byte elements in one send: reading the first pulls the second into the read-ahead.
  pair.send(std::string("\x30\x03\x02\x01\x01\x30\x03\x02\x01\x02", 10));
  ReadElement first;
  ASSERT_EQ(fber_get_next_nb(&pair.sb, first.ber, &first.counter), 0x30);
  ASSERT_GT(fber_sockbuf_buffered(&pair.sb), 0u);
  // Bytes read in the clear must not be taken for decrypted ones.
  EXPECT_EQ(ldap_ssl_sockbuf_attach(&pair.sb, &holder), -1);
  EXPECT_FALSE(fber_sockbuf_is_secure(&pair.sb));
  EXPECT_EQ(pair.sb.sb_ssl_handle, nullptr);
  ReadElement second;
  // Taking the second element empties the read-ahead, and the attach refused above is now
  // accepted.
  ASSERT_EQ(fber_get_next_nb(&pair.sb, second.ber, &second.counter), 0x30);
  EXPECT_EQ(ldap_ssl_sockbuf_attach(&pair.sb, &holder), 0);
  EXPECT_TRUE(fber_sockbuf_is_secure(&pair.sb));
  EXPECT_EQ(ldap_ssl_sockbuf_attach(&pair.sb, nullptr), -1);
  // holder is declared after pair and so is destroyed first; the plain table is put back while
  // both still exist.
  fber_sockbuf_set_io(&pair.sb, nullptr);
}

TEST_F(SecureBranch, NoToolkitLoadedFails) {
  // The socket buffer stays attached from SetUp while the functions behind it are withdrawn, so
  // both directions must report an error.
  ldap_zek_set_entry_points(nullptr);
  ReadElement in;
  EXPECT_EQ(fber_get_next_nb(&sb_, in.ber, &in.counter), -1);
  EXPECT_EQ(BerWrite(&sb_, "x", 1), -1);
}

}  // namespace
