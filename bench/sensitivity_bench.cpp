// The sensitivity program's two targets: the example's exact local
// coefficients (every output in every constant, the steady state included),
// and a Sobol analysis of the 14 pathway constants with 2^13 rows (samples
// N = 2^12, the indices at N and 2N; 245,760 steady states) on every core,
// bootstrap included.
#include <benchmark/benchmark.h>

#include <thread>

#include "run/tool_data.hpp"
#include "sensitivity/global.hpp"
#include "sensitivity/local.hpp"
#include "sensitivity/ranges.hpp"

namespace {

const std::string kExamples = CELLBALANCE_EXAMPLE_DIR;

void BM_LocalCoefficientsOfExample(benchmark::State& state) {
  cb::BaseData data;
  if (!cb::read_tool_data_file(kExamples + "/datap1.txt", data).ok) {
    state.SkipWithError("the example cannot be read");
    return;
  }
  std::size_t outputs = 0;
  for (auto _ : state) {
    const auto r = cb::sensitivity::steady_coefficients(data.params);
    outputs = r.coefficients.outputs.size();
    benchmark::DoNotOptimize(r.coefficients.c.data());
  }
  state.counters["outputs"] = static_cast<double>(outputs);
}
BENCHMARK(BM_LocalCoefficientsOfExample)->Unit(benchmark::kMicrosecond);

void BM_SobolOfExample(benchmark::State& state) {
  cb::sensitivity::Ranges ranges;
  if (const auto error = cb::sensitivity::read_ranges(kExamples + "/ranges.toml", ranges)) {
    state.SkipWithError(error->text().c_str());
    return;
  }
  cb::sensitivity::GlobalOptions options;
  options.samples = 4096;
  options.seed = ranges.seed;
  options.bootstrap = ranges.bootstrap;
  options.jobs = static_cast<unsigned>(state.range(0));
  const cb::sensitivity::Model model = cb::sensitivity::steady_model(ranges);
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    const auto r = cb::sensitivity::sobol_indices(
        ranges.factors, static_cast<int>(ranges.outputs.size()), model, options);
    evaluations = r.counts.evaluations;
    benchmark::DoNotOptimize(r.index.data());
  }
  state.counters["steady_states"] = static_cast<double>(evaluations);
  state.counters["constants"] = static_cast<double>(ranges.factors.size());
}
BENCHMARK(BM_SobolOfExample)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
