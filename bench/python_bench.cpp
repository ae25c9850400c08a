// What the Python package costs over the library it binds: run() on the
// bundled example against the batch run in C++, steady_state() against the
// solve alone, and a steady sweep against the C++ sweep with its memory at
// the peak. Python is embedded and imports the package of this build.

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench/peers/cells.hpp"
#include "experiment/course.hpp"
#include "experiment/csv.hpp"
#include "experiment/protocol.hpp"
#include "model/names.hpp"
#include "run/run.hpp"
#include "run/tool_data.hpp"
#include "steady/report.hpp"
#include "steady/steady_state.hpp"
#include "sweep/collect.hpp"

namespace py = pybind11;

namespace {

std::string example_text() {
  std::ifstream in(CELLBALANCE_EXAMPLE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

cb::ModelParams example_params() {
  cb::BaseData data;
  cb::read_tool_data_file(CELLBALANCE_EXAMPLE, data);
  return data.params;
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

// The bundled ouabain protocol (from the balanced state), with each row's
// pathway fluxes or without: read, then its course with every row's numbers
// kept, as experiment() hands them over.
void BM_Experiment_Cpp(benchmark::State& state) {
  const bool pathways = state.range(0) != 0;
  for (auto _ : state) {
    cb::experiment::Protocol protocol;
    if (cb::experiment::read_protocol(CELLBALANCE_OUABAIN, protocol))
      state.SkipWithError("no protocol");
    std::vector<double> numbers;
    const auto result =
        cb::experiment::run_course(protocol, [&](const cb::experiment::CourseRow& row) {
          numbers.push_back(row.t);
          cb::experiment::course_numbers(row, pathways, numbers);
          return true;
        });
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(numbers.data());
  }
}

void BM_Experiment_Python(benchmark::State& state) {
  py::module_& cb = package();
  const py::object experiment = cb.attr("experiment");
  py::dict options;
  options["pathways"] = state.range(0) != 0;
  for (auto _ : state) {
    py::object table = experiment(CELLBALANCE_OUABAIN, **options);
    benchmark::DoNotOptimize(table.ptr());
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

// The same cells as Params, as a user would make them: the example with
// every value replaced by the C++ cell's.
std::vector<py::object> python_cells(const std::vector<cb::ModelParams>& cells) {
  py::module_& cb = package();
  const py::object example = cb.attr("read_data_file")(CELLBALANCE_EXAMPLE);
  std::vector<py::object> out;
  for (const cb::ModelParams& p : cells) {
    py::dict values;
    for (int field = 0; field < cb::kFieldCount; ++field)
      if (field != cb::kHpField)
        values[py::str(std::string(cb::kFieldNames[static_cast<std::size_t>(field)].name))] =
            cb::field_value(p, field);
    out.push_back(example.attr("replace")(**values));
  }
  return out;
}

// The C++ call and the Python call a user makes on the same cells, taking
// turns cell by cell, `rounds` passes through the cells (the example alone,
// or the 1,000 random cells around it). Per call, the mean over the cells of
// each cell's least time, for each: a busy machine's stalls fall out.
void BM_SteadyOverhead(benchmark::State& state) {
  const cb::ModelParams example = cb::peers::example_cell(CELLBALANCE_EXAMPLE);
  const std::vector<cb::ModelParams> cells =
      state.range(0) == 1
          ? std::vector<cb::ModelParams>{example}
          : cb::peers::random_cells(example, cb::peers::kRandomCells, cb::peers::kCellSeed);
  const std::vector<py::object> params = python_cells(cells);
  const py::object steady_state = package().attr("steady_state");
  using clock = std::chrono::steady_clock;
  const int rounds = state.range(0) == 1 ? 2000 : 20;
  std::vector<clock::duration> cpp(cells.size(), clock::duration::max());
  std::vector<clock::duration> python(cells.size(), clock::duration::max());
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto t0 = clock::now();
        cb::steady::SteadyState result = cb::steady::find_steady_state(cells[i]);
        const auto t1 = clock::now();
        py::object found = steady_state(params[i]);
        const auto t2 = clock::now();
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(found.ptr());
        cpp[i] = std::min(cpp[i], t1 - t0);
        python[i] = std::min(python[i], t2 - t1);
        // The same cell on both sides.
        if (round == 0 && found.attr("state").attr("na").cast<double>() != result.state.na)
          state.SkipWithError("the Python call found another state");
      }
    }
  }
  const auto per_call = [&](const std::vector<clock::duration>& least) {
    clock::duration sum{};
    for (clock::duration d : least)
      sum += d;
    return std::chrono::duration<double, std::micro>(sum).count() /
           static_cast<double>(cells.size());
  };
  state.counters["cpp_us"] = per_call(cpp);
  state.counters["python_us"] = per_call(python);
  state.counters["over_us"] = per_call(python) - per_call(cpp);
}

// A grid of the example's neighbours: 1000 values of pk for each beta.
std::string sweep_description(std::int64_t variants) {
  return "beta lin 0.01 0.03 " + std::to_string(variants / 1000) + "\npk lin 0.005 0.02 1000\n";
}

unsigned all_cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// A line of /proc/self/status in bytes (VmRSS: resident now, VmHWM: its peak).
double status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  return 0.0;
}

// The C++ sweep alone: every steady state, its cells handed to a sink that
// keeps nothing; on `jobs` workers (0: every core).
void BM_SteadySweep_Cpp(benchmark::State& state) {
  cb::BaseData base;
  base.params = example_params();
  cb::sweep::Sweep grid;
  (void)cb::sweep::parse_sweep(sweep_description(state.range(0)), grid);
  const cb::sweep::VariantSource source = cb::sweep::grid_source(base, grid, "", "");
  cb::sweep::CollectOptions options;
  options.jobs = state.range(1) == 0 ? all_cores() : static_cast<unsigned>(state.range(1));
  options.steady = true;
  for (auto _ : state) {
    const auto report = cb::sweep::collect_rows(source, options, [](auto, auto, const auto&) {});
    if (report.status != cb::sweep::SweepStatus::kComplete) state.SkipWithError("sweep failed");
  }
  state.counters["per_variant"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// sweep(params, axes, steady=True) on `jobs` workers, and the resident memory
// it takes at its peak over what the process held before (the kernel's
// high-water mark, reset before each call), per variant, beside the bytes
// per row of the table it returns.
void BM_SteadySweep_Python(benchmark::State& state) {
  py::module_& cb = package();
  const py::object sweep = cb.attr("sweep");
  const py::object params = cb.attr("read_data_file")(CELLBALANCE_EXAMPLE);
  const py::str description(sweep_description(state.range(0)));
  py::dict options;
  options["steady"] = true;
  options["progress"] = false;
  if (state.range(1) != 0) options["jobs"] = state.range(1);
  double peak = 0.0, table = 0.0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_bytes("VmRSS");
    py::object rows = sweep(params, description, **options);
    peak = std::max(peak, status_bytes("VmHWM") - before);
    table = rows.attr("nbytes").cast<double>();
  }
  const auto variants = static_cast<double>(state.range(0));
  state.counters["per_variant"] = benchmark::Counter(
      variants, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_bytes_per_variant"] = peak / variants;
  state.counters["table_bytes_per_variant"] = table / variants;
}

// The same grid as batch runs: the C++ sweep's rows as numbers (what the
// Python sweep collects), against sweep(params, axes), both on `jobs`
// workers (0: every core).
void BM_RunSweep_Cpp(benchmark::State& state) {
  cb::BaseData base;
  base.params = example_params();
  cb::sweep::Sweep grid;
  (void)cb::sweep::parse_sweep(sweep_description(state.range(0)), grid);
  const cb::sweep::VariantSource source = cb::sweep::grid_source(base, grid, "", "");
  cb::sweep::CollectOptions options;
  options.jobs = state.range(1) == 0 ? all_cores() : static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    const auto report = cb::sweep::collect_rows(source, options, [](auto, auto, const auto&) {});
    if (report.status != cb::sweep::SweepStatus::kComplete) state.SkipWithError("sweep failed");
  }
}

void BM_RunSweep_Python(benchmark::State& state) {
  py::module_& cb = package();
  const py::object sweep = cb.attr("sweep");
  const py::object params = cb.attr("read_data_file")(CELLBALANCE_EXAMPLE);
  const py::str description(sweep_description(state.range(0)));
  py::dict options;
  options["progress"] = false;
  if (state.range(1) != 0) options["jobs"] = state.range(1);
  for (auto _ : state) {
    py::object rows = sweep(params, description, **options);
    benchmark::DoNotOptimize(rows.ptr());
  }
}

}  // namespace

BENCHMARK(BM_RunExample_Cpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunExample_Python)
    ->ArgName("trajectory")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Experiment_Cpp)->ArgName("pathways")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Experiment_Python)->ArgName("pathways")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadySolve_Cpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyJson_Cpp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyState_Python)
    ->ArgName("then")  // 0 nothing, 1 .state, 2 .to_dict()
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyOverhead)
    ->ArgName("cells")  // 1: the example; 1000: the random cells around it
    ->Arg(1)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SteadySweep_Cpp)
    ->ArgNames({"variants", "jobs"})
    ->Args({20'000, 1})
    ->Args({20'000, 0})
    ->Args({200'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SteadySweep_Python)
    ->ArgNames({"variants", "jobs"})
    ->Args({20'000, 1})
    ->Args({20'000, 0})
    ->Args({200'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_RunSweep_Cpp)
    ->ArgNames({"variants", "jobs"})
    ->Args({2'000, 1})
    ->Args({2'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RunSweep_Python)
    ->ArgNames({"variants", "jobs"})
    ->Args({2'000, 1})
    ->Args({2'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
