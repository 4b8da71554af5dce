// Our library against OpenLDAP's libldap, each size and flow against one
// throwaway slapd, in one run:
//   BulkSearch5000, BulkSearch20000, BulkSearch80000: a subtree search
//     returning that many entries, every value read with
//     ldap_get_values_len, the result freed; wall time, the client's CPU
//     (user + system, getrusage) per search and the heap at the search's
//     peak;
//   AuthenticationCycle: search as the service identity, bind as the user,
//     both sessions closed; with 1 and 8 threads: cycles per second, user
//     and kernel CPU per cycle;
//   SharedSession32x300, SessionPerThread32x300: 32 threads searching, on
//     one shared session or on a session each.
// Ends with a summary table of ours against libldap (bench_summary.h).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_summary.h"
#include "common/process_cpu.h"
#include "engine_work.h"
#include "fixture_users.h"
#include "slapd_fixture.h"
#include "test_paths.h"
#include "test_tempdir.h"

namespace {

using namespace enginebench;
using benchsummary::Figure;
using benchsummary::ProcessCpu;
using benchsummary::Source;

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

const RefApi *g_ref = nullptr;

constexpr int kBulkSizes[] = {5000, dz::test::kBulkEntries, 80000};
static_assert(dz::test::kBulkEntries == 20000, "the middle size is the fixture's ou=bulk");

// ou=bulk with `entries` entries in the fixture's own form (uid=bulk00000
// ..., four attributes of one value each), generated once per build tree.
std::filesystem::path sized_bulk_ldif(int entries) {
  namespace fs = std::filesystem;
  fs::path file = dz::test::cache_dir() / ("bench-bulk-" + std::to_string(entries) + ".ldif");
  if (fs::exists(file)) return file;
  std::string out = "dn: ou=bulk,dc=example,dc=com\nobjectClass: organizationalUnit\nou: bulk\n\n";
  out.reserve(static_cast<size_t>(entries) * 140);
  char num[16];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(num, sizeof num, "%05d", i);
    out += std::string("dn: uid=bulk") + num + ",ou=bulk,dc=example,dc=com\n" +
           "objectClass: inetOrgPerson\nuid: bulk" + num + "\ncn: Bulk User " + num + "\nsn: User" + num + "\n\n";
  }
  // Written beside and renamed into place: another run may be reading it.
  fs::path tmp = file;
  tmp += ".tmp." + std::to_string(getpid());
  dz::test::write_file(tmp, out, 0644);
  fs::rename(tmp, file);
  return file;
}

// The fixture's shared ou=bulk server for 20,000 entries; a server of the
// same configuration and data with its own ou=bulk for the other sizes.
// Loaded with slapadd before slapd starts.
const dz::test::SlapdServer &bulk_server(int entries, std::vector<std::unique_ptr<dz::test::SlapdServer>> &own) {
  if (entries == dz::test::kBulkEntries) return dz::test::SlapdServer::shared_bulk();
  dz::test::SlapdOptions o;
  o.ldif.push_back(sized_bulk_ldif(entries).string());
  own.push_back(std::make_unique<dz::test::SlapdServer>(o));
  return *own.back();
}

std::string bulk_name(int entries) { return "BulkSearch" + std::to_string(entries); }

// Every bulk entry carries one value of each attribute read.
size_t expected_values(int entries) { return static_cast<size_t>(entries) * 4; }

