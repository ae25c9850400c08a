#include "fit/multistart.hpp"

#include <random>
#include <utility>

#include "fit/parallel.hpp"

namespace cb::fit {

namespace {

// Starts whose chi-square is this close to the best one's found the same
// minimum, as far as any interval can tell.
constexpr double kSameMinimum = 0.01;

}  // namespace

Eigen::MatrixXd latin_hypercube(int points, int dimensions, std::uint64_t seed) {
  // mt19937_64's sequence is fixed by the standard; the uniform doubles and
  // the shuffle are formed here so that no library's distribution enters.
  std::mt19937_64 random(seed);
  auto uniform = [&] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
  Eigen::MatrixXd u(points, dimensions);
  std::vector<int> strata(static_cast<std::size_t>(points));
  for (int d = 0; d < dimensions; ++d) {
    for (int k = 0; k < points; ++k)
      strata[static_cast<std::size_t>(k)] = k;
    for (int k = points - 1; k > 0; --k)
      std::swap(strata[static_cast<std::size_t>(k)],
                strata[static_cast<std::size_t>(random() % static_cast<std::uint64_t>(k + 1))]);
    for (int k = 0; k < points; ++k)
      u(k, d) = (strata[static_cast<std::size_t>(k)] + uniform()) / points;
  }
  return u;
}

std::vector<StartResult> run_starts(const FitModel& model, const Bounds& bounds,
                                    const FitOptions& options) {
  const int n = model.constants();
  const int starts = std::max(1, options.starts);
  const Eigen::MatrixXd u = latin_hypercube(starts, n, options.seed);
  std::vector<StartResult> out(static_cast<std::size_t>(starts));
  PhaseProgress progress(options.progress, "starts", starts);
  parallel_for(starts, options.jobs, model.stop(), [&](int k) {
    std::vector<double> phi(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
      phi[j] = bounds.low[j] + u(k, j) * (bounds.high[j] - bounds.low[j]);
    StartResult& start = out[static_cast<std::size_t>(k)];
    start.from = exp_of(phi);
    const Solve s = solve(model, phi, bounds, -1, options.max_iterations);
    start.to = exp_of(s.phi);
    start.usable = s.usable;
    start.converged = s.converged;
    start.chi2 = s.chi2;
    start.iterations = s.iterations;
    // A solve that cannot use its result could not evaluate its start.
    start.message = s.usable ? s.message : "at this start's constants " + s.message;
    progress.task_done();
  });
  return out;
}

int best_start(const std::vector<StartResult>& starts) {
  int best = -1;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const StartResult& s = starts[k];
    if (s.usable && (best < 0 || s.chi2 < starts[static_cast<std::size_t>(best)].chi2))
      best = static_cast<int>(k);
  }
  return best;
}

int starts_at_minimum(const std::vector<StartResult>& starts, int best) {
  const StartResult& at = starts[static_cast<std::size_t>(best)];
  int same = 0;
  for (const StartResult& s : starts)
    same += s.usable && s.chi2 <= at.chi2 + kSameMinimum;
  return same;
}

}  // namespace cb::fit
