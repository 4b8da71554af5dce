// Encoding a search request and decoding a search entry of 10 attributes of
// 3 values, with our codec and with OpenLDAP's liblber in the same run.
// Prints the ratio of our time to theirs for both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <unistd.h>

#include "bench_work.h"

namespace {

using namespace berbench;

void BM_EncodeSearchRequest_Ours(benchmark::State &state) {
  const SearchRequest &r = search_request();
  for (auto _ : state) benchmark::DoNotOptimize(ours_encode_search(r));
}
void BM_EncodeSearchRequest_OpenLDAP(benchmark::State &state) {
  const SearchRequest &r = search_request();
  for (auto _ : state) benchmark::DoNotOptimize(ref_encode_search(r));
}
void BM_DecodeEntry10x3_Ours(benchmark::State &state) {
  const std::vector<uint8_t> pdu = entry_pdu();
  if (ours_decode_entry(pdu) != ref_decode_entry(pdu) || ours_decode_entry(pdu) == 0) {
    state.SkipWithError("the two decoders disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ours_decode_entry(pdu));
}
void BM_DecodeEntry10x3_OpenLDAP(benchmark::State &state) {
  const std::vector<uint8_t> pdu = entry_pdu();
  for (auto _ : state) benchmark::DoNotOptimize(ref_decode_entry(pdu));
}

BENCHMARK(BM_EncodeSearchRequest_Ours);
BENCHMARK(BM_EncodeSearchRequest_OpenLDAP);
BENCHMARK(BM_DecodeEntry10x3_Ours);
BENCHMARK(BM_DecodeEntry10x3_OpenLDAP);

// Keeps the CPU time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal; the figures are often copied into files.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the run; otherwise the one run.
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      const std::string &name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[name] = r.GetAdjustedCPUTime();
        medians_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !medians_[name]) {
        ns_[name] = r.GetAdjustedCPUTime();  // in the run's unit, ns by default
      }
    }
  }
  void print_ratio(const char *what, const std::string &ours, const std::string &ref) const {
    auto a = ns_.find(ours), b = ns_.find(ref);
    if (a == ns_.end() || b == ns_.end() || b->second <= 0) return;
    std::printf("%-28s ours %9.1f ns  OpenLDAP %9.1f ns  ratio ours/OpenLDAP %.2f\n", what, a->second,
                b->second, a->second / b->second);
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("encode search request", "BM_EncodeSearchRequest_Ours", "BM_EncodeSearchRequest_OpenLDAP");
  reporter.print_ratio("decode entry 10x3", "BM_DecodeEntry10x3_Ours", "BM_DecodeEntry10x3_OpenLDAP");
  benchmark::Shutdown();
  return 0;
}
