// Conversions from eight threads at once through shared converters, the
// default converter among them, each checked against its expected bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nuv_test_util.h"

namespace {

// Shares one converter per sample among eight threads that convert in both directions, while each
// thread also uses the default converter and opens and closes one of its own. Mismatches are only
// counted, in an atomic, and judged after the join. The shared converters are opened before the
// threads start and closed after they end, so no thread sees one being closed.
struct Sample {
  const char *page;
  std::string local, utf8;
};

TEST(Threads, EightThreadsConvertAtOnce) {
  nuvtest::use_build_tables();
  setenv("NUV_CODESET", "ISO-8859-1", 1);
  const std::vector<Sample> samples = {
      {"ISO-8859-1", "caf\xE9 na\xEFve", "caf\xC3\xA9 na\xC3\xAFve"},
      {"Shift_JIS", "\x82\xA0\x82\xA2 \x93\xFA\x96\x7B", "\xE3\x81\x82\xE3\x81\x84 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"EUC-JP", "\xA4\xA2\x8F\xB0\xA1", "\xE3\x81\x82\xE4\xB8\x82"},
      {"GB18030", "\xD6\xD0\x90\x30\x81\x30", "\xE4\xB8\xAD\xF0\x90\x80\x80"},
      {"IBM939", "\xC1\x0E\x45\x41\x0F\xC2", ""},
  };
  std::vector<nuv_converter *> convs;
  for (const auto &s : samples) {
    convs.push_back(nuv_open(s.page));
    ASSERT_NE(convs.back(), nullptr) << s.page;
  }
  // The IBM939 sample has no literal UTF-8 text, so one conversion before the threads start gives
  // the reference; its way back is skipped below.
  std::string ebc_utf8 = nuvtest::convert(convs[4], true, samples[4].local).out;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 400; ++round) {
        // Threads step through the samples from different starts: in round 4 thread 3 takes (3 +
        // 4) % 5 = 2, as does thread 7 in round 0.
        size_t i = size_t(t + round) % samples.size();
        const auto &s = samples[i];
        std::string want = i == 4 ? ebc_utf8 : s.utf8;
        if (nuvtest::convert(convs[i], true, s.local).out != want) ++wrong;
        if (i != 4 && nuvtest::convert(convs[i], false, s.utf8).out != s.local) ++wrong;
        if (nuvtest::convert(nullptr, true, "\xE9").out != "\xC3\xA9") ++wrong;
        nuv_converter *own = nuv_open("CP1252");
        if (!own || nuvtest::convert(own, true, "\x80").out != "\xE2\x82\xAC") ++wrong;
        nuv_close(own);
        char cs[32];
        nuv_current_codeset(cs, sizeof cs);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto *c : convs) nuv_close(c);
  unsetenv("NUV_CODESET");
}

}  // namespace
