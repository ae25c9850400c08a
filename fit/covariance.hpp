#pragma once
// The covariance at the best fit, as a first approximation to be checked
// against the profiles: standard errors of the logarithms, covariance
// intervals, correlations, and the directions the data do not determine.

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "fit/solve.hpp"
#include "fit/solver.hpp"

namespace cb::fit {

// The covariance of the logarithms at phi, a pseudo-inverse where the
// Jacobian is rank-deficient; none where it cannot be computed.
std::optional<Eigen::MatrixXd> covariance_of_logarithms(const FitModel& model,
                                                        const std::vector<double>& phi);

// The directions of the weighted Jacobian J the data do not determine: zero
// to its precision, or so weakly determined that their 95% interval is
// longer than the bounds allow along them.
std::vector<Direction> undetermined_directions(const Eigen::MatrixXd& J, const Bounds& bounds,
                                               const std::vector<std::string>& names, double z95);

// Each fitted constant at the best fit, phi its logarithms: whether it is at
// a bound (with a note), and its standard error and covariance interval
// from C, none where a rank-deficient direction moves it.
std::vector<ParameterResult> parameters_at(const FitDescription& fit,
                                           const std::vector<double>& constants,
                                           const std::vector<double>& phi, const Bounds& bounds,
                                           const Eigen::MatrixXd& C,
                                           const std::vector<Direction>& undetermined, double z95,
                                           std::vector<std::string>& notes);

// The correlations of the constants with standard errors; NaN elsewhere.
Eigen::MatrixXd correlation_of(const Eigen::MatrixXd& C,
                               const std::vector<ParameterResult>& parameters);

}  // namespace cb::fit
