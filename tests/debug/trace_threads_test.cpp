// Many threads tracing at once into one file: every line and every dump
// must come out whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libdebug/debug.h"
#include "trace_helpers.h"

namespace {

// With kLines this makes 8 * 200 = 1600 distinct lines, and a dump at i = 0, 50, 100 and 150 makes
// 4 * 8 = 32 dumps.
constexpr int kThreads = 8;
constexpr int kLines = 200;

using TraceThreads = dz::trace_test::TraceToFile;

TEST_F(TraceThreads, LinesAndDumpsNeverInterleave) {
  ldap_debug_set_mask(0xFFFF);
  const std::string payload(300, 'p');
  // Sized before the threads start, so each worker stores into its own element without a lock; the
  // main thread reads them after the joins.
  std::vector<int> tids(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      tids[static_cast<size_t>(w)] = static_cast<int>(gettid());
      // 23 characters and the terminating NUL make 24 bytes, enough to need a second data line in
      // the dump.
      const char bytes[24] = "interleave-check-bytes!";
      for (int i = 0; i < kLines; ++i) {
        ldap_debug_printf(LDAP_DBG_API, "worker %d line %d %s end\n", w, i, payload.c_str());
        if (i % 50 == 0) ldap_debug_dump(bytes, sizeof bytes, "dump");
      }
    });
  }
  for (std::thread &t : threads) t.join();

  std::vector<std::string> lines = this->lines();
  const std::regex trace_line(".* T(\\d+) worker (\\d+) line (\\d+) p{300} end");
  const std::regex dump_line("T(\\d+):\t[+|].{57}[+|]");
  std::set<std::pair<int, int>> seen;
  size_t dumps = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    // Dump lines are tried first, since they have no timestamp and would fail the trace_line check
    // below.
    if (std::regex_match(lines[i], m, dump_line)) {
      // A dump is 8 lines of one thread in a row: title, header, two data lines, borders.
      ASSERT_LE(i + 8, lines.size());
      std::string prefix = "T" + m[1].str() + ":\t";
      for (size_t k = i; k < i + 8; ++k) ASSERT_EQ(lines[k].compare(0, prefix.size(), prefix), 0) << lines[k];
      ++dumps;
      // Together with the loop's own increment this moves past all 8 lines.
      i += 7;
      continue;
    }
    ASSERT_TRUE(std::regex_match(lines[i], m, trace_line)) << "line " << i << ": " << lines[i].substr(0, 120);
    int w = std::stoi(m[2].str());
    // The thread id in the prefix must be that of the worker named in the text, so a prefix joined
    // to another thread's line is caught.
    ASSERT_EQ(std::stoi(m[1].str()), tids[static_cast<size_t>(w)]);
    seen.insert({w, std::stoi(m[3].str())});
  }
  // A set drops duplicates, so reaching the full count means each worker and line number pair
  // arrived.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(dumps, static_cast<size_t>(kThreads * (kLines / 50)));
}

TEST_F(TraceThreads, StreamChangesUnderWriters) {
  // Replacing the stream while others write must never hand a writer a
  // closed stream.
  ldap_debug_set_mask(0xFFFF);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop.load(); ++i) ldap_debug_printf(LDAP_DBG_API, "writer line %d\n", i);
    });
  }
  std::filesystem::path other = dir_ / "other.log";
  for (int i = 0; i < 200; ++i) {
    // Even rounds choose other.log and odd ones the fixture's file, so the last round, 199, leaves
    // the stream on the fixture's file.
    ASSERT_EQ(ldap_debug_set_file(i % 2 ? path_.c_str() : other.c_str()), 0);
  }
  stop = true;
  for (std::thread &t : writers) t.join();
  // Read after the writers are joined, so no line can still be on its way. Which lines landed here
  // depends on timing, so their form is checked and not their number.
  for (const std::string &line : dz::trace_test::split_lines(dz::trace_test::read_file(other))) {
    ASSERT_TRUE(std::regex_match(line, std::regex(".* T\\d+ writer line \\d+"))) << line;
  }
}

}  // namespace
