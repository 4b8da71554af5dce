// Encoding a search request and decoding a search entry of 10 attributes of
// 3 values, with our codec and with OpenLDAP's liblber in the same run.
// Ends with a summary table of ours against liblber (bench_summary.h).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_work.h"
#include "common/bench_summary.h"

namespace {

using namespace berbench;

void BM_EncodeSearchRequest_Ours(benchmark::State &state) {
  // The request is fetched outside the loop, so only the encoding is timed. DoNotOptimize keeps
  // the compiler from dropping a call whose size nobody reads.
  const SearchRequest &r = search_request();
  for (auto _ : state) benchmark::DoNotOptimize(ours_encode_search(r));
}
void BM_EncodeSearchRequest_OpenLDAP(benchmark::State &state) {
  const SearchRequest &r = search_request();
  for (auto _ : state) benchmark::DoNotOptimize(ref_encode_search(r));
}
void BM_DecodeEntry10x3_Ours(benchmark::State &state) {
  const std::vector<uint8_t> pdu = entry_pdu();
  // Checked before timing: equal counts show that both decoders saw the same amount of data. The
  // test against 0 is needed because two failures would also agree.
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

// The 0.2 seconds of warm-up run before the measurement and are not part of it.
BENCHMARK(BM_EncodeSearchRequest_Ours)->MinWarmUpTime(0.2);
BENCHMARK(BM_EncodeSearchRequest_OpenLDAP)->MinWarmUpTime(0.2);
BENCHMARK(BM_DecodeEntry10x3_Ours)->MinWarmUpTime(0.2);
BENCHMARK(BM_DecodeEntry10x3_OpenLDAP)->MinWarmUpTime(0.2);

std::vector<benchsummary::Figure> summary_figures() {
  using benchsummary::Source;
  // The benchmarks are named here by string, so renaming one of the functions above means changing
  // its string too.
  return {{"ber.encode", "BER: encode the plug-in's search request", "ns", "BM_EncodeSearchRequest_Ours",
           "BM_EncodeSearchRequest_OpenLDAP", 1, Source::kCpuTime, ""},
          {"ber.decode", "BER: decode an entry, 10 attributes x 3 values", "ns", "BM_DecodeEntry10x3_Ours",
           "BM_DecodeEntry10x3_OpenLDAP", 1, Source::kCpuTime, ""}};
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args = benchsummary::with_defaults(argc, argv, "9");
  // The last element of args is left out of the count. Initialize takes out the flags it knows and
  // lowers n, so whatever remains is reported as unrecognised and ends the program.
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchsummary::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The summary comes after the run because it is the reporter that receives the results.
  reporter.print_summary("lber_bench: summary (CPU time per operation)", summary_figures(), "liblber");
  benchmark::Shutdown();
  return 0;
}
