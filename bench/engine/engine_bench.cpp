// Our library against OpenLDAP's libldap on the same throwaway slapd, in one
// run: a subtree search of 20,000 entries with every value read, one
// authentication cycle (search as the service identity, bind as the user),
// and 32 threads searching, on one shared session or on a session each.
// Prints the ratio of our wall-clock time (and, for the threads, client
// CPU time) to theirs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine_work.h"
#include "fixture_users.h"
#include "slapd_fixture.h"

namespace {

using namespace enginebench;

Directory directory_of(const dz::test::SlapdServer &ds) {
  Directory d;
  d.host_port = ds.host_port();
  d.uri = ds.uri();
  d.search_dn = dz::test::users::search.dn;
  d.search_pw = dz::test::users::search.password;
  d.people_base = dz::test::kPeopleBase;
  d.bulk_base = dz::test::kBulkBase;
  d.user_uid = dz::test::users::alice.uid;
  d.user_pw = dz::test::users::alice.password;
  return d;
}

// Every bulk entry carries one value of each attribute read.
constexpr size_t kExpectedValues = static_cast<size_t>(dz::test::kBulkEntries) * 4;

const RefApi *g_ref = nullptr;

void bulk_search(benchmark::State &state, const Directory &d, bool ours) {
  auto session = ours ? ours_session(d) : g_ref->session(d);
  if (session->bulk_search() != kExpectedValues) {
    state.SkipWithError("the search did not return every value");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(session->bulk_search());
  state.SetItemsProcessed(state.iterations() * dz::test::kBulkEntries);
}

void authenticate(benchmark::State &state, const Directory &d, bool ours) {
  auto cycle = ours ? ours_authenticate : g_ref->authenticate;
  if (!cycle(d)) {
    state.SkipWithError("the authentication failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(cycle(d));
}

constexpr int kThreads = 32;
constexpr int kSearchesPerThread = 300;

// User plus system CPU time of this process (every thread) so far, and
// its context switches (a thread going to sleep, or being preempted).
struct ProcessUsage {
  double cpu_seconds;
  double switches;
};

ProcessUsage process_usage() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const struct timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// kThreads threads, thread t searching kSearchesPerThread times on
// sessions[t % sessions.size()]; false when any search failed.
bool search_in_threads(const std::vector<std::unique_ptr<Session>> &sessions) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) {
    Session &s = *sessions[static_cast<size_t>(t) % sessions.size()];
    threads.emplace_back([&s, &ok] {
      for (int i = 0; i < kSearchesPerThread; i++)
        if (s.user_search() != 1) ok = false;
    });
  }
  for (auto &th : threads) th.join();
  return ok;
}

// Sessions are bound before the clock starts and kept across iterations.
void threaded_searches(benchmark::State &state, const Directory &d, bool ours, bool shared) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < (shared ? 1 : kThreads); i++) {
    sessions.push_back(ours ? ours_session(d) : g_ref->session(d));
    if (sessions.back()->user_search() != 1) {
      state.SkipWithError("a session could not search");
      return;
    }
  }
  double cpu = 0, switches = 0;
  for (auto _ : state) {
    ProcessUsage before = process_usage();
    bool ok = search_in_threads(sessions);
    ProcessUsage after = process_usage();
    cpu += after.cpu_seconds - before.cpu_seconds;
    switches += after.switches - before.switches;
    if (!ok) {
      state.SkipWithError("a search failed");
      return;
    }
  }
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["switches"] = benchmark::Counter(switches, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kThreads * kSearchesPerThread);
}

