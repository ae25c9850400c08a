#pragma once
// The multistart: a solve from every point of a Latin-hypercube draw over
// the bounds of the logarithms, each alone and in parallel, and the best.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "fit/solve.hpp"
#include "fit/solver.hpp"

namespace cb::fit {

// The points of a Latin-hypercube draw in the unit cube, one row each:
// every axis cut into `points` equal strata, each hit once.
Eigen::MatrixXd latin_hypercube(int points, int dimensions, std::uint64_t seed);

// A solve from each point of the draw of options.starts points (at least
// one) with options.seed; the starts not begun when the model's token
// stopped are left empty.
std::vector<StartResult> run_starts(const FitModel& model, const Bounds& bounds,
                                    const FitOptions& options);

// The usable start with the least chi-square (the first of equals), -1
// where none is usable.
int best_start(const std::vector<StartResult>& starts);

// The usable starts that found the best one's minimum, as far as any
// interval can tell: within 0.01 of its chi-square.
int starts_at_minimum(const std::vector<StartResult>& starts, int best);

}  // namespace cb::fit
