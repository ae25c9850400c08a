// The steady state of 1,000 random cells around the bundled example: this
// program's call (cb::steady::find_steady_state) against KINSOL with an
// analytic Jacobian, with and without positivity constraints. The three
// take turns over the whole set, several rounds; the figures are the least
// round of each, per call. Before any timing every cell's answers are
// compared: the benchmark fails unless the constrained peer gets every cell
// right and within 1e-12 of this program's answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/peers/cells.hpp"
#include "bench/peers/kinsol_steady.hpp"
#include "bench/peers/steady_check.hpp"
#include "steady/steady_state.hpp"

namespace {

using cb::peers::KinsolSteady;

template <class Solve>
double seconds_per_call(const std::vector<cb::ModelParams>& cells, Solve solve) {
  const auto start = std::chrono::steady_clock::now();
  for (const cb::ModelParams& p : cells)
    solve(p);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count() / static_cast<double>(cells.size());
}

void BM_SteadyAgainstKinsol(benchmark::State& state) {
  const std::vector<cb::ModelParams> cells = cb::peers::random_cells(
      cb::peers::example_cell(CELLBALANCE_EXAMPLE), cb::peers::kRandomCells, cb::peers::kCellSeed);
  KinsolSteady constrained(true), unconstrained(false);
  const cb::peers::SteadyComparison with = cb::peers::compare_steady(cells, constrained);
  const cb::peers::SteadyComparison without = cb::peers::compare_steady(cells, unconstrained);
  if (with.agree != static_cast<int>(cells.size())) {
    std::fputs(with.disagreements().c_str(), stderr);
    state.SkipWithError("the constrained peer does not give this program's answer on every cell");
    return;
  }
  std::fputs(without.disagreements().c_str(), stdout);

  // What the peer gives: the state, checked as this program checks it (its
  // residuals, the batch search's potential), without the stability analysis.
  cb::steady::SteadyOptions state_only;
  state_only.stability = false;
  double program = 1e30, program_state = 1e30, kinsol = 1e30, kinsol_free = 1e30;
  long program_iterations = 0, kinsol_iterations = 0;
  for (auto _ : state) {
    const int rounds = static_cast<int>(state.range(0));
    for (int round = 0; round < rounds; ++round) {
      program_iterations = kinsol_iterations = 0;
      program = std::min(program, seconds_per_call(cells, [&](const cb::ModelParams& p) {
                           const auto r = cb::steady::find_steady_state(p);
                           program_iterations += r.summary.iterations;
                           benchmark::DoNotOptimize(r.state.na);
                         }));
      program_state =
          std::min(program_state, seconds_per_call(cells, [&](const cb::ModelParams& p) {
                     const auto r = cb::steady::find_steady_state(p, state_only);
                     benchmark::DoNotOptimize(r.state.na);
                   }));
      kinsol = std::min(kinsol, seconds_per_call(cells, [&](const cb::ModelParams& p) {
                          const auto r = constrained.solve(p);
                          kinsol_iterations += r.iterations;
                          benchmark::DoNotOptimize(r.state.na);
                        }));
      kinsol_free = std::min(kinsol_free, seconds_per_call(cells, [&](const cb::ModelParams& p) {
                               const auto r = unconstrained.solve(p);
                               benchmark::DoNotOptimize(r.state.na);
                             }));
    }
  }
  const double n = static_cast<double>(cells.size());
  state.counters["program_us"] = program * 1e6;
  state.counters["kinsol_us"] = kinsol * 1e6;
  state.counters["kinsol_over_program"] = kinsol / program;
  state.counters["program_state_us"] = program_state * 1e6;
  state.counters["kinsol_over_program_state"] = kinsol / program_state;
  state.counters["unconstrained_us"] = kinsol_free * 1e6;
  state.counters["unconstrained_over_program"] = kinsol_free / program;
  state.counters["program_right"] = with.program_right;
  state.counters["kinsol_right"] = with.peer_right;
  state.counters["unconstrained_right"] = without.peer_right;
  state.counters["unconstrained_wrong_claims"] = without.peer_claimed_wrongly;
  state.counters["largest_difference"] = with.largest_difference;
  state.counters["program_iterations"] = static_cast<double>(program_iterations) / n;
  state.counters["kinsol_iterations"] = static_cast<double>(kinsol_iterations) / n;
}

}  // namespace

// The argument is the number of rounds.
BENCHMARK(BM_SteadyAgainstKinsol)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