// Keeps the wall-clock time (and client CPU time, where measured) per
// iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !median_[name])) {
        time_[name] = r.GetAdjustedRealTime();
        unit_[name] = benchmark::GetTimeUnitString(r.time_unit);
        auto cpu = r.counters.find("client_cpu_ms");
        if (cpu != r.counters.end()) cpu_[name] = cpu->second.value;
        if (median) median_[name] = true;
      }
    }
  }
  void print_ratios() const {
    std::printf("\nours / OpenLDAP libldap, wall-clock time per operation (below 1: ours is faster)\n");
    for (const char *work : {"BulkSearch20000", "AuthenticationCycle"}) {
      auto o = time_.find(std::string(work) + "/ours");
      auto r = time_.find(std::string(work) + "/openldap");
      if (o == time_.end() || r == time_.end() || r->second <= 0) {
        std::printf("  %-20s  missing\n", work);
        continue;
      }
      std::printf("  %-20s  ours %.3f %s  libldap %.3f %s  ratio %.2f\n", work, o->second,
                  unit_.at(o->first).c_str(), r->second, unit_.at(r->first).c_str(), o->second / r->second);
    }
    std::printf("\nours / OpenLDAP libldap, %d threads x %d searches: wall-clock time and client CPU time "
                "(user + system) per run\n",
                kThreads, kSearchesPerThread);
    for (const char *work : {"SharedSession32x300", "SessionPerThread32x300"}) {
      const std::string o = std::string(work) + "/ours", r = std::string(work) + "/openldap";
      if (!time_.count(o) || !time_.count(r) || !cpu_.count(o) || !cpu_.count(r) || time_.at(r) <= 0 ||
          cpu_.at(r) <= 0) {
        std::printf("  %-24s  missing\n", work);
        continue;
      }
      std::printf("  %-24s  wall ours %.1f %s  libldap %.1f %s  ratio %.2f;  CPU ours %.1f ms  libldap %.1f ms  ratio %.2f\n",
                  work, time_.at(o), unit_.at(o).c_str(), time_.at(r), unit_.at(r).c_str(), time_.at(o) / time_.at(r),
                  cpu_.at(o), cpu_.at(r), cpu_.at(o) / cpu_.at(r));
    }
  }

 private:
  std::map<std::string, double> time_;
  std::map<std::string, double> cpu_;
  std::map<std::string, std::string> unit_;
  std::map<std::string, bool> median_;
};

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

}  // namespace

const RefApi *load_openldap_side() {
  void *module = dlopen(DZ_OPENLDAP_WORK_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "engine_bench: %s\n", dlerror());
    return nullptr;
  }
  auto api = reinterpret_cast<const RefApi *(*)()>(dlsym(module, "engine_bench_openldap_api"));
  return api != nullptr ? api() : nullptr;  // the module stays loaded
}

int main(int argc, char **argv) {
  // Runs of the two libraries interleaved and repeated, so that neither
  // meets a server warmed by the other; arguments given override these.
  std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_repetitions=5"),
                           const_cast<char *>("--benchmark_enable_random_interleaving=true"),
                           const_cast<char *>("--benchmark_report_aggregates_only=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  g_ref = load_openldap_side();
  if (g_ref == nullptr) return 1;
  // slapd must be started from the main thread (it dies with the thread
  // that started it), and before the runs.
  auto &ds = dz::test::SlapdServer::shared_bulk();
  const Directory d = directory_of(ds);
  // One search each first: slapd's caches and the page cache are warm for
  // both alike.
  ours_session(d)->bulk_search();
  g_ref->session(d)->bulk_search();
  for (bool ours : {true, false}) {
    const char *who = ours ? "ours" : "openldap";
    benchmark::RegisterBenchmark((std::string("BulkSearch20000/") + who).c_str(),
                                 [d, ours](benchmark::State &s) { bulk_search(s, d, ours); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("AuthenticationCycle/") + who).c_str(),
                                 [d, ours](benchmark::State &s) { authenticate(s, d, ours); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(2.0);
    for (bool shared : {true, false}) {
      std::string name = std::string(shared ? "SharedSession32x300/" : "SessionPerThread32x300/") + who;
      benchmark::RegisterBenchmark(name.c_str(), [d, ours, shared](benchmark::State &s) {
        threaded_searches(s, d, ours, shared);
      })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0);
    }
  }
  std::printf("machine: %s, %ld CPUs; slapd on loopback, mdb backend\n", cpu_model().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
