// The cost of the potential search, the flux law, one step and a maximal run,
// each through the fast search and through the point-by-point one side by
// side, and per step on five cells with the x86-64-v3 build of the hot code
// and with the portable one. A maximal run compares the whole results file
// of the two paths and fails when they differ; the summary after the table
// gives the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/dispatch.hpp"
#include "model/flux_law.hpp"
#include "model/potential.hpp"
#include "model/stepper.hpp"
#include "run/run.hpp"

namespace {

// Live and peak heap bytes of the process, to show that a run holds nothing
// per step.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + sizeof(std::max_align_t));
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  live_bytes += size;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return static_cast<char*>(block) + sizeof(std::max_align_t);
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
  live_bytes -= *static_cast<std::size_t*>(block);
  std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}

namespace {

// The bundled example with every rate constant a thousand times smaller, so
// that the cell is still moving after ten intervals of the largest hp.
const char* const kSlowExample =
    "Example cell, rate constants scaled by 1/1000\r\n"
    "140 5 110 2 48 1 15 140 0.5 55 0.00001 0.00002 1.5 0.000001 0.00001\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.000001 0.000002 0 0.00000001 0 0.0000000003 0.00000000001 0.0000001 0.0000001 32767\r\n"
    "end of data\r\n";

// A cell dominated by its Cl channel, near Cl equilibrium: its potential stays
// between -11 and -13 mV, where the scan runs nearly to the end of its range.
const char* const kNearZeroCell =
    "Cl-dominated cell near -12 mV, slow\r\n"
    "140 5 110 2 48 1 15 140 0.5 90 0.000001 0.000002 1.5 0.0000001 0.000001\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.0000001 0.000005 0 0.000000001 0 0.00000000003 0.000000000001 0.00000001 "
    "0.00000001 32767\r\n"
    "end of data\r\n";

// Three more slow cells: potentials near -0.3 and near -5 in RT/F units
// (about -8 and -133 mV), and one near -31 mV.
const char* const kMinusEightCell =
    "Cl-dominated cell near -8 mV, slow\r\n"
    "140 5 110 2 48 1 15 140 0.5 85 0.000001 0.000002 1.5 0.0000001 0.000001\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.0000001 0.00003 0 0.000000001 0 0.00000000003 0.000000000001 0.00000001 "
    "0.00000001 32767\r\n"
    "end of data\r\n";

const char* const kMinusFiveUnitsCell =
    "K-dominated cell in a medium with little K, near -133 mV, slow\r\n"
    "140 0.9 110 2 48 1 15 140 0.5 55 0.00001 0.00002 1.5 0.0000001 0.0001\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.0000001 0.0000001 0 0.00000001 0 0.0000000003 0.00000000001 0.0000001 0.0000001 "
    "32767\r\n"
    "end of data\r\n";

const char* const kMinusThirtyOneCell =
    "Cell near -31 mV, slow\r\n"
    "140 5 110 2 48 1 15 140 0.5 65 0.00001 0.00002 1.5 0.000001 0.00001\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.000001 0.00001 0 0.00000001 0 0.0000000003 0.00000000001 0.0000001 0.0000001 32767\r\n"
    "end of data\r\n";

constexpr int kCells = 5;

const char* cell_text(int cell) {
  switch (cell) {
    case 0:
      return kSlowExample;
    case 1:
      return kNearZeroCell;
    case 2:
      return kMinusEightCell;
    case 3:
      return kMinusFiveUnitsCell;
    default:
      break;
  }
  return kMinusThirtyOneCell;
}

const char* cell_name(int cell) {
  static const char* const names[kCells] = {"slow example", "near zero", "-8 mV", "-133 mV",
                                            "-31 mV"};
  return names[cell];
}

// The parameters and the state after the initial potential search.
struct StartingPoint {
  cb::ModelParams p;
  cb::CellState s;
};

StartingPoint starting_point(int cell) {
  std::string text;
  cb::RunOptions options;
  options.hp_cap = 0;
  const cb::RunOutcome outcome = cb::run_cell_in_memory(cell_text(cell), text, options);
  return {outcome.params, outcome.state};
}

cb::PotentialSearch search_path(const benchmark::State& state) {
  return state.range(1) != 0 ? cb::PotentialSearch::kLiteral : cb::PotentialSearch::kFast;
}

void label(benchmark::State& state) {
  state.SetLabel(std::string(cell_name(static_cast<int>(state.range(0)))) +
                 (state.range(1) != 0 ? ", literal" : ", fast"));
}

void BM_ScanAndSolve(benchmark::State& state) {
  StartingPoint start = starting_point(static_cast<int>(state.range(0)));
  const cb::PotentialSearch path = search_path(state);
  for (auto _ : state) {
    cb::find_potential(start.p, start.s, path);
    benchmark::DoNotOptimize(start.s.U);
  }
  label(state);
}

void BM_RootSolve(benchmark::State& state) {
  StartingPoint start = starting_point(static_cast<int>(state.range(0)));
  const cb::PotentialSearch path = search_path(state);
  const cb::Bracket bracket = cb::scan_potential_range(start.p, start.s, cb::kScanStart, path);
  for (auto _ : state) {
    start.s.U = cb::solve_potential(start.p, start.s, bracket, path);
    benchmark::DoNotOptimize(start.s.U);
  }
  label(state);
}

void BM_ComputeRates(benchmark::State& state) {
  StartingPoint start = starting_point(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cb::compute_rates(start.p, start.s);
    benchmark::DoNotOptimize(start.s.prna);
  }
  state.SetLabel(cell_name(static_cast<int>(state.range(0))));
}

// One printing interval of hp = 32767 steps, as a run steps it: each step's
// search starts from the previous crossing and the flux law takes exp from
// the search. `portable` runs the portable build of the hot code. The
// counter is the cost of one step.
constexpr int kIntervalSteps = 32767;

void BM_Step(benchmark::State& state) {
  const StartingPoint start = starting_point(static_cast<int>(state.range(0)));
  const bool portable = state.range(1) != 0;
  const cb::CodePath chosen = cb::active_code_path;
  if (!cb::use_code_path(portable ? cb::CodePath::kPortable : cb::CodePath::kX86_64_v3)) {
    state.SkipWithError("this processor has no x86-64-v3");
    return;
  }
  for (auto _ : state) {
    cb::LowSodiumRecord low;
    cb::CellState s = start.s;
    cb::EulerStepper stepper(start.p, s, low, cb::PotentialSearch::kFast, true);
    for (int i = 0; i < kIntervalSteps; ++i)
      stepper.step();
    benchmark::DoNotOptimize(s.na);
  }
  cb::use_code_path(chosen);
  state.counters["per_step"] = benchmark::Counter(
      kIntervalSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(std::string(cell_name(static_cast<int>(state.range(0)))) +
                 (portable ? ", portable" : ", x86-64-v3"));
}

// The results file of each cell through the literal path, the reference for
// the fast one.
std::map<int, std::string> literal_results;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path scratch_folder(const std::string& name) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("cellbalance-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::create_directories(folder);
  return folder;
}

// One whole run through the files, as the program does it; empty unless it
// printed all eleven rows.
std::string run_from_files(const std::filesystem::path& folder, const std::string& data_text,
                           cb::PotentialSearch search = cb::PotentialSearch::kFast) {
  const std::filesystem::path data = folder / "datap1.txt";
  const std::filesystem::path results = folder / "resp1.txt";
  {
    std::ofstream out(data, std::ios::binary);
    out << data_text;
  }
  cb::RunOptions options;
  options.search = search;
  const cb::RunOutcome outcome = cb::run_cell(data.c_str(), results.c_str(), options);
  if (outcome.end.kind != cb::RunEndKind::kNormal || outcome.rows_printed != 11) return {};
  return read_file(results);
}

void BM_MaximalRun(benchmark::State& state) {
  const int cell = static_cast<int>(state.range(0));
  const bool literal = state.range(1) != 0;
  const std::filesystem::path folder = scratch_folder(std::to_string(cell));
  std::string text;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    text = run_from_files(folder, cell_text(cell), search_path(state));
    peak = peak_bytes - before;
  }
  std::filesystem::remove_all(folder);
  label(state);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  if (text.empty()) {
    state.SkipWithError("the run did not print all eleven rows");
    return;
  }
  if (literal) {
    literal_results[cell] = text;
    return;
  }
  if (literal_results.count(cell) == 0) {
    const std::filesystem::path again = scratch_folder(std::to_string(cell) + "-literal");
    literal_results[cell] = run_from_files(again, cell_text(cell), cb::PotentialSearch::kLiteral);
    std::filesystem::remove_all(again);
  }
  if (literal_results[cell] != text) state.SkipWithError("resp1.txt differs from the literal path");
}

// Peak heap of one whole run for several hp: the same for all of them.
void BM_PeakHeapByHp(benchmark::State& state) {
  std::string data = kSlowExample;
  data.replace(data.rfind("32767"), 5, std::to_string(state.range(0)));
  const std::filesystem::path folder = scratch_folder("hp" + std::to_string(state.range(0)));
  std::size_t peak = 0;
  std::string text;
  for (auto _ : state) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    text = run_from_files(folder, data);
    peak = peak_bytes - before;
  }
  std::filesystem::remove_all(folder);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  if (text.empty()) state.SkipWithError("the run did not print all eleven rows");
}