void bulk_search(benchmark::State &state, const Directory &d, int entries, bool ours) {
  auto session = ours ? ours_session(d) : g_ref->session(d);
  const size_t expected = expected_values(entries);
  // Also the warm-up: the server has just served the other library.
  if (session->bulk_search() != expected) {
    state.SkipWithError("the search did not return every value");
    return;
  }
  bool complete = true;
  const ProcessCpu before = ProcessCpu::now();
  for (auto _ : state) complete = session->bulk_search() == expected && complete;
  const ProcessCpu used = ProcessCpu::now() - before;
  // The peak from a search of its own, outside the timed loop: reading
  // malloc's statistics walks its free lists.
  long long growth = 0;
  if (!complete || session->bulk_search(&growth) != expected) {
    state.SkipWithError("a search did not return every value");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = (used.user_us + used.sys_us) / 1e3 / n;
  state.counters["user_ms"] = used.user_us / 1e3 / n;
  state.counters["sys_ms"] = used.sys_us / 1e3 / n;
  state.counters["heap_peak_MiB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * entries);
}

constexpr int kWarmUpCycles = 20;

// The cycles are checked once before any run (main). Thread 0 warms up
// (the server has just served the other library) and then takes the CPU
// so far; the other threads do nothing before the start barrier, so what
// follows is the timed loop's alone.
void authenticate(benchmark::State &state, const Directory &d, bool ours) {
  static ProcessCpu start;
  auto cycle = ours ? ours_authenticate : g_ref->authenticate;
  if (state.thread_index() == 0) {
    for (int i = 0; i < kWarmUpCycles; i++) cycle(d);
    start = ProcessCpu::now();
  }
  bool ok = true;
  for (auto _ : state) ok = cycle(d) && ok;
  if (!ok) {
    state.SkipWithError("an authentication failed");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has left its loop (the stop barrier): all the work is in.
    const ProcessCpu used = ProcessCpu::now() - start;
    const double cycles = static_cast<double>(state.iterations()) * state.threads();
    state.counters["user_us_per_check"] = used.user_us / cycles;
    state.counters["sys_us_per_check"] = used.sys_us / cycles;
    state.counters["cpu_us_per_check"] = (used.user_us + used.sys_us) / cycles;
  }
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

std::string with_commas(int n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

std::vector<Figure> summary_figures() {
  std::vector<Figure> f;
  for (int entries : kBulkSizes) {
    const std::string n = std::to_string(entries), name = bulk_name(entries);
    const std::string what = "bulk search " + with_commas(entries) + ": ";
    f.push_back({"bulk" + n + ".cpu", what + "client CPU", "ms", name + "/ours", name + "/openldap", 1,
                 Source::kCounter, "cpu_ms"});
    f.push_back({"bulk" + n + ".user", what + "client user CPU", "ms", name + "/ours", name + "/openldap", 1,
                 Source::kCounter, "user_ms"});
    f.push_back({"bulk" + n + ".peak", what + "heap at peak", "MiB", name + "/ours", name + "/openldap", 1,
                 Source::kCounter, "heap_peak_MiB"});
    f.push_back({"bulk" + n + ".wall", what + "wall time", "ms", name + "/ours", name + "/openldap", 1,
                 Source::kRealTime, ""});
  }
  for (int threads : {1, 8}) {
    const std::string t = std::to_string(threads);
    const std::string what = "library check flow, " + t + (threads == 1 ? " thread: " : " threads: ");
    const char *ours = "AuthenticationCycle/ours", *ref = "AuthenticationCycle/openldap";
    f.push_back({"library.t" + t + ".user", what + "user CPU/check", "us", ours, ref, threads, Source::kCounter,
                 "user_us_per_check"});
    f.push_back({"library.t" + t + ".sys", what + "kernel CPU/check", "us", ours, ref, threads,
                 Source::kCounter, "sys_us_per_check"});
    f.push_back({"library.t" + t + ".rate", what + "checks/s", "/s", ours, ref, threads, Source::kCounter,
                 "items_per_second"});
  }
  for (const char *work : {"SharedSession32x300", "SessionPerThread32x300"}) {
    const std::string w = work;
    f.push_back({w + ".wall", w + ": wall time", "ms", w + "/ours", w + "/openldap", 1, Source::kRealTime, ""});
    f.push_back({w + ".cpu", w + ": client CPU", "ms", w + "/ours", w + "/openldap", 1, Source::kCounter,
                 "client_cpu_ms"});
  }
  return f;
}

// The peak against the number of entries, and what each further entry
// adds to it (from the smallest size to the largest).
void print_peak_growth(const benchsummary::Reporter &reporter) {
  std::map<int, std::pair<double, double>> peak;  // entries -> ours, libldap (MiB)
  for (int entries : kBulkSizes) {
    const std::string name = bulk_name(entries);
    Figure f{"", "", "MiB", name + "/ours", name + "/openldap", 1, Source::kCounter, "heap_peak_MiB"};
    auto o = reporter.stats(f, true), r = reporter.stats(f, false);
    if (o && r) peak[entries] = {o->median, r->median};
  }
  if (peak.empty()) return;
  std::printf("\nheap at the bulk search's peak (mallinfo2 uordblks + hblkhd just before ldap_msgfree of the\n"
              "whole result, less the same before the search), medians:\n");
  std::printf("%10s %12s %14s %12s %14s %6s\n", "entries", "ours MiB", "ours B/entry", "libldap MiB",
              "libldap B/entry", "ratio");
  constexpr double kMiB = 1024.0 * 1024.0;
  for (const auto &[entries, p] : peak)
    std::printf("%10s %12.2f %14.0f %12.2f %14.0f %6.2f\n", with_commas(entries).c_str(), p.first,
                p.first * kMiB / entries, p.second, p.second * kMiB / entries, p.second > 0 ? p.first / p.second : 0);
  if (peak.size() > 1) {
    const auto &[n0, p0] = *peak.begin();
    const auto &[n1, p1] = *peak.rbegin();
    const double span = static_cast<double>(n1 - n0);
    std::printf("growth per further entry (%s to %s): ours %.0f B, libldap %.0f B\n", with_commas(n0).c_str(),
                with_commas(n1).c_str(), (p1.first - p0.first) * kMiB / span, (p1.second - p0.second) * kMiB / span);
  }
}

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
  std::vector<char *> args = benchsummary::with_defaults(argc, argv, "5");
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  g_ref = load_openldap_side();
  if (g_ref == nullptr) return 1;
  // slapd must be started from the main thread (it dies with the thread
  // that started it), and before the runs.
  std::vector<std::unique_ptr<dz::test::SlapdServer>> own_servers;
  std::map<int, Directory> bulk;
  try {
    for (int entries : kBulkSizes) bulk[entries] = directory_of(bulk_server(entries, own_servers));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "engine_bench: the directory could not start: %s\n", e.what());
    return 1;
  }
  const Directory &d = bulk.at(dz::test::kBulkEntries);
  // One search each first: slapd's caches and the page cache are warm for
  // both alike. Only the fixture's size here, so that a run with no
  // benchmark (the massif profile) holds just these two searches; the
  // other sizes warm up in their runs.
  ours_session(d)->bulk_search();
  g_ref->session(d)->bulk_search();
  if (!ours_authenticate(d) || !g_ref->authenticate(d)) {
    std::fprintf(stderr, "engine_bench: the authentication cycle fails\n");
    return 1;
  }
  for (bool ours : {true, false}) {
    const char *who = ours ? "ours" : "openldap";
    // Fixed counts: both libraries do the same work in every repetition,
    // and no repetition spends time finding a count; a few seconds each,
    // so that bench/figures.sh repeats them all in a few minutes.
    for (int entries : kBulkSizes) {
      const benchmark::IterationCount searches = entries <= 5000 ? 20 : entries <= 20000 ? 6 : 3;
      const Directory &bd = bulk.at(entries);
      benchmark::RegisterBenchmark((bulk_name(entries) + "/" + who).c_str(),
                                   [bd, entries, ours](benchmark::State &s) { bulk_search(s, bd, entries, ours); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(searches);
    }
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark((std::string("AuthenticationCycle/") + who).c_str(),
                                   [d, ours](benchmark::State &s) { authenticate(s, d, ours); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime()
          ->Threads(threads)
          ->Iterations(threads == 1 ? 2000 : 500);  // per thread
    }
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
  benchsummary::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary("engine_bench: summary", summary_figures());
  print_peak_growth(reporter);
  benchmark::Shutdown();
  return 0;
}
