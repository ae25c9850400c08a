// The steady state found directly against stepping the model until it
// settles, and a steady-state sweep on 1, 2, 4 and 8 workers and on every
// core.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "model/stepper.hpp"
#include "run/data_file.hpp"
#include "run/tool_data.hpp"
#include "steady/steady_state.hpp"
#include "sweep/runner.hpp"

namespace {

const char* const kExample =
    "Example cell\r\n"
    "140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 500\r\n"
    "end\r\n";

cb::ModelParams example() {
  cb::DataFile file;
  file.open_text(kExample);
  cb::ModelParams p{};
  cb::read_data_file(file, p);
  return p;
}

void BM_SteadyStateOfExample(benchmark::State& state) {
  const cb::ModelParams p = example();
  for (auto _ : state) {
    const auto r = cb::steady::find_steady_state(p);
    benchmark::DoNotOptimize(r.state.na);
  }
}

// The model's stepper from the data file's state until the sum of the
// absolute rates is below 1e-10.
void BM_SteppingUntilAtRest(benchmark::State& state) {
  const cb::ModelParams p = example();
  long steps = 0;
  for (auto _ : state) {
    cb::CellState s{};
    cb::init_cell_state(p, s);
    cb::LowSodiumRecord low;
    cb::EulerStepper stepper(p, s, low, cb::PotentialSearch::kFast);
    cb::step_until(stepper, cb::StopToken{}, [&](const cb::EulerStepper& stepped) {
      const cb::CellState& now = stepped.state();
      const double motion = std::fabs(now.prna.value()) + std::fabs(now.prk.value()) +
                            std::fabs(now.prl.value()) + std::fabs(now.prcl.value());
      return !(motion < 1e-10) || stepped.steps() == 1;
    });
    steps = stepper.steps();
  }
  state.counters["steps"] = static_cast<double>(steps);
}

// 100,000 variants of the example around its constants, one steady state
// each, on `threads` cores.
void BM_SteadySweep(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("cellbalance-steady-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  cb::BaseData base;
  (void)cb::read_tool_data_text(kExample, "example", base);
  cb::sweep::Sweep sweep;
  (void)cb::sweep::parse_sweep(
      "beta log 0.01 0.04 100\npk log 0.005 0.02 100\npna log 0.0005 0.002 10\n", sweep);
  const cb::sweep::VariantSource source = cb::sweep::grid_source(base, sweep, "", "");
  cb::sweep::SweepOptions options;
  options.jobs = static_cast<unsigned>(state.range(0));
  options.quiet = true;
  options.steady = true;
  options.csv_path = (folder / "steady.csv").string();
  for (auto _ : state) {
    const auto report = cb::sweep::run_sweep(source, options);
    if (report.status != cb::sweep::SweepStatus::kComplete) state.SkipWithError("sweep failed");
  }
  std::filesystem::remove_all(folder);
  state.counters["states_per_second"] = benchmark::Counter(
      static_cast<double>(source.count), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["per_variant"] = benchmark::Counter(
      static_cast<double>(source.count),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The least of several sweeps on each number of workers: what one costs
// when nothing else holds the cores.
double least(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_SteadyStateOfExample);
BENCHMARK(BM_SteppingUntilAtRest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadySweep)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", least)
    ->DisplayAggregatesOnly(true);

BENCHMARK_MAIN();
