// A sweep of 10,000 short runs (hp 1) of the bundled example's neighbours,
// as cellbalance-sweep runs it without --keep, on 1, 2, 4 and 8 workers and
// on every core; the summary after the table gives the cost per variant and
// the speed-up over one worker.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run/tool_data.hpp"
#include "sweep/runner.hpp"

namespace {

const char* const kExampleAtHpOne =
    "Example cell, a row after every step\r\n"
    "140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 1\r\n"
    "end\r\n";

constexpr double kVariants = 10000;

// The least of several sweeps: what one costs when nothing else holds the
// cores.
double least(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

unsigned all_cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

void BM_SweepAtHpOne(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("cellbalance-sweep-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  cb::BaseData base;
  (void)cb::read_tool_data_text(kExampleAtHpOne, "example", base);
  cb::sweep::Sweep sweep;
  (void)cb::sweep::parse_sweep("beta log 0.01 0.04 100\npk log 0.005 0.02 100\n", sweep);
  const cb::sweep::VariantSource source = cb::sweep::grid_source(base, sweep, "", "");
  cb::sweep::SweepOptions options;
  options.jobs = static_cast<unsigned>(state.range(0));
  options.quiet = true;
  options.csv_path = (folder / "sweep.csv").string();
  for (auto _ : state) {
    const auto report = cb::sweep::run_sweep(source, options);
    if (report.status != cb::sweep::SweepStatus::kComplete) state.SkipWithError("sweep failed");
  }
  std::filesystem::remove_all(folder);
  state.counters["per_variant"] = benchmark::Counter(
      kVariants, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Prints the cost per variant and the speed-up over one worker.
class SpeedUpReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.aggregate_name == "min")
        seconds_[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostringstream out;
    const auto one = seconds_.find(name(1));
    for (unsigned jobs : {1u, 2u, 4u, 8u, all_cores()}) {
      const auto it = seconds_.find(name(jobs));
      if (it == seconds_.end() || one == seconds_.end()) continue;
      char line[160];
      // Times are in milliseconds per sweep of kVariants variants.
      std::snprintf(line, sizeof line, "-j %-3u %8.2f us per variant, speed-up %5.2f\n", jobs,
                    it->second * 1000.0 / kVariants, one->second / it->second);
      out << line;
    }
    GetOutputStream() << out.str();
  }

 private:
  static std::string name(unsigned jobs) {
    return "BM_SweepAtHpOne/" + std::to_string(jobs) + "/iterations:1/repeats:7/real_time";
  }
  std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK(BM_SweepAtHpOne)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<int>(all_cores()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", least)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SpeedUpReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
