// The closing table of a benchmark program: for each figure, ours and
// libldap's median over the repetitions, their spread (min-max and the
// coefficient of variation) and the ratio of the medians. The reporter
// keeps every repetition of every run; the console shows only the
// aggregates once a run is repeated.
//
// With DZ_BENCH_FIGURES=FILE in the environment the rows are also appended
// to FILE, tab-separated, for bench/figures.sh:
//   key  ours-median  libldap-median  ratio  repetitions  unit  label
#ifndef DZ_BENCH_COMMON_BENCH_SUMMARY_H
#define DZ_BENCH_COMMON_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace benchsummary {

// What a figure takes from one repetition of a run.
enum class Source { kRealTime, kCpuTime, kCounter };

struct Figure {
  std::string key;    // stable name for scripts: "bulk20000.cpu"
  std::string label;  // what the table says: "bulk search 20,000: client CPU"
  std::string unit;   // of the value after `scale`
  std::string ours, ref;  // the registered names of the two runs
  int threads = 1;
  Source source = Source::kCounter;
  std::string counter;  // for kCounter
  double scale = 1;     // applied to the value taken
};

struct Stats {
  double median = 0, min = 0, max = 0, cv = 0;
  size_t n = 0;
  bool from_aggregates = false;  // only the aggregates were reported: no min-max
};

inline double take(const benchmark::BenchmarkReporter::Run &r, const Figure &f) {
  switch (f.source) {
    case Source::kRealTime: return r.GetAdjustedRealTime() * f.scale;
    case Source::kCpuTime: return r.GetAdjustedCPUTime() * f.scale;
    case Source::kCounter: {
      auto c = r.counters.find(f.counter);
      return c == r.counters.end() ? std::nan("") : c->second.value * f.scale;
    }
  }
  return std::nan("");
}

