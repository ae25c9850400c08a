// The least-squares interface on Ceres Solver: in the fit program's plugin,
// and linked into every other user of the fit.
#include <ceres/ceres.h>
#include <ceres/covariance.h>
#include <glog/logging.h>

#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "fit/least_squares.hpp"

namespace {

// All residuals in one block, with one parameter block of size one per
// unknown, so that a solve can hold one of them.
class Residuals final : public ceres::CostFunction {
 public:
  // The problem record is kept by reference, so it must outlive the cost. phi_ gets its full
  // length here and is only overwritten afterwards.
  explicit Residuals(const cb_least_squares_problem& problem)
      : problem_(problem), phi_(static_cast<std::size_t>(problem.parameters)) {
    set_num_residuals(problem.residuals);
    // With 3 unknowns Ceres passes three pointers to one double each, and jacobians[j] is then a
    // plain column of derivatives, the layout the callback fills.
    for (int j = 0; j < problem.parameters; ++j)
      mutable_parameter_block_sizes()->push_back(1);
  }
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    // Ceres hands over scattered scalars; the callback wants them side by side in one array.
    for (std::size_t j = 0; j < phi_.size(); ++j)
      phi_[j] = parameters[j][0];
    // jacobians, or single columns in it, may be null and are passed on as they are. False at a
    // trial step makes Ceres count the step as invalid and try a shorter one.
    return problem_.evaluate(problem_.context, phi_.data(), residuals, jacobians);
  }

 private:
  const cb_least_squares_problem& problem_;
  mutable std::vector<double> phi_;  // each solve has a cost of its own
};

class StopOnRequest final : public ceres::IterationCallback {
 public:
  explicit StopOnRequest(const cb_least_squares_problem& problem) : problem_(problem) {}
  // Ceres calls this after each iteration, so a stop takes effect between iterations. SOLVER_ABORT
  // ends the solve as USER_FAILURE, which solve reports as not usable.
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return problem_.stopped(problem_.context) ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }

 private:
  const cb_least_squares_problem& problem_;
};

bool solve(const cb_least_squares_problem* problem, const cb_least_squares_request* request,
           double* phi, cb_least_squares_outcome* outcome) {
  try {
    Residuals cost(*problem);
    ceres::Problem::Options problem_options;
    // The cost is a local object; by default Ceres would delete it with the problem.
    problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem ceres_problem(problem_options);
    // The blocks point into the caller's phi, so Ceres leaves the solution there in place.
    std::vector<double*> blocks;
    for (int j = 0; j < problem->parameters; ++j)
      blocks.push_back(phi + j);
    ceres_problem.AddResidualBlock(&cost, nullptr, blocks);
    for (int j = 0; j < problem->parameters; ++j) {
      ceres_problem.SetParameterLowerBound(blocks[j], 0, request->low[j]);
      ceres_problem.SetParameterUpperBound(blocks[j], 0, request->high[j]);
    }
    // A constant block takes no part in the steps, so the others are minimised with this one held
    // at its value in phi.
    if (request->fixed >= 0) ceres_problem.SetParameterBlockConstant(blocks[request->fixed]);

    ceres::Solver::Options options;
    options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    options.linear_solver_type = ceres::DENSE_QR;
    // Evaluate writes to the shared phi_, so it must not run on two threads at once.
    options.num_threads = 1;
    options.max_num_iterations = request->max_iterations;
    options.max_num_consecutive_invalid_steps = request->max_consecutive_invalid_steps;
    options.function_tolerance = request->function_tolerance;
    options.gradient_tolerance = request->gradient_tolerance;
    options.parameter_tolerance = request->parameter_tolerance;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    StopOnRequest stop(*problem);
    // Ceres keeps only the pointer, so `stop` has to live until Solve returns.
    options.callbacks.push_back(&stop);
    ceres::Solver::Summary summary;
    ceres::Solve(options, &ceres_problem, &summary);

    outcome->iterations = summary.num_successful_steps + summary.num_unsuccessful_steps;
    // Reaching the iteration limit leaves the solution usable, though `converged` is then false.
    outcome->usable = summary.IsSolutionUsable() && std::isfinite(summary.final_cost) &&
                      summary.termination_type != ceres::USER_FAILURE;
    outcome->converged = summary.termination_type == ceres::CONVERGENCE;
    outcome->cost = summary.final_cost;
    request->ended(request->context, summary.message.c_str());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool covariance(const cb_least_squares_problem* problem, const double* phi,
                double min_reciprocal_condition, double* out, bool* computed) {
  try {
    const int n = problem->parameters;
    Residuals cost(*problem);
    ceres::Problem::Options problem_options;
    problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem ceres_problem(problem_options);
    // phi is const but Ceres takes mutable blocks, hence a copy. It must not be resized once the
    // pointers below are taken.
    std::vector<double> at(phi, phi + n);
    std::vector<double*> blocks;
    std::vector<const double*> const_blocks;
    for (double& x : at) {
      blocks.push_back(&x);
      const_blocks.push_back(&x);
    }
    ceres_problem.AddResidualBlock(&cost, nullptr, blocks);
    ceres::Covariance::Options covariance_options;
    covariance_options.algorithm_type = ceres::DENSE_SVD;
    // With -1 Ceres drops small singular values by the reciprocal condition number instead of
    // failing on a rank-deficient Jacobian.
    covariance_options.null_space_rank = -1;
    covariance_options.min_reciprocal_condition_number = min_reciprocal_condition;
    ceres::Covariance ceres_covariance(covariance_options);
    // Ceres gives it row by row; the interface's matrices are column major.
    std::vector<double> row_major(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    *computed = ceres_covariance.Compute(const_blocks, &ceres_problem) &&
                ceres_covariance.GetCovarianceMatrix(const_blocks, row_major.data());
    // For n = 3, the entry in row 0, column 2 moves from index 2 to index 6. `out` stays untouched
    // where nothing was computed.
    if (*computed)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          out[static_cast<std::size_t>(j) * n + i] = row_major[static_cast<std::size_t>(i) * n + j];
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

constexpr cb_least_squares kFunctions{solve, covariance};

}  // namespace

extern "C" __attribute__((visibility("default"))) const cb_least_squares* cellbalance_least_squares(
    int version) {
  if (version != cb::fit::kLeastSquaresVersion) return nullptr;
  // A start that cannot begin is in the fit's report; Ceres need not log it
  // too.
  static std::once_flag quiet_logging;
  // The glog level holds for the whole process, so it is set once even when several threads ask
  // for the functions.
  std::call_once(quiet_logging, [] { FLAGS_minloglevel = google::GLOG_FATAL; });
  return &kFunctions;
}
