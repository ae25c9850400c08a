#pragma once
// One weighted least-squares solve over the logarithms of the fitted
// constants within their bounds: what the multistart, the covariance and the
// profiles share.

#include <string>
#include <vector>

#include <ceres/ceres.h>

#include <Eigen/Core>

#include "fit/model.hpp"

namespace cb::fit {

// Singular values of the weighted Jacobian below this share of the largest
// are zero to the precision of its derivatives; the covariance drops them
// (its pseudo-inverse) by the same rule.
inline constexpr double kRankTolerance = 1e-7;

// All residuals in one block, (prediction - value) / sd, with one parameter
// block per fitted constant, its logarithm, so that a profile can hold one
// constant.
class FitCost final : public ceres::CostFunction {
 public:
  explicit FitCost(const FitModel& model);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;
  const std::string& why() const { return why_; }

 private:
  const FitModel& model_;
  mutable std::string why_;  // each solve has a cost of its own
};

struct Bounds {
  std::vector<double> low, high;  // of the logarithms
};
Bounds log_bounds(const FitDescription& fit);

struct Solve {
  std::vector<double> phi;
  bool usable = false;
  bool converged = false;
  double chi2 = 0.0;
  int iterations = 0;
  std::string message;
};

// Levenberg-Marquardt from phi within the bounds; `fixed` holds one
// constant where it is not -1.
Solve solve(const FitModel& model, std::vector<double> phi, const Bounds& bounds, int fixed,
            int max_iterations, double tolerance = 1e-12);

// Chi-square at the constants (not their logarithms); `ok` false, with why,
// where the model has no values there.
double chi2_at(const FitModel& model, const std::vector<double>& constants, bool& ok,
               std::string& why, Eigen::VectorXd* predictions = nullptr);

std::vector<double> exp_of(const std::vector<double>& phi);

}  // namespace cb::fit
