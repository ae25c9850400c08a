// A 1000-time-unit ouabain protocol from the steady state with each
// integrator, and protocols of many short stages, whose cost per stage must
// not grow with their number.
#include <benchmark/benchmark.h>

#include "experiment/course.hpp"
#include "experiment/protocol.hpp"

namespace {

// The text names two stages, 100 units at the base file's constants and 900 with beta and alpha at
// 0, which together make the 1000 units. The integrator's name is pasted in between quotes, so two
// calls differ in the method alone.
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
  // The protocol is parsed before this loop, so the timings hold run_course and its row callback
  // alone. rows restarts at 0 on every pass, and result keeps the last pass for the check and the
  // counters below.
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

// `stages` stages of duration 1 that toggle the pump, rows every 1.
cb::experiment::Protocol many_stages(long stages, const char* integrator) {
  std::string text = std::string("base = \"") + CELLBALANCE_EXAMPLE + "\"\nintegrator = \"" +
                     integrator + "\"\nsample = 1\n";
  // Even stages set beta to 0.01 and odd ones to 0.02, so three stages give 0.01, 0.02, 0.01 and
  // every boundary changes a constant.
  for (long i = 0; i < stages; ++i)
    text += i % 2 == 0 ? "[[stage]]\nduration = 1\nset = { beta = 0.01 }\n"
                       : "[[stage]]\nduration = 1\nset = { beta = 0.02 }\n";
  cb::experiment::Protocol protocol;
  (void)cb::experiment::parse_protocol(text, "stages.toml", ".", protocol);
  return protocol;
}

// Time per stage is the figure: flat from 1,000 to 100,000 stages.
void BM_ManyStages(benchmark::State& state, const char* integrator) {
  const cb::experiment::Protocol protocol = many_stages(state.range(0), integrator);
  cb::experiment::CourseResult result;
  for (auto _ : state) {
    result =
        cb::experiment::run_course(protocol, [](const cb::experiment::CourseRow&) { return true; });
  }
  if (result.end != cb::experiment::CourseEnd::kComplete) state.SkipWithError("course failed");
  // The rate flag gives stages times iterations over the measured time, and kInvert turns that
  // into seconds per stage: 1,000 stages in 0.05 s are 20,000 per second, shown as 50
  // microseconds.
  state.counters["per_stage"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
// Iterations(1) fixes a single pass per size; otherwise the library would choose the number of
// passes itself, to fill its minimum time.
BENCHMARK_CAPTURE(BM_ManyStages, adaptive, "adaptive")
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ManyStages, euler, "euler")
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
