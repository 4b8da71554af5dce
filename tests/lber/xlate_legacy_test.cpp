// LDAP_LEGACY_UTF8_XLATE_MODE set: no string is converted, whatever the
// session says.
#include <gtest/gtest.h>

#include "ber_test_util.h"
#include "latin1_xlate.h"
#include "platform/env.h"

using namespace bertest;

namespace {

std::string g_first_trace;

class LegacyOn : public ::testing::Environment {
 public:
  void SetUp() override {
    register_latin1_converter();
    dz::platform::env_set("LDAP_LEGACY_UTF8_XLATE_MODE", "0");  // any non-empty value
    TraceCapture trace;
    BerPtr ber(fber_alloc());
    fber_printf(ber.get(), "n");
    fber_reset(ber.get(), 1);
    fber_scanf(ber.get(), "n");
    g_first_trace = trace.text();
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new LegacyOn);

TEST(XlateLegacy, ReadOnceAndTraced) {
  size_t first = g_first_trace.find("LDAP_LEGACY_UTF8_XLATE_MODE = true\n");
  ASSERT_NE(first, std::string::npos) << g_first_trace;
  EXPECT_NE(g_first_trace.find("LDAP_LEGACY_UTF8_XLATE_MODE = true\n", first + 1), std::string::npos);
  // Changing the variable later changes nothing.
  dz::platform::env_set("LDAP_LEGACY_UTF8_XLATE_MODE", "");
  BerPtr ber(fber_alloc());
  fber_set_session_copies(ber.get(), 0, 3);
  ASSERT_EQ(fber_printf(ber.get(), "s", "\xE9"), 0);
  EXPECT_EQ(written(ber.get()), hex("04 01 E9"));
}

TEST(XlateLegacy, BytesPassBothWays) {
  BerPtr ber(fber_alloc());
  fber_set_session_copies(ber.get(), 0, 3);
  ASSERT_EQ(fber_printf(ber.get(), "s", "\xE9\x81"), 0);  // \x81 would not even convert
  EXPECT_EQ(written(ber.get()), hex("04 02 E9 81"));

  BerPtr in = reader(hex("04 03 E2 82 AC"));
  fber_set_session_copies(in.get(), 0, 3);
  char *a = nullptr;
  ASSERT_EQ(fber_scanf(in.get(), "a", &a), LBER_OCTETSTRING);
  EXPECT_STREQ(a, "\xE2\x82\xAC");
  free(a);
}

}  // namespace
