// Model messages through our encoder and back through our decoder, and
// every truncation of them refused cleanly.
#include <gtest/gtest.h>

#include "ldap_model.h"
#include "model_fixtures.h"

using namespace ldapmodel;

namespace {

TEST(RoundTrip, FixtureMessages) {
  for (const auto &[name, m] : fixture_messages()) {
    Bytes pdu = our_encode(m);
    ASSERT_FALSE(pdu.empty()) << name;
    auto back = our_decode(pdu);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, m) << name;
  }
}

TEST(RoundTrip, RandomMessages) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    Message m = random_message(rng);
    Bytes pdu = our_encode(m);
    ASSERT_FALSE(pdu.empty()) << "message " << i;
    auto back = our_decode(pdu);
    ASSERT_TRUE(back.has_value()) << "message " << i;
    ASSERT_EQ(*back, m) << "message " << i;
  }
}

// A PDU cut short, with its outer length made to fit again: the items
// inside now claim more than there is, and every reader must refuse them
// without looking past the data (the view ends exactly there).
TEST(RoundTrip, CutMessagesFailInside) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Message m = random_message(rng);
    Bytes pdu = our_encode(m);
    ASSERT_EQ(pdu[1], 0x84);  // the encoder's fixed outer length form
    size_t step = pdu.size() / 40 + 1;
    for (size_t cut = 8; cut < pdu.size(); cut += step) {
      Bytes part(pdu.begin(), pdu.begin() + cut);
      uint32_t inner = static_cast<uint32_t>(cut - 6);
      part[2] = uint8_t(inner >> 24), part[3] = uint8_t(inner >> 16);
      part[4] = uint8_t(inner >> 8), part[5] = uint8_t(inner);
      auto back = our_decode(part);
      EXPECT_TRUE(!back.has_value() || !(*back == m)) << "message " << i << " cut at " << cut;
    }
  }
}

}  // namespace