void cells_and_paths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"cell", "literal"});
  for (int cell : {0, 1})
    for (int literal : {0, 1})
      b->Args({cell, literal});
}

BENCHMARK(BM_ScanAndSolve)->Apply(cells_and_paths);
BENCHMARK(BM_RootSolve)->Apply(cells_and_paths);
BENCHMARK(BM_ComputeRates)->ArgName("cell")->Arg(0)->Arg(1);
// The least of several short measurements: what a step costs when nothing
// else holds the core.
double least(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_Step)->Apply([](benchmark::internal::Benchmark* b) {
  b->ArgNames({"cell", "portable"});
  for (int portable : {0, 1})
    for (int cell = 0; cell < kCells; ++cell)
      b->Args({cell, portable});
  b->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(15);
  b->ComputeStatistics("min", least)->ReportAggregatesOnly(true);
});
BENCHMARK(BM_MaximalRun)
    ->ArgNames({"cell", "literal"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_PeakHeapByHp)
    ->ArgName("hp")
    ->Arg(1)
    ->Arg(1000)
    ->Arg(32767)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Prints the ratios of the table's times after it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && (run.run_type == Run::RT_Iteration || run.aggregate_name == "min"))
        seconds_[run.run_name.str()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostringstream out;
    for (int cell : {0, 1}) {
      const std::string base = "BM_MaximalRun/cell:" + std::to_string(cell) + "/literal:";
      ratio(out, std::string("maximal run, ") + cell_name(cell) + ": literal / fast",
            base + "1/iterations:3", 1.0, base + "0/iterations:3");
    }
    for (int cell : {0, 1}) {
      const std::string c = std::to_string(cell);
      ratio(out, std::string("one step, ") + cell_name(cell) + ": step / root solve",
            "BM_Step/cell:" + c + "/portable:0/iterations:2/repeats:15", 1.0 / kIntervalSteps,
            "BM_RootSolve/cell:" + c + "/literal:0");
    }
    GetOutputStream() << out.str();
  }

 private:
  // (top * scale) / bottom, in seconds.
  void ratio(std::ostringstream& out, const std::string& what, const std::string& top, double scale,
             const std::string& bottom) {
    const auto a = seconds_.find(top);
    const auto b = seconds_.find(bottom);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0.0) return;
    char line[160];
    std::snprintf(line, sizeof line, "%-46s %8.2f\n", what.c_str(), a->second * scale / b->second);
    out << line;
  }

  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