inline std::optional<Stats> stats_of(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  Stats s;
  s.n = v.size();
  s.min = v.front();
  s.max = v.back();
  s.median = s.n % 2 == 1 ? v[s.n / 2] : (v[s.n / 2 - 1] + v[s.n / 2]) / 2;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(s.n);
  double var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  s.cv = s.n > 1 && mean != 0 ? std::sqrt(var / static_cast<double>(s.n - 1)) / std::fabs(mean) : 0;
  return s;
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const Run &r : runs) {
      if (r.error_occurred) {
        failed_.push_back(r.benchmark_name() + ": " + r.error_message);
        continue;
      }
      const Key key{r.run_name.function_name, static_cast<int>(r.threads)};
      if (r.run_type == Run::RT_Iteration) iterations_[key].push_back(r);
      else aggregates_[key][r.aggregate_name] = r;
    }
    for (const Run &r : runs)
      if (r.repetitions <= 1 || r.run_type == Run::RT_Aggregate || r.error_occurred) shown.push_back(r);
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // The figure's statistics for one side, from every repetition when they
  // were reported, else from the median and CV aggregates.
  std::optional<Stats> stats(const Figure &f, bool ours) const {
    const Key key{ours ? f.ours : f.ref, f.threads};
    auto it = iterations_.find(key);
    if (it != iterations_.end()) {
      std::vector<double> v;
      for (const Run &r : it->second) v.push_back(take(r, f));
      return stats_of(v);
    }
    auto agg = aggregates_.find(key);
    if (agg == aggregates_.end() || !agg->second.count("median")) return std::nullopt;
    Stats s;
    s.from_aggregates = true;
    s.median = s.min = s.max = take(agg->second.at("median"), f);
    s.n = static_cast<size_t>(agg->second.at("median").repetitions);
    auto cv = agg->second.find("cv");
    if (cv != agg->second.end()) {
      // The CV aggregate holds the ratio itself in place of each value
      // (for times, in place of the total over the iterations).
      const Run &c = cv->second;
      if (f.source == Source::kRealTime) s.cv = c.real_accumulated_time;
      else if (f.source == Source::kCpuTime) s.cv = c.cpu_accumulated_time;
      else if (auto counter = c.counters.find(f.counter); counter != c.counters.end()) s.cv = counter->second.value;
    }
    if (std::isnan(s.median)) return std::nullopt;
    return s;
  }

  // Prints the table and appends its rows to $DZ_BENCH_FIGURES. Returns
  // false when a figure is missing on either side.
  bool print_summary(const std::string &title, const std::vector<Figure> &figures,
                     const char *ref_name = "libldap") const {
    const bool any = std::any_of(figures.begin(), figures.end(),
                                 [this](const Figure &f) { return stats(f, true) || stats(f, false); });
    if (!any && failed_.empty()) return false;  // nothing ran (a filter)
    std::printf("\n%s\n", title.c_str());
    std::printf("ours and OpenLDAP's %s in the same run; median of the repetitions (interleaved),\n"
                "spread min-max and CV; ratio = ours / %s of the medians\n\n",
                ref_name, ref_name);
    std::printf("%-56s %-34s %-34s %6s\n", "figure", "ours", ref_name, "ratio");
    bool complete = true;
    FILE *tsv = nullptr;
    if (const char *path = std::getenv("DZ_BENCH_FIGURES"); path != nullptr && *path != '\0')
      tsv = std::fopen(path, "a");
    for (const Figure &f : figures) {
      auto o = stats(f, true), r = stats(f, false);
      if (!o && !r) continue;  // not run (a filter)
      if (!o || !r) {
        std::printf("%-56s missing (%s)\n", f.label.c_str(), !o ? "ours" : "libldap");
        complete = false;
        continue;
      }
      double ratio = r->median != 0 ? o->median / r->median : std::nan("");
      std::printf("%-56s %-34s %-34s %6.2f\n", f.label.c_str(), cell(*o, f.unit).c_str(), cell(*r, f.unit).c_str(),
                  ratio);
      if (tsv != nullptr)
        std::fprintf(tsv, "%s\t%.6g\t%.6g\t%.4f\t%zu\t%s\t%s\n", f.key.c_str(), o->median, r->median, ratio,
                     std::min(o->n, r->n), f.unit.c_str(), f.label.c_str());
    }
    if (tsv != nullptr) std::fclose(tsv);
    for (const std::string &why : failed_) std::printf("failed: %s\n", why.c_str());
    std::fflush(stdout);
    return complete && failed_.empty();
  }

  // "12.3 ms (11.9-13.0, 2.1 %, n=5)"
  static std::string cell(const Stats &s, const std::string &unit) {
    char buf[128];
    if (s.from_aggregates)
      std::snprintf(buf, sizeof buf, "%s %s (CV %.1f %%, n=%zu)", number(s.median).c_str(), unit.c_str(),
                    s.cv * 100, s.n);
    else
      std::snprintf(buf, sizeof buf, "%s %s (%s-%s, %.1f %%, n=%zu)", number(s.median).c_str(), unit.c_str(),
                    number(s.min).c_str(), number(s.max).c_str(), s.cv * 100, s.n);
    return buf;
  }

  // Three significant digits, no exponent.
  static std::string number(double x) {
    char buf[64];
    double a = std::fabs(x);
    int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
  }

 private:
  using Key = std::pair<std::string, int>;
  std::map<Key, std::vector<Run>> iterations_;
  std::map<Key, std::map<std::string, Run>> aggregates_;
  std::vector<std::string> failed_;
};

// The program's defaults ahead of its own arguments (which override
// them): repetitions interleaved at random, so that neither library meets
// a server or a cache the other has just warmed.
inline std::vector<char *> with_defaults(int argc, char **argv, const char *repetitions) {
  static std::string reps;
  reps = std::string("--benchmark_repetitions=") + repetitions;
  std::vector<char *> args{argv[0], reps.data(), const_cast<char *>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  return args;
}

}  // namespace benchsummary

#endif
