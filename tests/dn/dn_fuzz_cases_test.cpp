// Replays the DN fuzzer's seed corpus and every input it ever found a fault
// with, through the same checks the fuzzer makes.
#include <gtest/gtest.h>

#include "../dn/replay_files.h"
#include "dn_fuzz_check.h"

TEST(DnFuzzCases, CorpusAndRegressionsPass) {
  size_t seen = dz::test::replay_files({DZ_DN_CORPUS, DZ_DN_REGRESSIONS}, dz::fuzz::check_dn_input);
  EXPECT_GT(seen, 0u);
}
