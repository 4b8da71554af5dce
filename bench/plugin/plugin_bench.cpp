// Password checks per second against one throwaway slapd, through the
// plug-in module and through the same flow written with OpenLDAP's libldap,
// with 1 and 8 client threads, and the client's CPU time per check. Prints
// the ratios of ours to OpenLDAP's at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "flows.h"
#include "slapd_fixture.h"

namespace {

using namespace pluginbench;

const User kUsers[] = {{"alice", "alice-pw-1"}, {"bob", "bob-pw-2"}, {"carol", "carol-pw-3"},
                       {"dana", "dana-pw-4"}};

// CPU time of this process (every thread), in microseconds, in user
// space and in the kernel. slapd is a process of its own and is not counted.
struct Cpu {
  double user_us = 0;
  double sys_us = 0;
};

Cpu process_cpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec,
          ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec};
}

template <int (*Check)(const User &), int kGood>
void run_checks(benchmark::State &state) {
  static Cpu cpu_start;
  if (state.thread_index() == 0) cpu_start = process_cpu();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const User &u = kUsers[i++ % 4];
    if (Check(u) != kGood) {
      state.SkipWithError("a good password was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The loop ends for every thread together, so all their work is in.
    double checks = static_cast<double>(state.iterations()) * state.threads();
    Cpu end = process_cpu();
    double user = (end.user_us - cpu_start.user_us) / checks;
    double sys = (end.sys_us - cpu_start.sys_us) / checks;
    state.counters["client_cpu_us_per_check"] = user + sys;
    state.counters["client_user_us_per_check"] = user;
  }
}

void BM_Check_Plugin(benchmark::State &state) { run_checks<ours_check, 0>(state); }
void BM_Check_OpenLDAP(benchmark::State &state) { run_checks<openldap_check, 0>(state); }

BENCHMARK(BM_Check_Plugin)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Check_OpenLDAP)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// Keeps checks/s and CPU per check of each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the run; otherwise the one run.
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && r.run_type != Run::RT_Iteration) continue;
      Figures &f = figures_[r.run_name.function_name][r.threads];
      if (!median && f.from_median) continue;
      f.from_median = median;
      auto rate = r.counters.find("items_per_second");
      auto cpu = r.counters.find("client_cpu_us_per_check");
      if (rate != r.counters.end()) f.rate = rate->second;
      if (cpu != r.counters.end()) f.cpu_us = cpu->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int threads : {1, 8}) {
      const Figures &ours = figures_["BM_Check_Plugin"][threads];
      const Figures &ref = figures_["BM_Check_OpenLDAP"][threads];
      if (ours.rate <= 0 || ref.rate <= 0) continue;
      std::printf(
          "%d thread(s): plug-in %.0f checks/s, %.1f us CPU/check; libldap %.0f checks/s, "
          "%.1f us CPU/check; checks/s ratio %.2f, CPU ratio %.2f\n",
          threads, ours.rate, ours.cpu_us, ref.rate, ref.cpu_us, ours.rate / ref.rate,
          ours.cpu_us / ref.cpu_us);
    }
  }

 private:
  struct Figures {
    double rate = 0;
    double cpu_us = 0;
    bool from_median = false;
  };
  std::map<std::string, std::map<int, Figures>> figures_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  dz::test::SlapdServer server;
  std::string config = (server.dir() / "DIDIZUVOSecurity.ini").string();
  std::string why = ours_setup(DZ_PLUGIN_MODULE, server.host_port(), config);
  if (!why.empty()) {
    std::fprintf(stderr, "plugin_bench: %s\n", why.c_str());
    return 1;
  }
  openldap_setup(server.uri());
  // Both flows must give the same answers before they are timed.
  for (const User &u : kUsers) {
    User wrong{u.uid, "wrong"};
    if (ours_check(u) != 0 || openldap_check(u) != 0 || ours_check(wrong) != -10 ||
        openldap_check(wrong) != 49) {
      std::fprintf(stderr, "plugin_bench: the two flows disagree for %s\n", u.uid);
      return 1;
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
