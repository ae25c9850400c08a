/*
 * Runs a fit from the starts to the profiles, or only evaluates the base file's constants when
 * nothing is to be fitted. Each phase builds on the one before: the best start gives the point,
 * the point gives the Jacobian and covariance, and these feed the directions, parameters and
 * profiles. The phases share one FitResult, which is returned early with whatever it holds when
 * the fit is interrupted or the model fails. result.ok is set only once the model has succeeded at
 * the reported constants.
 */
#include "fit/solver.hpp"

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <cmath>

#include "fit/covariance.hpp"
#include "fit/multistart.hpp"
#include "fit/profiles.hpp"
#include "fit/solve.hpp"
#include "fit/wording.hpp"

namespace cb::fit {

namespace {

std::vector<std::string> names_of(const FitDescription& fit) {
  std::vector<std::string> names;
  for (const FittedConstant& c : fit.constants)
    names.push_back(c.name);
  return names;
}

// Needs result.chi2 and the evaluated flag set beforehand. Twelve measurements and three fitted
// constants leave 9, while an evaluation keeps all 12. The p-value is the upper tail, and the
// distribution is defined only for positive degrees of freedom.
void degrees_of_freedom(const FitModel& model, FitResult& result) {
  result.dof = model.measurements() - (result.summary.evaluated ? 0 : model.constants());
  if (result.dof > 0) {
    result.p_value = boost::math::cdf(
        boost::math::complement(boost::math::chi_squared(result.dof), result.chi2));
    return;
  }
  result.warnings.push_back(
      std::to_string(model.measurements()) +
      (model.measurements() == 1 ? " measurement" : " measurements") + " for " +
      std::to_string(model.constants()) + (model.constants() == 1 ? " constant" : " constants") +
      " leave " + std::to_string(result.dof) +
      " degrees of freedom: chi-square cannot test the fit (no p-value), and the data may "
      "not fix every constant; the profiles show which they bound");
}

// Chi-square and residuals at the base file's constants.
FitResult evaluate_base(const FitModel& model) {
  FitResult result;
  result.summary.evaluated = true;
  const FitDescription& fit = model.description();
  for (const FittedConstant& c : fit.constants)
    result.constants.push_back(to_double(fit.base.params.*kParamFields<Real>[c.field].field));
  std::string why;
  bool ok = false;
  try {
    result.chi2 = chi2_at(model, result.constants, ok, why, &result.predictions);
  } catch (const RunInterrupted&) {
    result.summary.interrupted = true;
    return result;
  }
  if (!ok) {
    result.notes.push_back("the model has no values at the base file's constants: " + why);
    return result;
  }
  result.ok = true;
  degrees_of_freedom(model, result);
  for (std::size_t j = 0; j < fit.constants.size(); ++j) {
    ParameterResult p;
    p.name = fit.constants[j].name;
    p.value = result.constants[j];
    p.low = fit.constants[j].low;
    p.high = fit.constants[j].high;
    result.parameters.push_back(std::move(p));
  }
  // Nothing was fitted, so there are no correlations; a NaN matrix of full size still lets the
  // writers index it.
  result.correlation = Eigen::MatrixXd::Constant(model.constants(), model.constants(), NAN);
  return result;
}

}  // namespace

// The fit in its phases, each a unit of its own: the multistart, the
// covariance at the best fit, the profiles.
FitResult run_fit(const FitModel& model, const FitOptions& options) {
  if (options.evaluate || model.constants() == 0) return evaluate_base(model);
  // Loaded here, before any thread needs it, where the program loads it.
  least_squares();
  FitResult result;
  FitSummary& summary = result.summary;
  const FitDescription& fit = model.description();
  const int n = model.constants();
  const Bounds bounds = log_bounds(fit);
  const std::vector<std::string> names = names_of(fit);

  summary.starts = run_starts(model, bounds, options);
  // An interrupted run may have left starts unfinished, so no best one is chosen from them.
  if (model.stop().requested()) {
    summary.interrupted = true;
    return result;
  }
  summary.best = best_start(summary.starts);
  if (summary.best < 0) return result;
  const StartResult& best = summary.starts[static_cast<std::size_t>(summary.best)];
  summary.same_minimum = starts_at_minimum(summary.starts, summary.best);
  if (!best.converged)
    result.notes.push_back("the best start stopped at its iteration limit: " + best.message);

  // Set before the derivatives are tried, so the report can still show the point and its
  // chi-square if they fail.
  result.constants = best.to;
  result.chi2 = best.chi2;
  std::vector<double> phi;
  for (double c : best.to)
    phi.push_back(std::log(c));
  Evaluation e;
  try {
    e = model.evaluate(result.constants, true);
  } catch (const RunInterrupted&) {
    summary.interrupted = true;
    return result;
  }
  if (!e.ok) {
    result.notes.push_back("the model has no derivatives at the best fit (" +
                           constants_text(names, result.constants) + "): " + e.why);
    return result;
  }
  result.ok = true;
  result.predictions = e.values;
  // Residuals and Jacobian rows are divided by the same sd. Chi-square is then taken from these
  // residuals, so it agrees with the predictions stored above.
  const Eigen::VectorXd r = (e.values - model.measured()).cwiseQuotient(model.sd());
  const Eigen::MatrixXd J = model.sd().cwiseInverse().asDiagonal() * e.jacobian;
  result.chi2 = r.squaredNorm();
  degrees_of_freedom(model, result);
  // The 0.975 quantile leaves 2.5% on each side, which gives about 1.96.
  const double z95 = boost::math::quantile(boost::math::normal(), 0.975);

  std::optional<Eigen::MatrixXd> covariance = covariance_of_logarithms(model, phi);
  // A NaN matrix of the right size lets the remaining steps run without a covariance.
  if (!covariance) {
    covariance = Eigen::MatrixXd::Constant(n, n, NAN);
    result.notes.push_back("the covariance could not be computed at the best fit");
  }
  const Eigen::MatrixXd& C = *covariance;
  result.unidentifiable = undetermined_directions(J, bounds, names, z95);
  result.parameters = parameters_at(fit, result.constants, phi, bounds, C, result.unidentifiable,
                                    z95, result.notes);
  result.correlation = correlation_of(C, result.parameters);

  // One degree of freedom, because a profile holds one constant at a time; the value is z95
  // squared, about 3.84.
  result.threshold = boost::math::quantile(boost::math::chi_squared(1), 0.95);
  // The best fit goes in first, so the set is not empty even without profiles.
  result.confidence_set.push_back(result.constants);
  if (!options.profile) return result;
  // An interruption here still returns everything the earlier phases filled in.
  if (!profile_constants(model, options, bounds, phi, C, result)) summary.interrupted = true;
  return result;
}

}  // namespace cb::fit
