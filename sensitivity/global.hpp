#pragma once
// Global sensitivity over ranges of the inputs, for any model of k inputs
// and m outputs (the cell's steady state, or a test function):
//
// - Sobol indices by Saltelli's design of 2N rows: matrices A and B from
//   the first 2N points of one 2k-dimensional Sobol sequence (Boost.Random's, unscrambled, its
//   first point, the origin, left out), and per input i the matrices AB_i
//   (A with column i of B) and BA_i, N (2k + 2) evaluations. Jansen's
//   estimators, each averaged over the two ways round:
//     ST_i = mean((f(A) - f(AB_i))^2 + (f(B) - f(BA_i))^2) / 4 / V,
//     S1_i = 1 - mean((f(B) - f(AB_i))^2 + (f(A) - f(BA_i))^2) / 4 / V,
//   V the variance of f over A and B together.
// - Morris screening: r trajectories on a grid of p levels, each moving
//   every input once by Delta = p / (2 (p - 1)) in a random order and
//   direction; mu* = mean |EE|, mu and sigma of the elementary effects
//   EE = (f(after) - f(before)) / (+-Delta), the inputs in units of their
//   range.
//
// A row of the design (or a trajectory) with any point where the model has
// no value is left out whole, so the indices describe the part of the
// ranges where it has one; the points and rows left out are counted.
// Intervals: 95% percentile bootstrap over the rows (trajectories), each
// replicate drawn from its own seeded stream: it takes the rows as
// independent draws, as a random design's are. Convergence: the indices at
// N and at 2N, the 2N design the N design with the sequence's next N points
// (the next N trajectories) after it, so that N's evaluations are reused. Every count is fixed,
// each evaluation independent and each reduction in a fixed order, so the results are the same bits
// on any number of threads.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/stop_token.hpp"

namespace cb::sensitivity {

struct Factor {
  std::string name;
  double low = 0.0, high = 1.0;
  bool log = false;  // log-uniform between low and high
};

// The input at u in [0, 1] of its range.
double factor_value(const Factor& f, double u);

// Fills `outputs` (m of them) for `inputs` (k); false where it has no
// value there. Called from several threads at once.
using Model = std::function<bool(const double* inputs, double* outputs)>;

struct GlobalOptions {
  // N: the design has 2N rows (trajectories), the indices are reported at
  // 2N and at N.
  std::uint64_t samples = 8192;
  std::uint64_t seed = 1;  // the bootstrap's streams and Morris' trajectories
  int bootstrap = 1000;    // replicates
  int levels = 4;          // Morris' grid, even
  unsigned jobs = 1;
  // A stop ends the analysis (RunInterrupted) at the next chunk of points.
  StopToken stop;
  // Called on the calling thread now and then with the evaluations done.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct Interval {
  double low = 0.0, high = 0.0;
};

// At 2N, with intervals, and at N.
struct SobolIndex {
  double S1 = 0.0, ST = 0.0;
  Interval S1_ci95, ST_ci95;
  double S1_at_n = 0.0, ST_at_n = 0.0;  // from the first N rows
};

struct MorrisIndex {
  double mu_star = 0.0, mu = 0.0, sigma = 0.0;
  Interval mu_star_ci95, sigma_ci95;
  double mu_star_at_n = 0.0, sigma_at_n = 0.0;
};

struct GlobalCounts {
  std::uint64_t evaluations = 0;     // points evaluated
  std::uint64_t failed = 0;          // points without a value
  std::uint64_t rows = 0;            // rows (trajectories) of the design, 2N
  std::uint64_t rows_used = 0;       // those with a value at every point
  std::uint64_t rows_used_at_n = 0;  // of the first N
};

struct SobolResult {
  GlobalCounts counts;
  std::vector<std::vector<SobolIndex>> index;  // [output][input]
  std::vector<double> variance;                // per output
};

struct MorrisResult {
  GlobalCounts counts;
  std::vector<std::vector<MorrisIndex>> index;  // [output][input]
};

// Throw RunInterrupted once options.stop is requested. The model must have
// a value at two rows at least.
SobolResult sobol_indices(const std::vector<Factor>& factors, int outputs, const Model& model,
                          const GlobalOptions& options);
MorrisResult morris_indices(const std::vector<Factor>& factors, int outputs, const Model& model,
                            const GlobalOptions& options);

// Runs f(0) ... f(count - 1) on `jobs` threads, each index once, polling
// `stop`; a RunInterrupted from any index ends them all and is thrown here.
void parallel_for(std::uint64_t count, unsigned jobs, StopToken stop,
                  const std::function<void(std::uint64_t)>& f,
                  const std::function<void(std::uint64_t done)>& progress = {});

}  // namespace cb::sensitivity
