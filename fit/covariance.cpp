/*
 * Turns the local shape of the fit at its best point into uncertainties for the constants, all on
 * the scale of their logarithms. The covariance comes from the least-squares solver, while a
 * singular value decomposition of the Jacobian finds the combinations of constants that the data
 * leave open. parameters_at needs both results: it takes variances from the covariance and
 * withholds them where a rank-deficient direction moves a constant. correlation_of then relies on
 * those withheld errors to decide which pairs have a correlation.
 */
#include "fit/covariance.hpp"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "fit/wording.hpp"

namespace cb::fit {

namespace {

// The longest a segment along the unit vector v can be in the box of the
// bounds.
double extent_along(const Eigen::VectorXd& v, const Bounds& bounds) {
  // Each component of v limits the length to its width divided by its size, and the tightest limit
  // wins. With v = (0.6, 0.8) and widths 6 and 4 the limits are 10 and 5, so the result is 5.
  // Components near zero are skipped because they set no useful limit and would divide by almost
  // nothing.
  double extent = INFINITY;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double width =
        bounds.high[static_cast<std::size_t>(i)] - bounds.low[static_cast<std::size_t>(i)];
    if (std::fabs(v[i]) > 1e-12) extent = std::min(extent, width / std::fabs(v[i]));
  }
  return extent;
}

}  // namespace

std::optional<Eigen::MatrixXd> covariance_of_logarithms(const FitModel& model,
                                                        const std::vector<double>& phi) {
  const int n = model.constants();
  FitResiduals residuals(model);
  const cb_least_squares_problem problem = residuals.problem();
  Eigen::MatrixXd covariance(n, n);
  bool computed = false;
  // The squared tolerance is the cutoff on the eigenvalues of J'J that corresponds to
  // kRankTolerance on the singular values of J, which undetermined_directions uses.
  if (!least_squares().covariance(&problem, phi.data(), kRankTolerance * kRankTolerance,
                                  covariance.data(), &computed))
    throw std::bad_alloc();
  residuals.rethrow();
  if (computed) return covariance;
  return std::nullopt;
}

std::vector<Direction> undetermined_directions(const Eigen::MatrixXd& J, const Bounds& bounds,
                                               const std::vector<std::string>& names, double z95) {
  const auto n = J.cols();
  // The full V supplies n directions even when J has fewer rows than columns. The directions
  // beyond the list of singular values then count as having the value 0.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(J, Eigen::ComputeFullV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  const double largest = sigma.size() > 0 ? sigma[0] : 0.0;
  std::vector<Direction> out;
  // Singular values come in decreasing order, so walking backwards lists the least determined
  // direction first.
  for (Eigen::Index k = n - 1; k >= 0; --k) {
    const double s = k < sigma.size() ? sigma[k] : 0.0;
    Eigen::VectorXd v = svd.matrixV().col(k);
    Eigen::Index top = 0;
    v.cwiseAbs().maxCoeff(&top);
    // The sign of a singular vector is arbitrary; making its largest component positive keeps the
    // wording stable.
    if (v[top] < 0.0) v = -v;
    // Written as a negation so that a Jacobian of zeros, where 0 > 0 is false, counts as
    // deficient. This also keeps s = 0 out of the division below.
    const bool deficient = !(s > kRankTolerance * largest);
    // The interval reaches z95 / s either way. With z95 = 1.96 and s = 0.5 its length is 7.84,
    // more than the ln(1000) = 6.91 allowed by bounds a factor of 1000 apart, so a direction along
    // that one constant is weak.
    const bool weak = !deficient && 2.0 * z95 / s >= extent_along(v, bounds);
    if (!deficient && !weak) continue;
    Direction d;
    d.coefficients.assign(v.data(), v.data() + n);
    d.singular_value = s;
    d.rank_deficient = deficient;
    std::vector<std::string> involved;
    for (Eigen::Index i = 0; i < n; ++i)
      if (std::fabs(v[i]) >= 0.25 * std::fabs(v[top])) {
        d.involved.push_back(static_cast<int>(i));
        involved.push_back(names[static_cast<std::size_t>(i)]);
      }
    std::string along;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double c = v[i];
      if (std::fabs(c) < 0.05) continue;
      along += (along.empty() ? "" : " ") + std::string(c < 0.0 ? "-" : "+") +
               significant_text(std::fabs(c), 2) + " log " + names[static_cast<std::size_t>(i)];
    }
    const bool one = involved.size() == 1;
    d.text = one ? involved[0] + " is not determined by the data"
                 : joined(involved) + " are determined only together";
    if (deficient) {
      d.text += " (the data do not change along " + along + ")";
    } else {
      const double factor = std::exp(z95 / s);
      d.text +=
          " (along " + along + " the data fix " + (one ? "it" : "them") +
          (factor < 1e6 ? " only to a factor of " + significant_text(factor, 3) + " either way"
                        : " hardly at all") +
          ", less than the bounds do)";
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ParameterResult> parameters_at(const FitDescription& fit,
                                           const std::vector<double>& constants,
                                           const std::vector<double>& phi, const Bounds& bounds,
                                           const Eigen::MatrixXd& C,
                                           const std::vector<Direction>& undetermined, double z95,
                                           std::vector<std::string>& notes) {
  const int n = static_cast<int>(fit.constants.size());
  // Only rank-deficient directions withhold a standard error; a weakly determined constant keeps
  // its wide one.
  std::vector<bool> free(static_cast<std::size_t>(n), false);
  for (const Direction& d : undetermined)
    if (d.rank_deficient)
      for (int i = 0; i < n; ++i)
        if (std::fabs(d.coefficients[static_cast<std::size_t>(i)]) > 1e-3) free[i] = true;

  std::vector<ParameterResult> out;
  for (int i = 0; i < n; ++i) {
    ParameterResult p;
    p.name = fit.constants[i].name;
    p.value = constants[i];
    p.low = fit.constants[i].low;
    p.high = fit.constants[i].high;
    const double width = bounds.high[i] - bounds.low[i];
    // phi and the bounds are logarithms, so closeness is judged as a fraction of the logarithmic
    // width.
    p.at_bound = phi[i] - bounds.low[i] <= 1e-6 * width || bounds.high[i] - phi[i] <= 1e-6 * width;
    if (p.at_bound)
      notes.push_back(p.name +
                      " is at a bound: its covariance interval does not account "
                      "for it");
    if (!free[i] && C(i, i) >= 0.0) {
      p.se = std::sqrt(C(i, i));
      // Symmetric in the logarithm, so the interval is a factor either way: value 2, error 0.1 and
      // z95 = 1.96 give about 1.64 to 2.43.
      p.covariance_ci95 =
          std::pair{p.value * std::exp(-z95 * *p.se), p.value * std::exp(z95 * *p.se)};
    }
    out.push_back(std::move(p));
  }
  return out;
}

Eigen::MatrixXd correlation_of(const Eigen::MatrixXd& C,
                               const std::vector<ParameterResult>& parameters) {
  const auto n = static_cast<int>(parameters.size());
  Eigen::MatrixXd correlation = Eigen::MatrixXd::Constant(n, n, NAN);
  // The diagonal is set to 1 directly, so rounding cannot move it.
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      if (parameters[i].se && parameters[k].se)
        correlation(i, k) = i == k ? 1.0 : C(i, k) / (*parameters[i].se * *parameters[k].se);
  return correlation;
}

}  // namespace cb::fit
