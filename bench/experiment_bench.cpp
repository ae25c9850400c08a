// A 1000-time-unit ouabain protocol from the steady state with each
// integrator.
#include <benchmark/benchmark.h>

#include "experiment/course.hpp"
#include "experiment/protocol.hpp"

namespace {

cb::experiment::Protocol ouabain(const char* integrator) {
  const std::string text = std::string("base = \"") + CELLBALANCE_EXAMPLE + "\"\nintegrator = \"" +
                           integrator +
                           "\"\nsample = 1\n"
                           "[[stage]]\nname = \"control\"\nduration = 100\n"
                           "[[stage]]\nname = \"ouabain\"\nduration = 900\n"
                           "set = { beta = 0, alpha = 0 }\n";
  cb::experiment::Protocol protocol;
  (void)cb::experiment::parse_protocol(text, "ouabain.toml", ".", protocol);
  return protocol;
}

void run(benchmark::State& state, const char* integrator) {
  const cb::experiment::Protocol protocol = ouabain(integrator);
  cb::experiment::CourseResult result;
  for (auto _ : state) {
    long rows = 0;
    result = cb::experiment::run_course(protocol, [&](const cb::experiment::CourseRow&) {
      ++rows;
      return true;
    });
    benchmark::DoNotOptimize(rows);
  }
  if (result.end != cb::experiment::CourseEnd::kComplete) state.SkipWithError("course failed");
  state.counters["steps"] = static_cast<double>(result.steps);
  state.counters["rows"] = static_cast<double>(result.rows);
}

void BM_OuabainAdaptive(benchmark::State& state) {
  run(state, "adaptive");
}
void BM_OuabainEuler(benchmark::State& state) {
  run(state, "euler");
}

}  // namespace

BENCHMARK(BM_OuabainAdaptive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OuabainEuler)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
