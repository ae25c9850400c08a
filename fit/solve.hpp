#pragma once
// One weighted least-squares solve over the logarithms of the fitted
// constants within their bounds: what the multistart, the covariance and the
// profiles share.

#include <exception>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "fit/least_squares.hpp"
#include "fit/model.hpp"

namespace cb::fit {

// Singular values of the weighted Jacobian below this share of the largest
// are zero to the precision of its derivatives; the covariance drops them
// (its pseudo-inverse) by the same rule.
inline constexpr double kRankTolerance = 1e-7;

// The fit's residuals, (prediction - value) / sd, over the logarithms of
// the fitted constants, as the least-squares solver's problem. The model's
// exceptions do not cross the solver: a stop ends the solve, a fault gives
// why(), anything else is raised again by rethrow() once it returned.
class FitResiduals {
 public:
  explicit FitResiduals(const FitModel& model);
  FitResiduals(const FitResiduals&) = delete;
  FitResiduals& operator=(const FitResiduals&) = delete;
  cb_least_squares_problem problem();
  const std::string& why() const { return why_; }
  void rethrow() const;

 private:
  static bool evaluate(void* self, const double* phi, double* residuals, double* const* jacobians);
  static bool stopped(void* self);

  const FitModel& model_;
  std::string why_;  // each solve has residuals of its own
  std::exception_ptr raised_;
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
