// What the Python package costs over the library it binds: run() on the
// bundled example against the batch run in C++, and steady_state() against
// the solve alone. Python is embedded and imports the package of this build.

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <fstream>
#include <iterator>
#include <string>

#include "run/explain.hpp"
#include "run/run.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"

namespace py = pybind11;

namespace {

std::string example_text() {
  std::ifstream in(CELLBALANCE_EXAMPLE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

cb::ModelParams example_params() {
  cb::ModelParams p{};
  cb::read_params_file(CELLBALANCE_EXAMPLE, p);
  return p;
}

// One interpreter for the whole process: NumPy cannot be loaded twice.
py::module_& package() {
  static py::scoped_interpreter* interpreter = new py::scoped_interpreter;
  static py::module_ module = [] {
    py::module_::import("sys").attr("path").attr("insert")(0, CELLBALANCE_PYTHON_DIR);
    return py::module_::import("cellbalance");
  }();
  (void)interpreter;
  return module;
}

void BM_RunExample_Cpp(benchmark::State& state) {
  const std::string text = example_text();
  std::string results;
  for (auto _ : state) {
    cb::RunOutcome outcome = cb::run_cell_in_memory(text, results);
    benchmark::DoNotOptimize(outcome);
  }
}

// Params to resp1, the printed rows and the result object, as a user calls it.
void BM_RunExample_Python(benchmark::State& state) {
  py::module_& cb = package();
  const py::object run = cb.attr("run");
  const py::object params = cb.attr("read_data_file")(CELLBALANCE_EXAMPLE);
  py::dict options;
  options["trajectory"] = state.range(0) != 0;
  for (auto _ : state) {
    py::object result = run(params, **options);
    benchmark::DoNotOptimize(result.ptr());
  }
}

void BM_SteadySolve_Cpp(benchmark::State& state) {
  const cb::ModelParams p = example_params();
  for (auto _ : state) {
    cb::steady::SteadyState result = cb::steady::find_steady_state(p);
    benchmark::DoNotOptimize(result);
  }
}

// The solve and the JSON object cellbalance-steady writes, without writing it.
void BM_SteadyJson_Cpp(benchmark::State& state) {
  const cb::ModelParams p = example_params();
  for (auto _ : state) {
    nlohmann::json json = cb::steady::steady_json(cb::steady::find_steady_state(p));
    benchmark::DoNotOptimize(json);
  }
}

// The call; then also reading its state; then its whole JSON content.
void BM_SteadyState_Python(benchmark::State& state) {
  py::module_& cb = package();
  const py::object steady_state = cb.attr("steady_state");
  const py::object params = cb.attr("read_data_file")(CELLBALANCE_EXAMPLE);
  for (auto _ : state) {
    py::object result = steady_state(params);
    if (state.range(0) == 1) result = result.attr("state");
    if (state.range(0) == 2) result = result.attr("to_dict")();
    benchmark::DoNotOptimize(result.ptr());
  }
}

}  // namespace

BENCHMARK(BM_RunExample_Cpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunExample_Python)
    ->ArgName("trajectory")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadySolve_Cpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyJson_Cpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyState_Python)
    ->ArgName("then")  // 0 nothing, 1 .state, 2 .to_dict()
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
