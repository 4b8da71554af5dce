// Replays the URL fuzzer's seed corpus and every input it ever found a
// fault with, through the same checks the fuzzer makes.
#include <gtest/gtest.h>

#include "../dn/replay_files.h"
#include "url_fuzz_check.h"

TEST(UrlFuzzCases, CorpusAndRegressionsPass) {
  size_t seen = dz::test::replay_files({DZ_URL_CORPUS, DZ_URL_REGRESSIONS}, dz::fuzz::check_url_input);
  EXPECT_GT(seen, 0u);
}
