#pragma once
// The profile likelihood of every fitted constant: each side its own task,
// walked outward from the best fit with each refit warm-started from the
// last, to where chi-square rises by the threshold; the verdicts, the
// comparison with the covariance's intervals, and the confidence set whose
// envelope makes the bands on the fitted curves (fitted_curves).

#include <vector>

#include <Eigen/Core>

#include "fit/solve.hpp"
#include "fit/solver.hpp"

namespace cb::fit {

// Profiles every constant of `result` (its best fit at the logarithms phi,
// its chi-square, threshold and covariance intervals set; C the covariance
// of the logarithms, whose regressions predict the first steps): each
// parameter's profile, ends, verdict and interval notes, the open profiles
// in words, the profiles' notes, and the confidence set's profile points.
// False where the model's token stopped first.
bool profile_constants(const FitModel& model, const FitOptions& options, const Bounds& bounds,
                       const std::vector<double>& phi, const Eigen::MatrixXd& C, FitResult& result);

}  // namespace cb::fit
