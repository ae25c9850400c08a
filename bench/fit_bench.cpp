// Fits of the example cell's five constants (beta, pk, pna, pcl, inkcc)
// with 32 starts on every core and the profile of every constant, as the
// program fits by default: to steady-state data alone, and with one ouabain
// course; the latter also without profiles, and its curves with their bands.
// The data are the model's values at the example's constants, with standard
// deviations of 5%.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fit/description.hpp"
#include "fit/model.hpp"
#include "fit/solver.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSteady =
    "[[data]]\ncondition = \"steady\"\nna = [1, 1]\nk = [1, 1]\ncl = [1, 1]\nU_mV = [1, 1]\n"
    "\"K.PUMPN.in\" = [1, 1]\n\"K.NKCC.in\" = [1, 1]\n";
constexpr const char* kOuabain =
    "[[data]]\nprotocol = \"ouabain.toml\"\ntimes = [30, 60, 120]\n"
    "na = [[1, 1], [1, 1], [1, 1]]\nk = [[1, 1], [1, 1], [1, 1]]\n"
    "cl = [[1, 1], [1, 1], [1, 1]]\nU_mV = [[1, 1], [1, 1], [1, 1]]\n";

// The description, with every value the model's at the base file's
// constants.
cb::fit::FitDescription description(bool with_course) {
  const fs::path folder =
      fs::temp_directory_path() / ("cellbalance-fit-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::copy_file(CELLBALANCE_EXAMPLE_DIR "/datap1.txt", folder / "datap1.txt",
                fs::copy_options::overwrite_existing);
  fs::copy_file(CELLBALANCE_EXAMPLE_DIR "/ouabain.toml", folder / "ouabain.toml",
                fs::copy_options::overwrite_existing);
  std::string text =
      "base = \"datap1.txt\"\nfit = { beta = [0.001, 1], pk = [1e-4, 0.1], pna = [1e-5, 0.01], "
      "pcl = [1e-5, 0.1], inkcc = [1e-10, 1e-6] }\n";
  text += kSteady;
  if (with_course) text += kOuabain;
  cb::fit::FitDescription fit;
  const auto error = cb::fit::parse_fit(text, "bench.toml", folder, fit);
  fs::remove_all(folder);
  if (error) return fit;
  std::vector<double> truth;
  for (const cb::fit::FittedConstant& c : fit.constants)
    truth.push_back(cb::to_double(fit.base.params.*cb::kParamFields<cb::Real>[c.field].field));
  const cb::fit::Evaluation e = cb::fit::FitModel(fit).evaluate(truth, false);
  int i = 0;
  for (cb::fit::DataSet& set : fit.data)
    for (cb::fit::Measurement& m : set.measurements) {
      m.value = e.values[i++];
      m.sd = 0.05 * std::fabs(m.value);
    }
  return fit;
}

void run(benchmark::State& state, bool with_course, bool profile) {
  const cb::fit::FitDescription fit = description(with_course);
  if (fit.data.empty()) {
    state.SkipWithError("the description does not read");
    return;
  }
  const cb::fit::FitModel model(fit);
  cb::fit::FitOptions options;
  options.starts = 32;
  options.profile = profile;
  cb::fit::FitResult result;
  for (auto _ : state) {
    result = cb::fit::run_fit(model, options);
    benchmark::DoNotOptimize(result.summary.best);
  }
  // Exact data: the best fit must return to the constants they were made with.
  if (!result.ok || !(result.chi2 < 1e-12)) state.SkipWithError("no exact fit");
  state.counters["same_minimum"] = result.summary.same_minimum;
  long iterations = 0;
  for (const cb::fit::StartResult& s : result.summary.starts)
    iterations += s.iterations;
  state.counters["iterations"] = static_cast<double>(iterations);
  long points = 0;
  for (const cb::fit::ParameterResult& p : result.parameters)
    points += static_cast<long>(p.profile.size());
  state.counters["profile_points"] = static_cast<double>(points);
}

void BM_FitSteadyState(benchmark::State& state) {
  run(state, false, true);
}
void BM_FitSteadyStateAndOuabain(benchmark::State& state) {
  run(state, true, true);
}
void BM_FitSteadyStateAndOuabainWithoutProfiles(benchmark::State& state) {
  run(state, true, false);
}

// The fitted course and its bands over the confidence set of the profiles.
void BM_BandsOfTheOuabainFit(benchmark::State& state) {
  const cb::fit::FitDescription fit = description(true);
  if (fit.data.empty()) {
    state.SkipWithError("the description does not read");
    return;
  }
  const cb::fit::FitModel model(fit);
  cb::fit::FitOptions options;
  options.starts = 32;
  const cb::fit::FitResult result = cb::fit::run_fit(model, options);
  for (auto _ : state) {
    const std::vector<cb::fit::Curve> curves = cb::fit::fitted_curves(model, result, 0);
    benchmark::DoNotOptimize(curves.data());
  }
  state.counters["courses"] = static_cast<double>(result.confidence_set.size());
}

}  // namespace

BENCHMARK(BM_FitSteadyState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitSteadyStateAndOuabain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitSteadyStateAndOuabainWithoutProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BandsOfTheOuabainFit)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
