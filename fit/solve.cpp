/*
 * Minimises the weighted residuals over the logarithms of the constants through a solver interface
 * of plain structs and callbacks. solve() hands the solver a FitResiduals as context, and the
 * solver calls back into it for residuals, derivatives and stop requests. Exceptions met in
 * evaluate are stored there and raised again once the solver has returned. chi2_at gives the same
 * sum of squares without a solve.
 */
#include "fit/solve.hpp"

#include <cmath>
#include <new>

namespace cb::fit {

FitResiduals::FitResiduals(const FitModel& model) : model_(model) {}

// The problem carries a pointer to this object, which must therefore stay in place until the solve
// is over.
cb_least_squares_problem FitResiduals::problem() {
  return {model_.measurements(), model_.constants(), this, evaluate, stopped};
}

bool FitResiduals::stopped(void* self) {
  return static_cast<FitResiduals*>(self)->model_.stop().requested();
}

void FitResiduals::rethrow() const {
  if (raised_) std::rethrow_exception(raised_);
}

bool FitResiduals::evaluate(void* self, const double* phi, double* residuals,
                            double* const* jacobians) {
  FitResiduals& r = *static_cast<FitResiduals*>(self);
  const FitModel& model = r.model_;
  // After a stored exception each further evaluation is refused, so the first one is kept.
  if (r.raised_ || model.stop().requested()) return false;
  try {
    const int n = model.constants();
    std::vector<double> constants(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
      constants[static_cast<std::size_t>(j)] = std::exp(phi[j]);
    bool derivatives = false;
    // The solver may pass no Jacobian at all, or null for single constants; derivatives are
    // computed only if at least one column is wanted.
    for (int j = 0; jacobians != nullptr && j < n; ++j)
      derivatives |= jacobians[j] != nullptr;
    Evaluation e;
    try {
      e = model.evaluate(constants, derivatives);
    } catch (const RunInterrupted&) {
      return false;
    } catch (const RunFault& fault) {
      r.why_ = "the model faults there (fault " + std::to_string(fault.code) + ")";
      return false;
    }
    if (!e.ok) {
      r.why_ = e.why;
      return false;
    }
    const Eigen::VectorXd& y = model.measured();
    const Eigen::VectorXd& sd = model.sd();
    for (int i = 0; i < model.measurements(); ++i)
      residuals[i] = (e.values[i] - y[i]) / sd[i];
    // The derivatives are already in the logarithms, so dividing by sd is all that is left to do.
    if (derivatives)
      for (int j = 0; j < n; ++j)
        if (jacobians[j] != nullptr)
          for (int i = 0; i < model.measurements(); ++i)
            jacobians[j][i] = e.jacobian(i, j) / sd[i];
    return true;
  } catch (...) {
    r.raised_ = std::current_exception();
    return false;
  }
}

Bounds log_bounds(const FitDescription& fit) {
  Bounds bounds;
  for (const FittedConstant& c : fit.constants) {
    // Bounds must be positive to have a finite logarithm.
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
  // Deviations of one and two sd add up to 1 + 4 = 5.
  return ((e.values - model.measured()).array() / model.sd().array()).square().sum();
}

Solve solve(const FitModel& model, std::vector<double> phi, const Bounds& bounds, int fixed,
            int max_iterations, double tolerance) {
  Solve out;
  const int n = model.constants();
  // Holding the only constant leaves nothing to minimise, so chi-square is just evaluated at phi.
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
  FitResiduals residuals(model);
  const cb_least_squares_problem problem = residuals.problem();
  cb_least_squares_request request{};
  request.low = bounds.low.data();
  request.high = bounds.high.data();
  request.fixed = fixed;
  request.max_iterations = max_iterations;
  request.max_consecutive_invalid_steps = 20;
  request.function_tolerance = tolerance;
  request.gradient_tolerance = 1e-12;
  request.parameter_tolerance = tolerance;
  request.context = &out;
  // Nothing may be thrown back into the solver.
  request.ended = [](void* context, const char* text) {
    try {
      static_cast<Solve*>(context)->message = text;
    } catch (const std::bad_alloc&) {
      static_cast<Solve*>(context)->message.clear();
    }
  };
  cb_least_squares_outcome outcome{};
  // phi is both the start and the end point: the solver overwrites it in place.
  if (!least_squares().solve(&problem, &request, phi.data(), &outcome)) throw std::bad_alloc();
  residuals.rethrow();

  out.phi = phi;
  out.iterations = outcome.iterations;
  out.usable = outcome.usable;
  out.converged = outcome.converged;
  // The solver's cost is half the sum of squares, so a cost of 3 is a chi-square of 6.
  out.chi2 = 2.0 * outcome.cost;
  // The model's own reason says more than the solver's text, so it replaces it.
  if (!out.usable && !residuals.why().empty()) out.message = residuals.why();
  return out;
}

}  // namespace cb::fit
