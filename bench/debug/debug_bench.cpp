// What a trace site costs with tracing off and on, and what the bounded
// formatter costs next to the C library's snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "didizuvo/wexstr.h"
#include "libdebug/debug.h"

namespace {

void BM_TraceSiteOff(benchmark::State &state) {
  ldap_debug_init();
  ldap_debug_set_mask(0);
  int value = 0;
  for (auto _ : state) {
    LDAP_TRACE(LDAP_DBG_API, "value %d\n", ++value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_TraceSiteOff);

// The mask is non-zero here, unlike in BM_TraceSiteOff, so the pair separates tracing switched off
// altogether from tracing on for another level.
void BM_TraceLevelFilteredOut(benchmark::State &state) {
  ldap_debug_init();
  ldap_debug_set_mask(0x0010);  // BER only
  for (auto _ : state) LDAP_TRACE(LDAP_DBG_API, "value %d\n", 1);
  // Cleared for the benchmarks that follow in this process: BM_Dump, for one, sets no mask of its
  // own.
  ldap_debug_set_mask(0);
}
BENCHMARK(BM_TraceLevelFilteredOut);

void BM_TraceLineWritten(benchmark::State &state) {
  ldap_debug_init();
  ldap_debug_set_file("/dev/null");
  ldap_debug_set_mask(0xFFFF);
  for (auto _ : state) LDAP_TRACE(LDAP_DBG_API, "ldap_search_s: base \"%s\" scope %d\n", "o=example", 2);
  ldap_debug_set_mask(0);
  ldap_debug_set_file("stderr");
}
// Runs with 1, 2, 4 and 8 threads. Each thread executes the whole function, but none leaves the
// loop for the resets below it until all have finished iterating.
BENCHMARK(BM_TraceLineWritten)->ThreadRange(1, 8);

void BM_Dump(benchmark::State &state) {
  ldap_debug_init();
  ldap_debug_set_file("/dev/null");
  // Must be at least as long as the largest Arg registered below (256), since that is the length
  // handed to the dump.
  unsigned char bytes[256] = {};
  for (auto _ : state) ldap_debug_dump(bytes, static_cast<int32_t>(state.range(0)), "bench");
  ldap_debug_set_file("stderr");
}
BENCHMARK(BM_Dump)->Arg(16)->Arg(256);

void BM_Wexsnprintf(benchmark::State &state) {
  char buf[128];
  for (auto _ : state) {
    benchmark::DoNotOptimize(wexsnprintf(buf, sizeof buf, "%s%c%d", "ldap.example.com", ':', 636));
  }
}
BENCHMARK(BM_Wexsnprintf);

void BM_Snprintf(benchmark::State &state) {
  char buf[128];
  for (auto _ : state) {
    // Same format and arguments as BM_Wexsnprintf, so the two times compare directly; keep them in
    // step.
    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%s%c%d", "ldap.example.com", ':', 636));
  }
}
BENCHMARK(BM_Snprintf);

void BM_WexsnprintfManyPositions(benchmark::State &state) {
  char buf[128];
  for (auto _ : state) {
    // The positions run backwards: the first conversion needs the twelfth argument, which a
    // va_list reaches only after stepping over the other eleven.
    benchmark::DoNotOptimize(wexsnprintf(buf, sizeof buf, "%12$d%11$d%10$d%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d",
                                         1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
  }
}
BENCHMARK(BM_WexsnprintfManyPositions);

void BM_Wexasprintf(benchmark::State &state) {
  for (auto _ : state) {
    char *out = nullptr;
    benchmark::DoNotOptimize(wexasprintf(&out, "%s.%s", "cn=user", "o=example"));
    // Each iteration frees its string, so the time covers allocation and release as well as
    // formatting.
    free(out);
  }
}
BENCHMARK(BM_Wexasprintf);

}  // namespace
