// Our codec against OpenLDAP's liblber: what one encodes, the other must
// decode to the same message.
#include <gtest/gtest.h>

#include "ldap_model.h"
#include "model_fixtures.h"

using namespace ldapmodel;

namespace {

// Encodes a message with each codec and decodes it with the other, so an error that one codec's
// own encoder and decoder share still shows. The fixture messages and 500 random ones all pass
// through here. Each ASSERT leaves this function before an empty optional could be dereferenced.
void check_both_ways(const Message &m, const std::string &what) {
  Bytes ours = our_encode(m);
  ASSERT_FALSE(ours.empty()) << what;
  auto by_ref = ref_decode(ours);
  ASSERT_TRUE(by_ref.has_value()) << what << ": OpenLDAP cannot decode our encoding";
  EXPECT_EQ(*by_ref, m) << what << ": OpenLDAP reads our encoding differently";

  Bytes theirs = ref_encode(m);
  ASSERT_FALSE(theirs.empty()) << what;
  auto by_us = our_decode(theirs);
  ASSERT_TRUE(by_us.has_value()) << what << ": we cannot decode OpenLDAP's encoding";
  EXPECT_EQ(*by_us, m) << what << ": we read OpenLDAP's encoding differently";
}

class CrossCheck : public ::testing::TestWithParam<NamedMessage> {};

TEST_P(CrossCheck, BothWays) { check_both_ways(GetParam().m, GetParam().name); }

INSTANTIATE_TEST_SUITE_P(Messages, CrossCheck, ::testing::ValuesIn(fixture_messages()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(CrossCheckRandom, BothWays) {
  std::mt19937 rng(424242);
  for (int i = 0; i < 500; ++i) {
    check_both_ways(random_message(rng), "random message " + std::to_string(i));
    // A fatal ASSERT returns only from check_both_ways, so the loop has to look for failures
    // itself to stop at the first bad message.
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

}  // namespace
