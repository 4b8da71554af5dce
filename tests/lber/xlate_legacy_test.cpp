// LDAP_LEGACY_UTF8_XLATE_MODE set: no string is converted, whatever the
// session says. These run in a child process of their own (latin1_xlate.h).
#include <gtest/gtest.h>

#include <filesystem>

#include "ber_test_util.h"
#include "latin1_xlate.h"
#include "platform/env.h"
#include "test_process.h"

using namespace bertest;

namespace {

TEST(XlateLegacy, InAProcessOfItsOwn) {
  // Keeps a child from starting another one, should this test be selected there.
  if (in_legacy_child()) GTEST_SKIP();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  dz::test::SpawnOptions opts;
  opts.env = {"DZ_XLATE_LEGACY_CHILD=1"};
  // The DISABLED_ prefix keeps the child tests out of ordinary runs; this command selects them
  // alone.
  dz::test::CommandResult r = dz::test::run_command(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_XlateLegacyChild.*"},
      std::chrono::milliseconds(30000), opts);
  EXPECT_TRUE(r.ok()) << r.output;
  // The exit status alone would also pass if the filter matched nothing. The count must be raised
  // when a child test is added.
  EXPECT_NE(r.output.find("[  PASSED  ] 2 tests."), std::string::npos) << r.output;
}

TEST(DISABLED_XlateLegacyChild, ReadOnceAndTraced) {
  size_t first = first_trace().find("LDAP_LEGACY_UTF8_XLATE_MODE = true\n");
  ASSERT_NE(first, std::string::npos) << first_trace();
  // Searching from first + 1 finds a second line, as encoder and decoder each read and trace the
  // variable.
  EXPECT_NE(first_trace().find("LDAP_LEGACY_UTF8_XLATE_MODE = true\n", first + 1), std::string::npos);
  // Changing the variable later changes nothing.
  dz::platform::env_set("LDAP_LEGACY_UTF8_XLATE_MODE", "");
  BerPtr ber(fber_alloc());
  // Without the legacy mode, version 3 with the switch off would turn E9 into C3 A9.
  fber_set_session_copies(ber.get(), 0, 3);
  ASSERT_EQ(fber_printf(ber.get(), "s", "\xE9"), 0);
  EXPECT_EQ(written(ber.get()), hex("04 01 E9"));
}

TEST(DISABLED_XlateLegacyChild, BytesPassBothWays) {
  BerPtr ber(fber_alloc());
  fber_set_session_copies(ber.get(), 0, 3);
  ASSERT_EQ(fber_printf(ber.get(), "s", "\xE9\x81"), 0);  // \x81 would not even convert
  EXPECT_EQ(written(ber.get()), hex("04 02 E9 81"));

  BerPtr in = reader(hex("04 03 E2 82 AC"));
  // These bytes fail to convert under the normal rules, so getting them back unchanged shows that
  // the decoder skips conversion too.
  fber_set_session_copies(in.get(), 0, 3);
  char *a = nullptr;
  ASSERT_EQ(fber_scanf(in.get(), "a", &a), LBER_OCTETSTRING);
  EXPECT_STREQ(a, "\xE2\x82\xAC");
  free(a);
}

}  // namespace
