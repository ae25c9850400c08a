#include "fit/solve.hpp"

#include <cmath>

namespace cb::fit {

namespace {

class StopOnRequest final : public ceres::IterationCallback {
 public:
  explicit StopOnRequest(StopToken stop) : stop_(stop) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return stop_.requested() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }

 private:
  StopToken stop_;
};

}  // namespace

FitCost::FitCost(const FitModel& model) : model_(model) {
  set_num_residuals(model.measurements());
  for (int j = 0; j < model.constants(); ++j)
    mutable_parameter_block_sizes()->push_back(1);
}

bool FitCost::Evaluate(double const* const* parameters, double* residuals,
                       double** jacobians) const {
  if (model_.stop().requested()) return false;
  const int n = model_.constants();
  std::vector<double> constants(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j)
    constants[static_cast<std::size_t>(j)] = std::exp(parameters[j][0]);
  bool derivatives = false;
  for (int j = 0; jacobians != nullptr && j < n; ++j)
    derivatives |= jacobians[j] != nullptr;
  Evaluation e;
  try {
    e = model_.evaluate(constants, derivatives);
  } catch (const RunInterrupted&) {
    return false;
  } catch (const RunFault& fault) {
    why_ = "the model faults there (fault " + std::to_string(fault.code) + ")";
    return false;
  }
  if (!e.ok) {
    why_ = e.why;
    return false;
  }
  const Eigen::VectorXd& y = model_.measured();
  const Eigen::VectorXd& sd = model_.sd();
  for (int i = 0; i < model_.measurements(); ++i)
    residuals[i] = (e.values[i] - y[i]) / sd[i];
  if (derivatives)
    for (int j = 0; j < n; ++j)
      if (jacobians[j] != nullptr)
        for (int i = 0; i < model_.measurements(); ++i)
          jacobians[j][i] = e.jacobian(i, j) / sd[i];
  return true;
}

Bounds log_bounds(const FitDescription& fit) {
  Bounds bounds;
  for (const FittedConstant& c : fit.constants) {
    bounds.low.push_back(std::log(c.low));
    bounds.high.push_back(std::log(c.high));
  }
  return bounds;
}

std::vector<double> exp_of(const std::vector<double>& phi) {
  std::vector<double> out;
  for (double x : phi)
    out.push_back(std::exp(x));
  return out;
}

double chi2_at(const FitModel& model, const std::vector<double>& constants, bool& ok,
               std::string& why, Eigen::VectorXd* predictions) {
  const Evaluation e = model.evaluate(constants, false);
  ok = e.ok;
  why = e.why;
  if (!ok) return 0.0;
  if (predictions != nullptr) *predictions = e.values;
  return ((e.values - model.measured()).array() / model.sd().array()).square().sum();
}

Solve solve(const FitModel& model, std::vector<double> phi, const Bounds& bounds, int fixed,
            int max_iterations, double tolerance) {
  Solve out;
  const int n = model.constants();
  if (fixed >= 0 && n == 1) {
    // Nothing left free.
    try {
      out.chi2 = chi2_at(model, exp_of(phi), out.usable, out.message);
    } catch (const RunInterrupted&) {
      out.usable = false;
    }
    out.converged = out.usable;
    out.phi = phi;
    return out;
  }
  FitCost cost(model);
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  std::vector<double*> blocks;
  for (double& x : phi)
    blocks.push_back(&x);
  problem.AddResidualBlock(&cost, nullptr, blocks);
  for (int j = 0; j < n; ++j) {
    problem.SetParameterLowerBound(blocks[j], 0, bounds.low[j]);
    problem.SetParameterUpperBound(blocks[j], 0, bounds.high[j]);
  }
  if (fixed >= 0) problem.SetParameterBlockConstant(blocks[fixed]);

  ceres::Solver::Options options;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.linear_solver_type = ceres::DENSE_QR;
  options.num_threads = 1;
  options.max_num_iterations = max_iterations;
  options.max_num_consecutive_invalid_steps = 20;
  options.function_tolerance = tolerance;
  options.gradient_tolerance = 1e-12;
  options.parameter_tolerance = tolerance;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  StopOnRequest stop(model.stop());
  options.callbacks.push_back(&stop);
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);

  out.phi = phi;
  out.iterations = summary.num_successful_steps + summary.num_unsuccessful_steps;
  out.usable = summary.IsSolutionUsable() && std::isfinite(summary.final_cost) &&
               summary.termination_type != ceres::USER_FAILURE;
  out.converged = summary.termination_type == ceres::CONVERGENCE;
  out.chi2 = 2.0 * summary.final_cost;
  out.message = summary.message;
  if (!out.usable && !cost.why().empty()) out.message = cost.why();
  return out;
}

}  // namespace cb::fit
